/*
 * Checks what a team's roles let a user do in the chat window: remove lines, mute, make private
 * rooms and manage their members. connectAs() starts a TeamServer for a role, opens a window in
 * the lobby and forgets the requests made so far. A test then sets routes, works the real menus
 * and dialogs by mouse and keyboard, waits with settled(), and compares the widgets with the
 * queries the server recorded. A route has to be set before the action that asks for it. The
 * transcript helpers are also tested directly, without a server.
 */
#include "chat.h"
#include "membersdialog.h"
#include "mutedialog.h"
#include "privateroom.h"
#include "scriptedserver.h"
#include "transcriptmenu.h"
#include "uitest.h"

#include <QAccessible>
#include <QApplication>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMutex>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTextBlock>
#include <QUrlQuery>

#include <map>

using namespace quillo::test;

namespace {

// Tests pick lines by row number: row 1 is the spammer's, rows 0 and 2 are Guest1's.
const QByteArray kTranscript = "<Guest1> hello\r\n<spammer> buy now\r\n<Guest1> bye\r\n";

// A team's server as the client meets it: every reply says the account's
// role, and each request is answered by the first route whose path and
// query start its target. Routes may change while the client runs.
class TeamServer
{
public:
    // An empty role makes this an open server, whose replies get no Quillo-Role header here.
    explicit TeamServer(QByteArray role) : role(std::move(role))
    {
        set("/rooms.txt?private=1", Reply::text("secret\r\n"));
        set("/rooms.txt", Reply::text("lobby\r\nsecret\r\n"));
        set("/lobby.txt", Reply::text(kTranscript));
        // The handler captures this, so the object has to stay where it was built. It takes the
        // same lock as set(), which keeps a test from changing the map while a request is walking
        // it.
        server.setHandler([this](const RecordedRequest &request) {
            const QMutexLocker lock(&mutex);
            Reply reply = Reply::text("Not found.", 404);
            // The map is sorted, so walking it backwards meets a longer prefix before the shorter
            // one it extends. A target of /rooms.txt?private=1 thus finds its own route before
            // /rooms.txt, which would match as well.
            for (auto it = routes.rbegin(); it != routes.rend(); ++it)
                if (request.target.startsWith(it->first)) {
                    reply = it->second;
                    break;
                }
            return this->role.isEmpty() ? reply : reply.withHeader("Quillo-Role", this->role);
        });
    }

    void set(const QByteArray &prefix, const Reply &reply)
    {
        const QMutexLocker lock(&mutex);
        routes[prefix] = reply;
    }

    // The decoded query of every request for `path`, in order.
    [[nodiscard]] QList<QUrlQuery> queriesOf(const QByteArray &path) const
    {
        QList<QUrlQuery> queries;
        for (const RecordedRequest &request : server.requests()) {
            // A target without a question mark has no second part, and value(1) then gives an
            // empty query that is still counted. The path must match whole, so /rooms.txt and
            // /rooms.txt?private=1 both count for /rooms.txt.
            const QList<QByteArray> parts = request.target.split('?');
            if (parts.first() == path)
                queries.append(QUrlQuery(QString::fromLatin1(parts.value(1))));
        }
        return queries;
    }

