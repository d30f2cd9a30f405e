/*
 * Drives the new room dialog with mouse clicks and key presses against a scripted server, then
 * checks how it looked, which requests went out and which message boxes appeared. Before each test
 * the fixture starts a new server and main window, lets the first traffic finish and clears the
 * request log, so a test counts its own requests. Most tests reach the dialog through
 * withDialog(), handing it a callback that runs while the dialog is open and has to get it closed.
 * Callbacks copy what they see into locals, and the comparisons follow once the dialog is gone.
 */
#include "chat.h"
#include "newroom.h"
#include "scriptedserver.h"
#include "uitest.h"

#include "net/requests.h"
#include "net/urlencode.h"

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>

using namespace quillo::test;

namespace {

// The main window has a BitBtn1 and a BitBtn2 as well, so the search has to start from the dialog
// to find the right button.
QPushButton *dialogButton(TForm2 *dialog, const char *name)
{
    return control<QPushButton>(name, dialog);
}

// Opens the new room dialog from the main window, runs `act` on it while it
// is open, and returns when the dialog has closed.
void withDialog(std::function<void(TForm2 *)> act)
{
    // Registered before the click, because the click is what opens the dialog.
    onNextModal<TForm2>(std::move(act));
    QTest::mouseClick(control("BitBtn3"), Qt::LeftButton);
    // Closed means either hidden or already deleted, hence the two conditions in the second wait.
    // Its 20 seconds leave room for callbacks that wait for something themselves. A timeout gives
    // a warning and the test carries on to its own checks.
    if (!QTest::qWaitFor([] { return mainWindow()->Form2 && mainWindow()->Form2->isVisible(); })
        || !QTest::qWaitFor([] { return !mainWindow()->Form2 || !mainWindow()->Form2->isVisible(); }, 20'000)
        || !settled())
        qWarning("the dialog did not open and close");
}

// QIcon has no equality operator, while QImage compares pixel by pixel, so icons are rendered at
// one fixed size first.
QImage iconImage(const QIcon &icon, QIcon::Mode mode)
{
    return icon.pixmap(QSize(18, 18), mode).toImage();
}

} // namespace

class TestNewRoom : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QApplication::setApplicationName(QStringLiteral("Quillo")); }
    void init();
    // The window goes before the next init() replaces the server, so it never outlives the server
    // it was opened on.
    void cleanup() { form.reset(); }

    void dialogSettings();
    void create_data();
    void create();
    void closingWithoutCreateSendsNothing_data();
    void closingWithoutCreateSendsNothing();
    void failedCreateShowsReportAndNoConnect();
    void failedRefreshStillShowsReply();
    void pollingGoesOnWhileDialogIsOpen();
    void pollReportBelongsToMainWindow();
    void accessibleNamesAndTabOrder();

private:
    std::unique_ptr<ScriptedServer> server;
    std::unique_ptr<TForm1> form;
};

void TestNewRoom::init()
{
    server = std::make_unique<ScriptedServer>();
    server->route("/rooms.txt", Reply::text("lobby\r\n"));
    server->route("/lobby.txt", Reply::text("<Guest1> hello\r\n"));
    server->route("/newroom.php", Reply::text("Room created\r\nPoetry\r\n"));
    form = showMainWindow(server->address());
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QVERIFY(settled());
    // Clearing comes after settled(), otherwise a late request from the start would be counted
    // among those of the test.
    server->clearRequests();
}

