// Pictures of a team's menus and dialogs on a real X server (Xvfb), saved
// under screenshots/ in the build folder for a person to look at.
#include "chat.h"
#include "membersdialog.h"
#include "mutedialog.h"
#include "privateroom.h"
#include "scriptedserver.h"
#include "uitest.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScreen>
#include <QSpinBox>
#include <QTest>
#include <QTextBlock>

using namespace quillo::test;

namespace {

QString shotPath(const char *name)
{
    QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
    return QStringLiteral(SCREENSHOT_DIR "/%1.png").arg(QLatin1String(name));
}

// What the X server shows in the main window's area and in `extra`'s.
bool shoot(const char *name, QWidget *extra = nullptr)
{
    QTest::qWait(300); // let the X server paint what Qt drew
    QWidget *window = mainWindow();
    QRect area = window->frameGeometry();
    if (extra)
        area |= extra->frameGeometry();
    // Window 0 takes in the whole screen, so menus and dialogs over the window are pictured with
    // it. The result is false when the file can't be saved, which the callers check with QVERIFY.
    return window->screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).save(shotPath(name));
}

QMenu *openMenu(QWidget *target, QPoint position)
{
    QContextMenuEvent event(QContextMenuEvent::Mouse, position, target->mapToGlobal(position));
    QApplication::sendEvent(target, &event);
    // The cast makes the wait end only when the active popup is a menu; after the time limit the
    // function returns null.
    static_cast<void>(QTest::qWaitFor([] { return qobject_cast<QMenu *>(QApplication::activePopupWidget()); }));
    return qobject_cast<QMenu *>(QApplication::activePopupWidget());
}

} // namespace

// The tests share the window that initTestCase() connects. Each one closes its menu or dialog at
// the end, since the next picture is of the screen and would show what was left open.
class TestTeamScreenshots : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void transcriptMenu();
    void muteDialog();
    void roomListMenu();
    void privateRoomDialog();
    void membersDialog();
    void cleanupTestCase() { form.reset(); }

private:
    ScriptedServer server;
    std::unique_ptr<TForm1> form;
};

void TestTeamScreenshots::initTestCase()
{
    QApplication::setApplicationName(QStringLiteral("Quillo"));
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    server.setHandler([](const RecordedRequest &request) {
        Reply reply = Reply::text("Not found.", 404);
        // Tried before the plain /rooms.txt test, which is a prefix of this target too and would
        // answer it with every room.
        if (request.target.startsWith("/rooms.txt?private=1"))
            reply = Reply::text("design team\r\n");
        else if (request.target.startsWith("/rooms.txt"))
            reply = Reply::text("lobby\r\nchess\r\ndesign team\r\n");
        else if (request.target.startsWith("/lobby.txt"))
            reply = Reply::text("<ada> morning all\r\n<spammer> cheap pills at example dot com\r\n<ada> hm.\r\n");
        else if (request.target.startsWith("/members.php"))
            reply = Reply::text("ada\r\nbrian\r\ncarla\r\n");
        // Even the 404 carries the role, so no reply tells the window anything but moderator.
        return reply.withHeader("Quillo-Role", "moderator");
    });
    form = connectedToLobby(server.address());
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QVERIFY(settled());
}

void TestTeamScreenshots::transcriptMenu()
{
    auto *view = control<QPlainTextEdit>("Memo1");
    // Row 1 is the spammer's line; cursorRect() is in viewport coordinates, so the menu event goes
    // to the viewport.
    const QPoint line = view->cursorRect(QTextCursor(view->document()->findBlockByNumber(1))).center();
    QMenu *menu = openMenu(view->viewport(), line);
    QVERIFY(menu);
    // Highlights the entry for the picture without choosing it, so no removal is sent.
    menu->setActiveAction(menu->findChild<QAction *>("RemoveLineAction"));
    QVERIFY(shoot("team-transcript-menu", menu));
    menu->close();
}

void TestTeamScreenshots::muteDialog()
{
    auto *dialog = new MuteDialog(*form->session(), "spammer", form.get());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // open() returns at once, unlike exec(), so the test goes on to fill in and picture the
    // dialog. With WA_DeleteOnClose, reject() at the end also deletes it.
    dialog->open();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    dialog->minutesBox->setValue(30);
    QVERIFY(shoot("team-mute-dialog", dialog));
    dialog->reject();
}

void TestTeamScreenshots::roomListMenu()
{
    auto *list = control<QListWidget>("ListBox1");
    QListWidgetItem *room = list->findItems(QStringLiteral("design team"), Qt::MatchExactly).constFirst();
    // The event sent below brings no mouse press, so the current row is set by hand.
    list->setCurrentItem(room);
    QMenu *menu = openMenu(list->viewport(), list->visualItemRect(room).center());
    QVERIFY(menu);
    menu->setActiveAction(menu->findChild<QAction *>("MembersAction"));
    QVERIFY(shoot("team-room-list-menu", menu));
    menu->close();
}

void TestTeamScreenshots::privateRoomDialog()
{
    auto *dialog = new PrivateRoomDialog(*form->session(), form.get());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    // Typed but not submitted: the handler has no route for /newroom.php and would answer 404.
    QTest::keyClicks(dialog->nameEdit, QStringLiteral("launch plans"));
    QVERIFY(shoot("team-private-room-dialog", dialog));
    dialog->reject();
}

void TestTeamScreenshots::membersDialog()
{
    auto *dialog = new MembersDialog(*form->session(), "design team", form.get());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    QVERIFY(settled());
    // Row 1 can be selected only once ada, brian and carla have arrived.
    QTRY_COMPARE(dialog->memberList->count(), 3);
    dialog->memberList->setCurrentRow(1);
    // Stays in the field for the picture; the name is not added to the list.
    QTest::keyClicks(dialog->nameEdit, QStringLiteral("dmitri"));
    QVERIFY(shoot("team-members-dialog", dialog));
    dialog->reject();
}

QTEST_MAIN(TestTeamScreenshots)
#include "test_teamscreenshots.moc"