    ScriptedServer server;

private:
    QByteArray role;
    QMutex mutex;
    std::map<QByteArray, Reply> routes;
};

QString decoded(const QUrlQuery &query, const QString &key)
{
    // Full decoding turns %26 back into an ampersand, so a name can be compared as it was typed.
    return query.queryItemValue(key, QUrl::FullyDecoded);
}

QMenu *openMenu(QWidget *target, QPoint position, QContextMenuEvent::Reason reason = QContextMenuEvent::Mouse)
{
    QContextMenuEvent event(reason, position, target->mapToGlobal(position));
    QApplication::sendEvent(target, &event);
    QMenu *menu = nullptr;
    // The menu is looked for among the visible top-level widgets, so one left open by an earlier
    // step could be taken for the new one. The result of the wait is dropped because the pointer
    // says the same: null means no menu came up in time.
    static_cast<void>(QTest::qWaitFor([&menu] {
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (auto *shown = qobject_cast<QMenu *>(widget); shown && shown->isVisible())
                menu = shown;
        return menu != nullptr;
    }));
    return menu;
}

// The transcript view's menu for the row that shows line `row`.
QMenu *transcriptMenu(int row)
{
    auto *view = control<QPlainTextEdit>("Memo1");
    QTextCursor cursor(view->document()->findBlockByNumber(row));
    return openMenu(view->viewport(), view->cursorRect(cursor).center());
}

QMenu *roomListMenu(const QString &room)
{
    auto *list = control<QListWidget>("ListBox1");
    QListWidgetItem *item = list->findItems(room, Qt::MatchExactly).constFirst();
    // A context menu event sent directly brings no mouse press with it, so the current row is set
    // by hand.
    list->setCurrentItem(item);
    return openMenu(list->viewport(), list->visualItemRect(item).center());
}

QStringList actionNames(QMenu *menu)
{
    QStringList names;
    for (QAction *action : menu->actions())
        if (!action->objectName().isEmpty() && action->isEnabled())
            names.append(action->objectName());
    return names;
}

void choose(QMenu *menu, const char *name)
{
    QAction *action = menu->findChild<QAction *>(QLatin1String(name));
    // A failing QVERIFY leaves only this helper, not the test that called it, though the failure
    // is recorded.
    QVERIFY(action);
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
}

template <typename Dialog>
Dialog *openDialog()
{
    Dialog *dialog = nullptr;
    // Another kind of modal widget fails the cast and the wait goes on; after the time limit the
    // result is null.
    static_cast<void>(QTest::qWaitFor([&dialog] {
        dialog = qobject_cast<Dialog *>(QApplication::activeModalWidget());
        return dialog != nullptr;
    }));
    return dialog;
}

} // namespace

class TestTeamActions : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QApplication::setApplicationName(QStringLiteral("Quillo")); }
    void cleanup();

    void transcriptLineOfRow_data();
    void transcriptLineOfRow();
    void speaker_data();
    void speaker();

    void lineActionsFollowRole_data();
    void lineActionsFollowRole();
    void removedLineLeavesTheView_data();
    void removedLineLeavesTheView();
    void refusedRemovalIsReported();
    void muteSendsMinutes();
    void privateRoomsAreMarked_data();
    void privateRoomsAreMarked();
    void newPrivateRoom();
    void membersDialogListsAddsRemovesAndLeaves();
    void refusedMemberIsToldInTheDialog();

private:
    void connectAs(const QByteArray &role);

    std::unique_ptr<TeamServer> team;
    std::unique_ptr<TForm1> form;
};

void TestTeamActions::cleanup()
{
    // The window goes first, so its session ends before the server it talks to.
    form.reset();
    team.reset();
}

void TestTeamActions::connectAs(const QByteArray &role)
{
    team = std::make_unique<TeamServer>(role);
    form = connectedToLobby(team->server.address());
    // Requests made while connecting are forgotten, so a test counts only what its own steps
    // cause, such as exactly one /lobby.txt after a removal.
    team->server.clearRequests();
}

