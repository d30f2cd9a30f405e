// Runs on a real X server (Xvfb): the pictures are what a user would see.
#include "chat.h"
#include "comforts.h"
#include "finddialog.h"
#include "newroom.h"
#include "scriptedserver.h"
#include "uitest.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QPlainTextEdit>
#include <QScreen>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextDocument>
#include <QTest>

using namespace quillo::test;

namespace {

// Run with QT_SCALE_FACTOR=2, the pictures are saved as name@2x.png, to
// check that what we paint stays crisp at a device pixel ratio of 2.
QString shotPath(const char *name)
{
    // mkpath() also succeeds when the folder is already there, so the tests may ask for paths in
    // whatever order they run.
    QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
    const qreal ratio = qApp->devicePixelRatio();
    const QString suffix = ratio > 1 ? QStringLiteral("@%1x").arg(ratio) : QString();
    return QStringLiteral(SCREENSHOT_DIR "/%1%2.png").arg(QLatin1String(name), suffix);
}

// What the X server shows in the window's area and in `extra`'s, if given.
QPixmap shoot(QWidget *window, QWidget *extra = nullptr)
{
    QTest::qWait(200); // let the X server paint what Qt drew
    QRect area = window->frameGeometry();
    if (extra)
        area |= extra->frameGeometry();
    // Window 0 is the whole screen, so a dialog lying over the window is in the picture too. The
    // area is the union of both frames, so one that hangs over the window's edge is not cut off.
    return window->screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
}

} // namespace

// The slots run in the order declared and share one window and one server, so state carries over:
// mainWindowAfterConnect() opens the lobby that mentionHighlighted() polls, and findDialog()
// searches the transcript that test leaves behind. A test run alone may miss what an earlier one
// set up.
class TestScreenshots : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void mainWindowAfterConnect();
    void connectionErrorReport();
    void newRoomDialog();
    void createReply();
    void mentionHighlighted();
    void findDialog();
    void cleanupTestCase() { form.reset(); }

private:
    ScriptedServer server;
    std::unique_ptr<TForm1> form;
};

void TestScreenshots::initTestCase()
{
    QApplication::setApplicationName(QStringLiteral("Quillo"));
    // A failed check here makes QtTest skip the test functions, so no picture is taken on a
    // platform other than X.
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    server.route("/rooms.txt", Reply::text("lobby\r\nchess\r\nAfter hours\r\n"));
    server.route("/newroom.php", Reply::text("Room \"Poetry\" created.\r\nIt shows in the room list.\r\n"));
    server.route("/lobby.txt", Reply::text("<Guest17> hello\r\n<Guest2> hi, anyone here?\r\n"));
    form = showMainWindow(server.address());
}

void TestScreenshots::mainWindowAfterConnect()
{
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QVERIFY(settled());
    auto *list = control<QListWidget>("ListBox1");
    // constFirst() needs a match to exist, which is why the room list must have arrived, by
    // settled(), before this line.
    list->setCurrentItem(list->findItems(QStringLiteral("lobby"), Qt::MatchExactly).constFirst());
    QTest::mouseClick(control("BitBtn2"), Qt::LeftButton);
    QTRY_VERIFY(control("Edit1")->isEnabled());
    control<QLineEdit>("Edit1")->setText(QStringLiteral("Good evening"));

    QTest::qWait(200); // let the X server paint what Qt drew
    const QPixmap painted = form->screen()->grabWindow(form->winId());
    // Grabbed by its own id, the window comes without its frame, in device pixels: 540 by 474 at a
    // ratio of 1, 1080 by 948 at 2.
    QCOMPARE(painted.size(), QSize(540, 474) * qApp->devicePixelRatio());
    QVERIFY(painted.save(shotPath("main-window")));
}

void TestScreenshots::connectionErrorReport()
{
    control<QLineEdit>("Edit2")->setText(QStringLiteral("127.0.0.1:%1").arg(unusedPort()));
    int lines = 0;
    onNextModal<QMessageBox>([this, &lines](QMessageBox *box) {
        const auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
        // Whole-number division of the label's height by the line spacing: a label 50 pixels high
        // with 16-pixel lines counts as 3.
        lines = label->height() / label->fontMetrics().lineSpacing();
        shoot(form.get(), box).save(shotPath("connection-error"));
        box->button(QMessageBox::Ok)->click();
    });
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QVERIFY(settled());
    QTRY_VERIFY(lines > 0);
    // Put back ahead of the line count check, since a failing QVERIFY2 returns at once and later
    // tests need the scripted server's address.
    control<QLineEdit>("Edit2")->setText(QString::fromLatin1(server.address()));
    // The carriage returns break the text into lines on screen: the fixed
    // text's two, then the reason, which may wrap.
    QVERIFY2(lines >= 3, qPrintable(QString::number(lines)));
}