void TestNewRoom::dialogSettings()
{
    // Filled in while the dialog is open and compared after it has closed. A failing QCOMPARE
    // inside the callback would return from the callback alone and skip the click that closes the
    // dialog.
    struct Seen {
        QString title;
        QSize size;
        bool fixed = false;
        bool centred = false;
        bool tool = false;
        QFont font;
        QStringList controls;
        // This pointer and the next are compared with each other but not dereferenced, since the
        // dialog may be gone by then.
        QWidget *focus = nullptr;
        QWidget *edit = nullptr;
        bool createIsDefault = false;
        bool storedInForm2 = false;
        bool iconsDiffer = false;
        bool disabledLooksDifferent = false;
    } seen;

    withDialog([&seen](TForm2 *dialog) {
        seen.title = dialog->windowTitle();
        seen.size = dialog->size();
        seen.fixed = dialog->minimumSize() == dialog->maximumSize();
        // The horizontal and vertical offsets are added up, which leaves room for rounding: one
        // pixel off in both directions gives 2 and passes, two and one give 3 and fail.
        seen.centred = offCentre(dialog).manhattanLength() <= 2;
        seen.tool = dialog->windowType() == Qt::Tool;
        seen.font = dialog->font();
        for (const char *name : {"Label1", "Edit1", "BitBtn1", "BitBtn2"}) {
            QWidget *widget = control(name, dialog);
            QString text;
            if (auto *label = qobject_cast<QLabel *>(widget))
                text = label->text();
            else if (auto *button = qobject_cast<QPushButton *>(widget))
                text = button->text();
            const QRect g = widget->geometry();
            // One line holds name, position, size and text. A line edit is neither label nor
            // button, so its text stays empty and its line ends in a space, as in "Edit1
            // 8,32,257,21 ".
            seen.controls.append(QStringLiteral("%1 %2,%3,%4,%5 %6")
                                     .arg(QLatin1String(name))
                                     .arg(g.x()).arg(g.y()).arg(g.width()).arg(g.height())
                                     .arg(text));
        }
        seen.focus = dialog->focusWidget();
        seen.edit = control("Edit1", dialog);
        seen.createIsDefault = dialogButton(dialog, "BitBtn1")->isDefault();
        seen.storedInForm2 = mainWindow()->Form2 == dialog;
        const QIcon check = dialogButton(dialog, "BitBtn1")->icon();
        const QIcon cross = dialogButton(dialog, "BitBtn2")->icon();
        seen.iconsDiffer = iconImage(check, QIcon::Normal) != iconImage(cross, QIcon::Normal);
        seen.disabledLooksDifferent = iconImage(check, QIcon::Normal) != iconImage(check, QIcon::Disabled)
            && iconImage(cross, QIcon::Normal) != iconImage(cross, QIcon::Disabled);
        dialogButton(dialog, "BitBtn2")->click();
    });

    QCOMPARE(seen.title, QStringLiteral("Create New Room"));
    QCOMPARE(seen.size, QSize(285, 113));
    QVERIFY(seen.fixed);
    QVERIFY(seen.centred);
    QVERIFY(seen.tool);
    QCOMPARE(seen.font.family(), QStringLiteral("Tahoma"));
    QCOMPARE(seen.font.pixelSize(), 11);
    // The label may grow to fit its text where Tahoma is missing.
    QVERIFY(seen.controls[0].startsWith(QLatin1String("Label1 8,8,")));
    QVERIFY(seen.controls[0].endsWith(QLatin1String(",13 Enter new room name:")));
    QCOMPARE(seen.controls.mid(1), QStringList({"Edit1 8,32,257,21 ", "BitBtn1 109,68,75,25 Create",
                                                "BitBtn2 190,68,75,25 Cancel"}));
    QCOMPARE(seen.focus, seen.edit);
    QVERIFY(seen.createIsDefault);
    QVERIFY(seen.storedInForm2);
    QVERIFY(seen.iconsDiffer);
    QVERIFY(seen.disabledLooksDifferent);
    QVERIFY(mainWindow()->Form2.isNull());
}

void TestNewRoom::create_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("byEnter");

    QTest::newRow("Create button") << "Poetry" << false;
    QTest::newRow("Enter in the name box") << "Poetry" << true;
    // The request is still sent, with nothing after "&name=".
    QTest::newRow("empty name still asks") << "" << false;
    // Left unencoded, the ampersand would end the parameter, and the server would read the name as
    // just "R".
    QTest::newRow("space and ampersand") << "R&D talk" << false;
}