void TestTeamActions::transcriptLineOfRow_data()
{
    QTest::addColumn<QByteArray>("text");
    // A byte offset into text: where the first line shown by the view begins.
    QTest::addColumn<qsizetype>("shownFrom");
    QTest::addColumn<int>("row");
    QTest::addColumn<QByteArray>("line"); // "-" for none

    const QByteArray text = "<a> one\r\n<b> two\r\n<c> three\r\n";
    QTest::newRow("first row") << text << qsizetype(0) << 0 << QByteArray("<a> one");
    QTest::newRow("last line") << text << qsizetype(0) << 2 << QByteArray("<c> three");
    // Three lines fill rows 0 to 2; the break after the third leaves one more, empty row.
    QTest::newRow("empty row after the last break") << text << qsizetype(0) << 3 << QByteArray("-");
    QTest::newRow("last line without a break") << QByteArray("<a> one\r\n<b> two") << qsizetype(0) << 1
                                               << QByteArray("<b> two");
    // The view starting later shows a mark row first: no line of its own,
    // and every row below it one line further on.
    QTest::newRow("mark row") << text << qsizetype(9) << 0 << QByteArray("-");
    // The first line is 7 bytes and its break 2, so offset 9 is where the second line begins; it
    // is shown on row 1, below the mark.
    QTest::newRow("row under the mark") << text << qsizetype(9) << 1 << QByteArray("<b> two");
    QTest::newRow("empty line") << QByteArray("<a> one\r\n\r\n<b> two\r\n") << qsizetype(0) << 1 << QByteArray("");
}

void TestTeamActions::transcriptLineOfRow()
{
    QFETCH(QByteArray, text);
    QFETCH(qsizetype, shownFrom);
    QFETCH(int, row);
    QFETCH(QByteArray, line);
    const std::optional<QByteArray> found = quillo::ui::transcriptLineAt(text, shownFrom, row);
    // The dash stands in for no line at all, which keeps it apart from an empty line, found and
    // equal to an empty string.
    QCOMPARE(found.value_or("-"), line);
}

void TestTeamActions::speaker_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("speaker");
    QTest::newRow("said line") << QByteArray("<bob> hi") << QByteArray("bob");
    QTest::newRow("text that looks like a name") << QByteArray("<bob> <eve> hi") << QByteArray("bob");
    // An empty result stands for no speaker; QByteArray treats null and empty as equal in
    // comparisons.
    QTest::newRow("removal mark") << QByteArray("[line removed by mod]") << QByteArray();
    QTest::newRow("empty name") << QByteArray("<> hi") << QByteArray();
    QTest::newRow("no closing bracket") << QByteArray("<bob hi") << QByteArray();
}

void TestTeamActions::speaker()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, speaker);
    QCOMPARE(quillo::ui::speakerOf(line), speaker);
}

void TestTeamActions::lineActionsFollowRole_data()
{
    QTest::addColumn<QByteArray>("role");
    QTest::addColumn<QStringList>("actions");
    // In menu order, since comparing string lists minds the order.
    const QStringList moderation{"RemoveLineAction", "MuteAction"};
    QTest::newRow("open server") << QByteArray() << QStringList();
    QTest::newRow("member") << QByteArray("member") << QStringList();
    QTest::newRow("moderator") << QByteArray("moderator") << moderation;
    QTest::newRow("admin") << QByteArray("admin") << moderation;
}

void TestTeamActions::lineActionsFollowRole()
{
    QFETCH(QByteArray, role);
    QFETCH(QStringList, actions);
    connectAs(role);
    QMenu *menu = transcriptMenu(1);
    QVERIFY(menu);
    QStringList shown = actionNames(menu);
    // Other actions in the menu are not this test's concern; only the ones that depend on the role
    // are kept for the comparison.
    shown.removeIf([](const QString &name) { return !name.endsWith(QLatin1String("LineAction"))
                                                    && name != QLatin1String("MuteAction"); });
    QCOMPARE(shown, actions);
    if (!actions.isEmpty())
        QCOMPARE(menu->findChild<QAction *>("MuteAction")->text(), QStringLiteral("&Mute spammer\u2026"));
    menu->close();
}

void TestTeamActions::removedLineLeavesTheView_data()
{
    QTest::addColumn<bool>("fromKeyboard");
    QTest::newRow("line under the pointer") << false;
    // The Menu key's menu comes to the view, not its viewport, at the caret.
    QTest::newRow("caret's line, from the keyboard") << true;
}