void TestScreenshots::newRoomDialog()
{
    bool saved = false;
    onNextModal<TForm2>([&saved](TForm2 *dialog) {
        QTest::keyClicks(dialog->findChild<QLineEdit *>(QStringLiteral("Edit1")), QStringLiteral("Poetry"));
        saved = shoot(dialog).save(shotPath("new-room-dialog"));
        dialog->findChild<QPushButton *>(QStringLiteral("BitBtn2"))->click();
    });
    QTest::mouseClick(control("BitBtn3"), Qt::LeftButton);
    QTRY_VERIFY(saved);
    // The next test clicks BitBtn3 again, so this one must not end while its dialog is still
    // there.
    QTRY_VERIFY(!mainWindow()->Form2);
}

void TestScreenshots::createReply()
{
    int lines = 0;
    onNextModal<QMessageBox>([this, &lines](QMessageBox *box) {
        const auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
        lines = label->height() / label->fontMetrics().lineSpacing();
        shoot(form.get(), box).save(shotPath("create-reply"));
        box->button(QMessageBox::Ok)->click();
    });
    // Both handlers are in place before the click that starts the chain: BitBtn3 opens this
    // dialog, its BitBtn1 sends the name, and the scripted /newroom.php reply comes up in the
    // message box handled above.
    onNextModal<TForm2>([](TForm2 *dialog) {
        QTest::keyClicks(dialog->findChild<QLineEdit *>(QStringLiteral("Edit1")), QStringLiteral("Poetry"));
        dialog->findChild<QPushButton *>(QStringLiteral("BitBtn1"))->click();
    });
    QTest::mouseClick(control("BitBtn3"), Qt::LeftButton);
    QTRY_VERIFY(!mainWindow()->Form2);
    // Two lines, each followed by a line break.
    QVERIFY(lines >= 2);
}

// A line that names the user, tinted, among coloured nicknames and a link.
void TestScreenshots::mentionHighlighted()
{
    control<QLineEdit>("Edit3")->setText(QStringLiteral("Guest5"));
    // The new body starts with the two lines already served, so the transcript only grows, by
    // three lines.
    server.route("/lobby.txt", Reply::text("<Guest17> hello\r\n<Guest2> hi, anyone here?\r\n"
                                           "<Ada> the notes are at https://example.org/notes\r\n"
                                           "<Guest2> Guest5, are you coming tonight?\r\n"
                                           "<Guest17> see you there\r\n"));
    // Polls now instead of waiting for the timer.
    form->Timer1Timer();
    QVERIFY(settled());
    auto *view = control<QPlainTextEdit>("Memo1");
    view->viewport()->repaint();
    bool tinted = false;
    for (const QTextEdit::ExtraSelection &selection : view->extraSelections())
        tinted |= selection.format.boolProperty(QTextFormat::FullWidthSelection)
                  && selection.cursor.document()->findBlock(selection.cursor.selectionStart()).text().startsWith(QLatin1String("<Guest2> Guest5"));
    QVERIFY(tinted);
    QVERIFY(shoot(form.get()).save(shotPath("mention")));
}

void TestScreenshots::findDialog()
{
    TForm3 *find = form->findChild<quillo::ui::ChatComforts *>()->openFind();
    QVERIFY(QTest::qWaitForWindowExposed(find));
    QSignalSpy searched(find, &TForm3::searched);
    QTest::keyClicks(find->Edit1, QStringLiteral("guest"));
    QTest::mouseClick(find->BitBtn1, Qt::LeftButton);
    // wait() counts only an emission that comes after it is called, so this relies on the search
    // answering later than the click.
    QVERIFY(searched.wait());
    find->ListBox1->setCurrentRow(2);
    // Four of the five lines set by mentionHighlighted() contain "guest" when case is ignored; the
    // one from Ada does not.
    QCOMPARE(find->Label2->text(), QStringLiteral("4 matching lines"));
    QVERIFY(shoot(form.get(), find).save(shotPath("find-dialog")));
    find->close();
}

QTEST_MAIN(TestScreenshots)
#include "test_screenshots.moc"