void TestNewRoom::create()
{
    QFETCH(QString, name);
    QFETCH(bool, byEnter);

    // Replaces the list from init(), which had the lobby alone, so a refreshed list can be told
    // from the old one.
    server->route("/rooms.txt", Reply::text("lobby\r\nPoetry\r\n"));
    BoxWatcher boxes;
    withDialog([&](TForm2 *dialog) {
        auto *edit = control<QLineEdit>("Edit1", dialog);
        QTest::keyClicks(edit, name);
        if (byEnter)
            QTest::keyClick(edit, Qt::Key_Return);
        else
            QTest::mouseClick(dialogButton(dialog, "BitBtn1"), Qt::LeftButton);
    });

    // withDialog() also returns for a dialog that is merely hidden, so Form2 may stay set a little
    // longer.
    QTRY_VERIFY(mainWindow()->Form2.isNull());
    const QList<RecordedRequest> sent = server->requests();
    // The creation comes first, then the refresh of the room list.
    QCOMPARE(sent.size(), 2);
    QCOMPARE(sent[0].target, "/newroom.php?pass=" + quillo::net::encodeComponent(quillo::net::newRoomPass())
                                 + "&name=" + quillo::net::encodeComponent(name.toLocal8Bit()));
    // The value after "random=" can't be predicted, so the comparison stops there.
    QVERIFY(sent[1].target.startsWith("/rooms.txt?random="));

    QCOMPARE(boxes.seen().size(), 1);
    QCOMPARE(boxes.seen()[0].caption, QStringLiteral("Quillo"));
    QCOMPARE(boxes.seen()[0].icon, QMessageBox::NoIcon);
    // The server's CRLF line ends show up as plain newlines in the box.
    QCOMPARE(boxes.seen()[0].text, QStringLiteral("Room created\nPoetry\n"));
    // The list was refreshed before the reply was shown.
    QCOMPARE(boxes.seen()[0].roomsWhenShown, QStringList({"lobby", "Poetry"}));
}

void TestNewRoom::closingWithoutCreateSendsNothing_data()
{
    QTest::addColumn<QString>("how");

    QTest::newRow("Cancel button") << "cancel";
    QTest::newRow("Escape") << "escape";
    QTest::newRow("close box") << "close";
}

void TestNewRoom::closingWithoutCreateSendsNothing()
{
    QFETCH(QString, how);

    withDialog([&how](TForm2 *dialog) {
        // Typed so that the second opening would reveal a name left over from the first.
        QTest::keyClicks(control("Edit1", dialog), QStringLiteral("Unsent"));
        if (how == QLatin1String("cancel"))
            QTest::mouseClick(dialogButton(dialog, "BitBtn2"), Qt::LeftButton);
        else if (how == QLatin1String("escape"))
            QTest::keyClick(dialog, Qt::Key_Escape);
        else
            dialog->close();
    });
    QVERIFY(server->requests().isEmpty());

    // Starts as a text the box can't hold by itself, so a callback that never ran fails the
    // comparison below.
    QString nameOnReopen = QStringLiteral("not seen");
    withDialog([&nameOnReopen](TForm2 *dialog) {
        nameOnReopen = control<QLineEdit>("Edit1", dialog)->text();
        dialog->reject();
    });
    QCOMPARE(nameOnReopen, QString());
    QVERIFY(server->requests().isEmpty());
}

void TestNewRoom::failedCreateShowsReportAndNoConnect()
{
    server->route("/newroom.php", Reply::closedAtOnce());
    BoxWatcher boxes;
    withDialog([](TForm2 *dialog) {
        QTest::keyClicks(control("Edit1", dialog), QStringLiteral("Poetry"));
        QTest::mouseClick(dialogButton(dialog, "BitBtn1"), Qt::LeftButton);
    });

    QTRY_VERIFY(mainWindow()->Form2.isNull());
    QCOMPARE(boxes.seen().size(), 1);
    QCOMPARE(boxes.seen()[0].caption, QStringLiteral("Error"));
    QCOMPARE(boxes.seen()[0].icon, QMessageBox::Critical);
    // The failed creation is the sole request: no refresh of the list follows it.
    QCOMPARE(server->requests().size(), 1);
}