void TestTeamActions::removedLineLeavesTheView()
{
    QFETCH(bool, fromKeyboard);
    connectAs("moderator");
    team->set("/remove.php", Reply::text("Line removed.\r\n"));
    // Set after connecting, so the view still shows the old transcript when the menu opens and
    // gets the new one only through the poll after the removal.
    team->set("/lobby.txt", Reply::text("<Guest1> hello\r\n[line removed by mod]\r\n<Guest1> bye\r\n"));
    QMenu *menu = nullptr;
    if (fromKeyboard) {
        auto *view = control<QPlainTextEdit>("Memo1");
        view->setFocus();
        view->setTextCursor(QTextCursor(view->document()->findBlockByNumber(1)));
        // The position is near the view's top left corner while the caret is on row 1, so a menu
        // that went by position would act on the wrong line.
        menu = openMenu(view, {4, 4}, QContextMenuEvent::Keyboard);
    } else {
        menu = transcriptMenu(1);
    }
    QVERIFY(menu);
    choose(menu, "RemoveLineAction");
    QVERIFY(settled());

    const QList<QUrlQuery> removals = team->queriesOf("/remove.php");
    QCOMPARE(removals.size(), 1);
    QCOMPARE(decoded(removals[0], "room"), QStringLiteral("lobby"));
    QCOMPARE(decoded(removals[0], "line"), QStringLiteral("<spammer> buy now"));
    // The removal polls at once; the view shows the new transcript whole.
    QCOMPARE(team->queriesOf("/lobby.txt").size(), 1);
    const QString shown = control<QPlainTextEdit>("Memo1")->toPlainText();
    QVERIFY(!shown.contains(QLatin1String("buy now")));
    QVERIFY(shown.contains(QLatin1String("[line removed by mod]")));
}

void TestTeamActions::refusedRemovalIsReported()
{
    connectAs("moderator");
    BoxWatcher boxes;
    team->set("/remove.php", Reply::text("Only moderators and admins may remove lines.\r\n", 403)
                                 .withHeader("Quillo-Role", "member"));
    choose(transcriptMenu(0), "RemoveLineAction");
    QVERIFY(settled());
    QCOMPARE(boxes.seen().size(), 1);
    QCOMPARE(boxes.seen()[0].caption, QStringLiteral("Error"));
    // The refusal's closing break is dropped here, while a success message keeps it as a newline,
    // as muteSendsMinutes() shows.
    QCOMPARE(boxes.seen()[0].text, QStringLiteral("Only moderators and admins may remove lines."));
    QCOMPARE(boxes.seen()[0].parent, QStringLiteral("Form1"));
    // A refusal cannot have changed the transcript.
    QVERIFY(team->queriesOf("/lobby.txt").isEmpty());
}

void TestTeamActions::muteSendsMinutes()
{
    connectAs("admin");
    BoxWatcher boxes;
    team->set("/mute.php", Reply::text("spammer may not speak until 14:05 UTC.\r\n"));
    choose(transcriptMenu(1), "MuteAction");
    auto *dialog = openDialog<MuteDialog>();
    QVERIFY(dialog);
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Mute spammer"));
    auto *minutes = dialog->findChild<QSpinBox *>("minutesBox");
    // 7 × 24 × 60 minutes, one week.
    QCOMPARE(minutes->maximum(), 10080);
    // Typing then replaces the preset number; without this the digits would be added to it.
    minutes->selectAll();
    QTest::keyClicks(minutes, "30");
    QTest::mouseClick(dialog->findChild<QPushButton *>("muteButton"), Qt::LeftButton);
    QVERIFY(settled());

    const QList<QUrlQuery> mutes = team->queriesOf("/mute.php");
    QCOMPARE(mutes.size(), 1);
    QCOMPARE(decoded(mutes[0], "name"), QStringLiteral("spammer"));
    QCOMPARE(decoded(mutes[0], "minutes"), QStringLiteral("30"));
    // The box may come up after the request has settled, so it is waited for by itself.
    QVERIFY(QTest::qWaitFor([&boxes] { return !boxes.seen().isEmpty(); }));
    QCOMPARE(boxes.seen()[0].text, QStringLiteral("spammer may not speak until 14:05 UTC.\n"));
}

void TestTeamActions::privateRoomsAreMarked_data()
{
    QTest::addColumn<QByteArray>("role");
    QTest::addColumn<bool>("marked");
    QTest::newRow("team server") << QByteArray("member") << true;
    // A server that tells no role knows no private rooms, and would answer
    // rooms.txt?private=1 with every room.
    QTest::newRow("open server") << QByteArray() << false;
}

void TestTeamActions::privateRoomsAreMarked()
{
    QFETCH(QByteArray, role);
    QFETCH(bool, marked);
    connectAs(role);
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QVERIFY(settled());
    // Both requests have the path /rooms.txt; the second, sent only when a role was told, adds
    // private=1.
    QCOMPARE(team->queriesOf("/rooms.txt").size(), marked ? 2 : 1);

    auto *list = control<QListWidget>("ListBox1");
    QAccessibleInterface *rooms = QAccessible::queryAccessibleInterface(list);
    QStringList names;
    QStringList descriptions;
    for (int row = 0; row < list->count(); ++row) {
        const QModelIndex index = list->model()->index(row, 0);
        // An empty accessible name leaves the reader with the item's own text, which is why the
        // open server's room is still told as "secret" below.
        names.append(index.data(Qt::AccessibleTextRole).toString());
        descriptions.append(index.data(Qt::AccessibleDescriptionRole).toString());
    }
    QCOMPARE(names, marked ? QStringList({"", "secret, private room"}) : QStringList({"", ""}));
    QCOMPARE(descriptions, marked ? QStringList({"", "private room"}) : QStringList({"", ""}));
    // What a screen reader is told, through the accessibility tree.
    QString told;
    for (int child = 0; child < rooms->childCount(); ++child)
        if (QAccessibleInterface *item = rooms->child(child); item && item->text(QAccessible::Name).startsWith("secret"))
            told = item->text(QAccessible::Name) + " / " + item->text(QAccessible::Description);
    QCOMPARE(told, marked ? QStringLiteral("secret, private room / private room") : QStringLiteral("secret / "));
    QCOMPARE(list->item(1)->icon().isNull(), !marked);
}

void TestTeamActions::newPrivateRoom()
{
    connectAs("member");
    BoxWatcher boxes;
    team->set("/newroom.php", Reply::text("Room plans created.\r\n"));
    choose(roomListMenu(QStringLiteral("lobby")), "NewPrivateRoomAction");
    auto *dialog = openDialog<PrivateRoomDialog>();
    QVERIFY(dialog);
    // The ampersand would split the query into two items if it were sent unencoded.
    QTest::keyClicks(dialog->findChild<QLineEdit *>("nameEdit"), "plans & co");
    QTest::keyClick(dialog->findChild<QLineEdit *>("nameEdit"), Qt::Key_Return);
    QVERIFY(settled());
    QVERIFY(QTest::qWaitFor([] { return !qobject_cast<PrivateRoomDialog *>(QApplication::activeModalWidget()); }));

    const QList<QUrlQuery> made = team->queriesOf("/newroom.php");
    QCOMPARE(made.size(), 1);
    QCOMPARE(decoded(made[0], "name"), QStringLiteral("plans & co"));
    QCOMPARE(decoded(made[0], "private"), QStringLiteral("1"));
    QCOMPARE(boxes.seen().size(), 1);
    QCOMPARE(boxes.seen()[0].text, QStringLiteral("Room plans created.\n"));
    // The list is fetched again, its private rooms with it.
    QCOMPARE(team->queriesOf("/rooms.txt").size(), 2);
}