void TestNewRoom::failedRefreshStillShowsReply()
{
    // Set after init() has loaded the list, so only the refresh that follows the creation fails.
    server->route("/rooms.txt", Reply::closedAtOnce());
    BoxWatcher boxes;
    withDialog([](TForm2 *dialog) {
        QTest::mouseClick(dialogButton(dialog, "BitBtn1"), Qt::LeftButton);
    });

    QCOMPARE(boxes.seen().size(), 2);
    // The refresh reports its error first, and the reply to the creation still follows in a box of
    // its own.
    QCOMPARE(boxes.seen()[0].caption, QStringLiteral("Error"));
    QCOMPARE(boxes.seen()[1].caption, QStringLiteral("Quillo"));
    // The reply box once opened without a parent, hidden under the main
    // window that stays on top, and blocked the program.
    QCOMPARE(boxes.seen()[0].parent, QStringLiteral("Form1"));
    QCOMPARE(boxes.seen()[1].parent, QStringLiteral("Form2"));
    QCOMPARE(boxes.seen()[1].text, QStringLiteral("Room created\nPoetry\n"));
    // A failed refresh leaves the earlier list in place.
    QCOMPARE(roomList(), QStringList{"lobby"});
}

void TestNewRoom::pollingGoesOnWhileDialogIsOpen()
{
    QTest::mouseClick(control("BitBtn2"), Qt::LeftButton);
    bool polled = false;
    withDialog([&polled](TForm2 *dialog) {
        // Waiting inside the callback keeps events running while the dialog is open, so the poll
        // has to finish before reject() is reached.
        polled = QTest::qWaitFor([] { return control("Edit1")->isEnabled(); });
        dialog->reject();
    });
    QVERIFY(polled);
    QCOMPARE(control<QPlainTextEdit>("Memo1")->toPlainText(), QStringLiteral("<Guest1> hello\n"));
}

// A box belongs to the window whose handler opened it, not to whichever
// window happens to be active.
void TestNewRoom::pollReportBelongsToMainWindow()
{
    // The poll fails from here on; the first load in init() still got its text.
    server->route("/lobby.txt", Reply::closedAtOnce());
    BoxWatcher boxes;
    QTest::mouseClick(control("BitBtn2"), Qt::LeftButton);
    bool activeWhenPolled = false;
    withDialog([&](TForm2 *dialog) {
        QTRY_VERIFY(dialog->isActiveWindow());
        // The dialog is rejected only after the box was seen or the wait ran out, so the report
        // comes up while the dialog is still open.
        activeWhenPolled = QTest::qWaitFor([&] { return !boxes.seen().isEmpty(); });
        dialog->reject();
    });
    QVERIFY(activeWhenPolled);
    QCOMPARE(boxes.seen().size(), 1);
    QCOMPARE(boxes.seen()[0].caption, QStringLiteral("Error"));
    // Form1 is expected although the dialog was the active window shortly before.
    QCOMPARE(boxes.seen()[0].parent, QStringLiteral("Form1"));
}

void TestNewRoom::accessibleNamesAndTabOrder()
{
    // Built directly and never shown, so no callback is needed and the checks can stand in the
    // test body. As a local it is destroyed before its parent form.
    TForm2 dialog(*form->session(), form.get());
    QStringList spoken;
    for (const char *name : {"Edit1", "BitBtn1", "BitBtn2"}) {
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(control(name, &dialog));
        QVERIFY(accessible);
        QVERIFY(!accessible->text(QAccessible::Description).isEmpty());
        spoken.append(accessible->text(QAccessible::Name));
    }
    QCOMPARE(spoken, QStringList({"New room name", "Create", "Cancel"}));

    QStringList tabOrder;
    QWidget *next = control("Edit1", &dialog);
    for (int i = 0; i < 3; ++i, next = next->nextInFocusChain()) {
        // The focus chain is a ring that also holds widgets Tab passes over, such as labels. The
        // bit test accepts a policy like Qt::StrongFocus, which includes Qt::TabFocus. The loop
        // ends because Edit1 itself takes Tab.
        while (!(next->focusPolicy() & Qt::TabFocus))
            next = next->nextInFocusChain();
        tabOrder.append(next->objectName());
    }
    QCOMPARE(tabOrder, QStringList({"Edit1", "BitBtn1", "BitBtn2"}));
}

QTEST_MAIN(TestNewRoom)
#include "test_newroom.moc"