void TestTeamActions::membersDialogListsAddsRemovesAndLeaves()
{
    connectAs("member");
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QVERIFY(settled());
    // Only a private room has members.
    QVERIFY(!actionNames(roomListMenu(QStringLiteral("lobby"))).contains("MembersAction"));
    // openMenu() takes whichever menu is visible, so lobby's must be gone before the next one is
    // opened.
    QApplication::activePopupWidget()->close();

    team->set("/members.php", Reply::text("alice\r\nbob\r\n"));
    choose(roomListMenu(QStringLiteral("secret")), "MembersAction");
    auto *dialog = openDialog<MembersDialog>();
    QVERIFY(dialog);
    QVERIFY(settled());
    QCOMPARE(dialog->memberList->count(), 2);
    QCOMPARE(dialog->memberList->item(1)->text(), QStringLiteral("bob"));

    team->set("/members.php", Reply::text("alice\r\nbob\r\ncarol\r\n"));
    QTest::keyClicks(dialog->nameEdit, "carol");
    QTest::mouseClick(dialog->addButton, Qt::LeftButton);
    QVERIFY(settled());
    QCOMPARE(dialog->memberList->count(), 3);

    dialog->memberList->setCurrentRow(1);
    QTest::mouseClick(dialog->removeButton, Qt::LeftButton);
    QVERIFY(settled());

    team->set("/rooms.txt", Reply::text("lobby\r\n"));
    // Both routes change before leaving, as the list is fetched again then: secret has to vanish
    // from the full list and from the private one.
    team->set("/rooms.txt?private=1", Reply::text(""));
    // Leaving is a removal of one's own account, so this is the name the last request must carry.
    const QByteArray me = form->session()->account();
    QTest::mouseClick(dialog->leaveButton, Qt::LeftButton);
    QVERIFY(settled());
    QVERIFY(QTest::qWaitFor([] { return !qobject_cast<MembersDialog *>(QApplication::activeModalWidget()); }));
    QCOMPARE(roomList(), QStringList({"lobby"}));

    QStringList asked;
    for (const QUrlQuery &query : team->queriesOf("/members.php")) {
        QCOMPARE(decoded(query, "room"), QStringLiteral("secret"));
        // Each query becomes a short phrase for the comparison below: add or remove with its name,
        // or list when it has neither.
        asked.append(query.hasQueryItem("add") ? "add " + decoded(query, "add")
                     : query.hasQueryItem("remove") ? "remove " + decoded(query, "remove")
                                                    : QStringLiteral("list"));
    }
    // Adding and removing are each followed by a fresh list; leaving is not, as the dialog closes.
    QCOMPARE(asked, QStringList({"list", "add carol", "list", "remove bob", "list",
                                 "remove " + QString::fromLocal8Bit(me)}));
}

void TestTeamActions::refusedMemberIsToldInTheDialog()
{
    connectAs("member");
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QVERIFY(settled());
    team->set("/members.php", Reply::text("alice\r\n"));
    // The longer prefix catches only the add, so the list still loads. It relies on the client
    // sending room before add.
    team->set("/members.php?room=secret&add=", Reply::text("No such account: zed.\r\n", 404));
    BoxWatcher boxes;
    choose(roomListMenu(QStringLiteral("secret")), "MembersAction");
    auto *dialog = openDialog<MembersDialog>();
    QVERIFY(dialog);
    QTest::keyClicks(dialog->nameEdit, "zed");
    QTest::keyClick(dialog->nameEdit, Qt::Key_Return);
    QVERIFY(settled());
    QVERIFY(QTest::qWaitFor([&boxes] { return !boxes.seen().isEmpty(); }));
    QCOMPARE(boxes.seen().size(), 1);
    QCOMPARE(boxes.seen()[0].text, QStringLiteral("No such account: zed."));
    QCOMPARE(boxes.seen()[0].parent, QStringLiteral("MembersDialog"));
    // A refusal leaves the dialog open, so the test has to close it.
    QVERIFY(dialog->isVisible());
    dialog->closeButton->click();
}

QTEST_MAIN(TestTeamActions)
#include "test_teamactions.moc"
