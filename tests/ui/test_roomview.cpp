/*
 * Drives the chat window against a scripted local HTTP server and checks what the room view asks
 * for, shows and reports. A test usually connects and joins a room, changes the server's routes,
 * triggers a poll or a say, waits for settled(), and then compares recorded requests, message
 * boxes and the memo's text. The window and the server meet only through HTTP, the address box and
 * the transcript's result file. Order matters: routes and box watchers must be in place before the
 * action that meets them, and request counts start from the last clearRequests() or, without one,
 * from init(). The later tests also call the text-cutting helpers directly and measure the
 * process's memory.
 */
#include "chat.h"
#include "scriptedserver.h"
#include "uitest.h"

#include "net/resultfiles.h"
#include "transcriptview.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace quillo::test;

namespace {

// The timer is looked up by object name at the time of the call, so the pointer belongs to the
// present main window. Callers use the result unchecked, so a window must exist first.
QTimer *pollTimer()
{
    return mainWindow()->findChild<QTimer *>(QStringLiteral("Timer1"));
}

QPlainTextEdit *memo()
{
    return control<QPlainTextEdit>("Memo1");
}

QLineEdit *sayBox()
{
    return control<QLineEdit>("Edit1");
}

// The main window connected to `server` and joined to "lobby", after its
// first poll.
std::unique_ptr<TForm1> joinedLobby(ScriptedServer &server)
{
    auto form = connectedToLobby(server.address());
    // Connecting and the first poll have already left requests behind. Dropping them lets a test
    // read requests()[0] as the first thing it caused itself.
    server.clearRequests();
    return form;
}

// The order of the requests is kept, so tests can check that a say comes before the poll that
// follows it.
QList<QByteArray> targets(const ScriptedServer &server)
{
    QList<QByteArray> sent;
    for (const RecordedRequest &request : server.requests())
        sent.append(request.target);
    return sent;
}

bool isTranscriptRequest(const QByteArray &target, const char *room)
{
    // The random part is a number from 0 to 999999 without leading zeros: "random=0" and
    // "random=120" match, "random=007" and a seven-digit number do not. The room name goes into
    // the pattern unescaped, so it must hold no regular expression characters.
    const QRegularExpression form(QStringLiteral("^/%1\\.txt\\?random=(0|[1-9][0-9]{0,5})$").arg(QLatin1String(room)));
    return form.match(QString::fromLatin1(target)).hasMatch();
}

// A coarse timer may be started up to 5 % early, so only a countdown that has
// run down by more than that tells a restarted timer from a running one.
void waitUntilTickMoves()
{
    // The regular interval is 10,000 ms, and 5 % of it is 500 ms, so a freshly started timer still
    // shows about 9,500 ms. A reading below 9,000 can therefore only come from a countdown left
    // running. A timeout gives a warning and the test goes on.
    if (!QTest::qWaitFor([] { return pollTimer()->remainingTime() < 9'000; }))
        qWarning("the poll timer did not run down");
}

} // namespace

// A test keeps its window in a local variable, so the window is gone before the next init()
// replaces the server it talked to.
class TestRoomView : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QApplication::setApplicationName(QStringLiteral("Quillo")); }
    void init();

    void firstPollFollowsJoinThenEveryTenSeconds();
    void laterJoinAndSayKeepTheRegularTick();
    void say_data();
    void say();
    void otherKeysSendNothing();
    void failedSayEmptiesBoxAndDoesNotPoll();
    void view_data();
    void view();
    void successivePolls_data();
    void successivePolls();
    void unchangedReplyOnlyMovesCaret();
    void pollAfterRoomChangeReplacesLoading();
    void failedPollKeepsView_data();
    void failedPollKeepsView();
    void deadServerShowsOneReportAtATime_data();
    void deadServerShowsOneReportAtATime();
    void pollWaitsForConnectReport();
    void pollWaitsForFetchInProgress();
    void roomIsAskedForByItsBytes();
    void refusedSayIsTold_data();
    void refusedSayIsTold();
    void errorPageTranscriptIsShown();
    void revalidation_data();
    void revalidation();
    void notModifiedIsTheUnchangedText();
    void changeInBackgroundAsksForAttention_data();
    void changeInBackgroundAsksForAttention();
    void shownText_data();
    void shownText();
    void longLinesAreCutInTheViewOnly();
    void shownFrom_data();
    void shownFrom();
    void longTranscriptShowsItsLatestLines();
    void lineOf64MiBIsShownCut();

private:
    // Replaced by init() before each test, so routes, handlers and recorded requests do not carry
    // over from one test to the next.
    std::unique_ptr<ScriptedServer> server;
};

void TestRoomView::init()
{
    // These default routes suit a plain connect, join, say and poll; a test overrides the ones it
    // cares about. The bodies end lines with CR LF while the memo's plain text has LF, which is
    // why expected texts differ from the replies.
    server = std::make_unique<ScriptedServer>();
    server->route("/rooms.txt", Reply::text("lobby\r\nchess\r\n"));
    server->route("/lobby.txt", Reply::text("<Guest1> hello\r\n"));
    server->route("/chess.txt", Reply::text("<Guest2> e4\r\n"));
    server->route("/talk.php", Reply::text("OK"));
}

void TestRoomView::firstPollFollowsJoinThenEveryTenSeconds()
{
    const auto form = showMainWindow(server->address());
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QVERIFY(settled());
    // Drops the room list request, so that the count below covers only what Join and its first
    // tick cause.
    server->clearRequests();
    joinRoom(QStringLiteral("lobby"));

    QVERIFY(pollTimer()->isActive());
    // One timer serves both purposes: Join starts it at 100 ms for a quick first poll, and that
    // poll stretches it to 10,000 ms.
    QCOMPARE(pollTimer()->interval(), 100);
    // Join itself asks for nothing. This must be checked before the event loop gets the time to
    // fire the 100 ms tick.
    QVERIFY(server->requests().isEmpty());
    QVERIFY(!sayBox()->isEnabled());

    // Waiting here runs the event loop, so the real timer fires; no test code calls the poll. The
    // macro gives up after 5 s by default, well before a ten-second tick could pass for the first
    // one.
    QTRY_COMPARE(server->requests().size(), 1);
    QVERIFY(settled());
    QVERIFY(isTranscriptRequest(server->requests()[0].target, "lobby"));
    QCOMPARE(pollTimer()->interval(), 10'000);
    QVERIFY(pollTimer()->isActive());
    QCOMPARE(memo()->toPlainText(), QStringLiteral("<Guest1> hello\n"));
    // The say box opens only once a transcript has arrived, not at Join.
    QVERIFY(sayBox()->isEnabled());
}

// Restarting the timer would move the next regular poll; only a lasting
// countdown shows that neither a later Join nor a say's extra poll did.
void TestRoomView::laterJoinAndSayKeepTheRegularTick()
{
    const auto form = joinedLobby(*server);

    waitUntilTickMoves();
    // This reading is below 9,000 ms, so a timer restarted at ten seconds would show a larger
    // value in the next comparison.
    const int beforeJoin = pollTimer()->remainingTime();
    joinRoom(QStringLiteral("chess"));
    QVERIFY(pollTimer()->remainingTime() <= beforeJoin);
    QCOMPARE(mainWindow()->session()->RoomName(), QByteArray("chess"));
    QCOMPARE(memo()->toPlainText(), QStringLiteral("Loading..."));
    QVERIFY(server->requests().isEmpty());
    // Unlike the first Join, changing rooms leaves the say box usable while the view still says
    // "Loading...".
    QVERIFY(sayBox()->isEnabled());

    const int beforeSay = pollTimer()->remainingTime();
    // Return in an empty box still sends a say, which is enough to cause the extra poll: request 0
    // is the say and request 1 the transcript of the new room.
    QTest::keyClick(sayBox(), Qt::Key_Return);
    QVERIFY(settled());
    QCOMPARE(server->requests().size(), 2);
    QVERIFY(isTranscriptRequest(server->requests()[1].target, "chess"));
    QVERIFY(pollTimer()->remainingTime() <= beforeSay);
    QCOMPARE(pollTimer()->interval(), 10'000);
}

void TestRoomView::say_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<QByteArray>("encoded");

    // This is "<Guest5> hi all" as it goes over the wire: the brackets become %3C and %3E, the
    // digit 5 becomes %35, and the spaces become plus signs. Letters stay as they are.
    const QByteArray hiAll = "%3CGuest%35%3E+hi+all";
    QTest::newRow("Return") << "hi all" << int(Qt::Key_Return) << Qt::KeyboardModifiers() << hiAll;
    QTest::newRow("keypad Enter") << "hi all" << int(Qt::Key_Enter)
                                  << Qt::KeyboardModifiers(Qt::KeypadModifier) << hiAll;
    QTest::newRow("Shift+Return") << "hi all" << int(Qt::Key_Return)
                                  << Qt::KeyboardModifiers(Qt::ShiftModifier) << hiAll;
    QTest::newRow("Ctrl+Alt+Return") << "hi all" << int(Qt::Key_Return)
                                     << (Qt::ControlModifier | Qt::AltModifier) << hiAll;
    // With nothing typed, the line is still the name in brackets and a space, so the encoded text
    // ends in a plus sign.
    QTest::newRow("empty say box still says") << "" << int(Qt::Key_Return) << Qt::KeyboardModifiers()
                                              << QByteArray("%3CGuest%35%3E+");
}

void TestRoomView::say()
{
    QFETCH(QString, text);
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(QByteArray, encoded);

    const auto form = joinedLobby(*server);
    // The name is set after the join, so the expected "Guest5" shows that it is read when the line
    // is sent.
    control<QLineEdit>("Edit3")->setText(QStringLiteral("Guest5"));
    // The route changes only after the first poll, so the new line can reach the memo by no other
    // way than the poll that follows the say.
    server->route("/lobby.txt", Reply::text("<Guest1> hello\r\n<Guest5> hi all\r\n"));
    QTest::keyClicks(sayBox(), text);
    QTest::keyClick(sayBox(), Qt::Key(key), modifiers);
    QVERIFY(settled());

    const QList<QByteArray> sent = targets(*server);
    // Exactly two requests, in this order: a poll sent before the say would bring a transcript
    // without the new line.
    QCOMPARE(sent.size(), 2);
    QCOMPARE(sent[0], "/talk.php?room=lobby&text=" + encoded);
    QVERIFY(isTranscriptRequest(sent[1], "lobby"));
    QVERIFY(sayBox()->text().isEmpty());
    QCOMPARE(memo()->toPlainText(), QStringLiteral("<Guest1> hello\n<Guest5> hi all\n"));
}

void TestRoomView::otherKeysSendNothing()
{
    const auto form = joinedLobby(*server);
    QTest::keyClicks(sayBox(), QStringLiteral("hi 13"));
    for (Qt::Key key : {Qt::Key_Escape, Qt::Key_Tab, Qt::Key_Up, Qt::Key_Backspace, Qt::Key_Space, Qt::Key_M})
        QTest::keyClick(sayBox(), key);
    // The keypad digit carries the same modifier as keypad Enter, so this shows that the modifier
    // alone does not send the line.
    QTest::keyClick(sayBox(), Qt::Key_3, Qt::KeypadModifier);
    // Gives anything the keys may have queued time to run. 50 ms is far below the ten-second
    // interval, so a regular poll does not disturb the count.
    QTest::qWait(50);
    QVERIFY(server->requests().isEmpty());
}

void TestRoomView::failedSayEmptiesBoxAndDoesNotPoll()
{
    const auto form = joinedLobby(*server);
    // The join must be over before this route breaks, so that the one report seen below belongs to
    // the say.
    server->route("/talk.php", Reply::closedAtOnce());
    BoxWatcher boxes;
    QTest::keyClicks(sayBox(), QStringLiteral("lost line"));
    QTest::keyClick(sayBox(), Qt::Key_Return);
    QVERIFY(settled());

    QCOMPARE(boxes.seen().size(), 1);
    QCOMPARE(boxes.seen()[0].caption, QStringLiteral("Error"));
    // Only the start is compared; what follows the line break is left open.
    QVERIFY(boxes.seen()[0].text.startsWith(QLatin1String("Cannot connect to the server!\n")));
    QVERIFY(sayBox()->text().isEmpty());
    // The server records the say although it closes the connection. A count of one shows that the
    // extra poll depends on the say having succeeded.
    QCOMPARE(server->requests().size(), 1);
    QVERIFY(server->requests()[0].target.startsWith("/talk.php?"));
    QCOMPARE(memo()->toPlainText(), QStringLiteral("<Guest1> hello\n"));
}

void TestRoomView::view_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("shown");

    QTest::newRow("CR LF") << QByteArray("one\r\ntwo\r\n") << "one\ntwo\n";
    QTest::newRow("LF alone shows the same lines") << QByteArray("one\ntwo\n") << "one\ntwo\n";
    QTest::newRow("CR alone shows the same lines") << QByteArray("one\rtwo\r") << "one\ntwo\n";
    // The last line has no break, and none is added to it in the view.
    QTest::newRow("blank lines stay") << QByteArray("one\n\n\ntwo") << "one\n\n\ntwo";
    // The length is given because a literal without one would end at the zero byte. The 14 bytes
    // are "one" and LF (4), "two" (3), the zero (1), "three" and LF (6); the view stops after the
    // first 7.
    QTest::newRow("zero byte ends the text") << QByteArray("one\ntwo\0three\n", 14) << "one\ntwo";
    QTest::newRow("empty transcript") << QByteArray() << "";
}

void TestRoomView::view()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, shown);

    const auto form = joinedLobby(*server);
    server->route("/lobby.txt", Reply::text(body));
    // Calling the tick directly runs a poll at once instead of after ten seconds. The view already
    // holds the text of the first poll, so each row also checks that this text is replaced.
    form->Timer1Timer();
    QVERIFY(settled());
    QCOMPARE(memo()->toPlainText(), shown);
}

void TestRoomView::successivePolls_data()
{
    QTest::addColumn<QList<QByteArray>>("bodies");
    QTest::addColumn<QString>("shown");

    QTest::newRow("grown by a line") << QList<QByteArray>{"a\r\nb\r\n", "a\r\nb\r\nc\r\n"} << "a\nb\nc\n";
    QTest::newRow("grown by LF lines") << QList<QByteArray>{"a\nb\n", "a\nb\nc\nd\n"} << "a\nb\nc\nd\n";
    // The earlier text ends in the middle of a line, so the new bytes must continue "b" to "bc"
    // and not start a line of their own.
    QTest::newRow("last line completed") << QList<QByteArray>{"a\r\nb", "a\r\nbc\r\n"} << "a\nbc\n";
    QTest::newRow("shrunk") << QList<QByteArray>{"a\r\nb\r\n", "a\r\n"} << "a\n";
    // Both bodies have the same length, so comparing sizes would not notice this change.
    QTest::newRow("rewritten") << QList<QByteArray>{"a\r\nb\r\n", "x\r\ny\r\n"} << "x\ny\n";
    // An empty transcript in between must clear the view, or the old "a" would still stand before
    // "b".
    QTest::newRow("emptied, then grown") << QList<QByteArray>{"a\r\n", "", "b\r\n"} << "b\n";
    // The first body ends in a lone CR, which already counts as a full line break; "b" must start
    // a new line when it arrives.
    QTest::newRow("grown after CR alone") << QList<QByteArray>{"a\r", "a\rb\r"} << "a\nb\n";
}

// The view shows each reply whole, however it differs from the one before.
void TestRoomView::successivePolls()
{
    QFETCH(QList<QByteArray>, bodies);
    QFETCH(QString, shown);

    const auto form = joinedLobby(*server);
    for (const QByteArray &body : bodies) {
        server->route("/lobby.txt", Reply::text(body));
        form->Timer1Timer();
        QVERIFY(settled());
    }
    QCOMPARE(memo()->toPlainText(), shown);
    // A document counts one closing paragraph separator beyond its text, so the last caret
    // position is one less than the count. "a\nb\nc\n" has 6 characters, a count of 7 and an end
    // position of 6.
    QCOMPARE(memo()->textCursor().position(), memo()->document()->characterCount() - 1);
}

// An unchanged multi-megabyte transcript must not be laid out again every
// ten seconds, yet the caret still goes to the end.
void TestRoomView::unchangedReplyOnlyMovesCaret()
{
    const auto form = joinedLobby(*server);
    QTextCursor start = memo()->textCursor();
    start.setPosition(0);
    // Selects the first three characters, so that the test sees both the caret move and the
    // selection go.
    start.setPosition(3, QTextCursor::KeepAnchor);
    memo()->setTextCursor(start);
    // The spy starts after the first poll has filled the view, so it counts only changes made by
    // the polls below.
    QSignalSpy changes(memo(), &QPlainTextEdit::textChanged);

    form->Timer1Timer();
    QVERIFY(settled());
    QCOMPARE(changes.size(), 0);
    QCOMPARE(memo()->textCursor().position(), memo()->document()->characterCount() - 1);
    QVERIFY(!memo()->textCursor().hasSelection());

    // The earlier body ended its line with CR LF and this one uses LF alone, so the new bytes do
    // not simply continue the old ones. The view must still change in a single step, which the
    // count of one checks.
    server->route("/lobby.txt", Reply::text("<Guest1> hello\n<Guest3> bye\n"));
    form->Timer1Timer();
    QVERIFY(settled());
    QCOMPARE(changes.size(), 1);
    QCOMPARE(memo()->toPlainText(), QStringLiteral("<Guest1> hello\n<Guest3> bye\n"));
    QCOMPARE(memo()->textCursor().position(), memo()->document()->characterCount() - 1);
}

// Join puts "Loading..." in the view; the next poll must replace it even
// when the new room's transcript equals the one shown before.
void TestRoomView::pollAfterRoomChangeReplacesLoading()
{
    const auto form = joinedLobby(*server);
    // Makes the text of chess equal to that of lobby, byte for byte. A poll that compared only
    // with the last transcript would find no change and leave "Loading..." standing.
    server->route("/chess.txt", Reply::text("<Guest1> hello\r\n"));
    joinRoom(QStringLiteral("chess"));
    form->Timer1Timer();
    QVERIFY(settled());
    QCOMPARE(memo()->toPlainText(), QStringLiteral("<Guest1> hello\n"));
}

void TestRoomView::failedPollKeepsView_data()
{
    QTest::addColumn<bool>("afterGoodPoll");
    QTest::addColumn<QString>("shown");

    // The expected text doubles as a check on the say box: it stays disabled until a poll has
    // succeeded, and a later failure does not disable it again.
    QTest::newRow("first poll fails") << false << "Loading...";
    QTest::newRow("later poll fails") << true << "<Guest1> hello\n";
}

void TestRoomView::failedPollKeepsView()
{
    QFETCH(bool, afterGoodPoll);
    QFETCH(QString, shown);

    BoxWatcher boxes;
    std::unique_ptr<TForm1> form;
    if (afterGoodPoll) {
        form = joinedLobby(*server);
        // The reply breaks off inside its body. The part that did arrive must not reach the view,
        // so the text of the good poll has to stay.
        server->route("/lobby.txt", Reply::droppedMidBody("<Guest1> hello\r\n<Guest4> cut\r\n"));
        form->Timer1Timer();
        QVERIFY(settled());
    } else {
        // The route must fail before Join, because here the first poll is the one under test;
        // joinedLobby() would have completed it already.
        server->route("/lobby.txt", Reply::closedAtOnce());
        form = showMainWindow(server->address());
        QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
        QVERIFY(settled());
        joinRoom(QStringLiteral("lobby"));
        // The failing poll comes from the real 100 ms tick, so the test has to wait for its report
        // to appear.
        QTRY_COMPARE(boxes.seen().size(), 1);
    }

    QCOMPARE(boxes.seen().size(), 1);
    QCOMPARE(boxes.seen()[0].caption, QStringLiteral("Error"));
    QCOMPARE(memo()->toPlainText(), shown);
    QCOMPARE(sayBox()->isEnabled(), afterGoodPoll);
    QVERIFY(pollTimer()->isActive());
    // A failed first poll also moves the timer on to ten seconds; at 100 ms a dead server would be
    // asked ten times a second.
    QCOMPARE(pollTimer()->interval(), 10'000);
}

// A dead server must not stack a new report every ten seconds: ticks that
// come while the poll's report is open wait, and polling resumes after it.
void TestRoomView::deadServerShowsOneReportAtATime_data()
{
    QTest::addColumn<bool>("connect");

    QTest::newRow("a poll, then ticks") << false;
    // Connect's report stood open while the next poll stacked a second one.
    QTest::newRow("Connect in a room, then ticks") << true;
}

void TestRoomView::deadServerShowsOneReportAtATime()
{
    QFETCH(bool, connect);

    const auto form = joinedLobby(*server);
    // The address is read from the box when a request is made, so changing the text is enough to
    // send the next poll or Connect to a port where nothing listens.
    control<QLineEdit>("Edit2")->setText(QStringLiteral("127.0.0.1:%1").arg(unusedPort()));

    // With false the watcher leaves boxes open, so the report stays up while the ticks arrive;
    // closeAll() has to close it later.
    BoxWatcher boxes(false);
    int openAtOnce = 0;
    onNextModal<QMessageBox>([&](QMessageBox *) {
        // The ticks come 30, 60 and 90 ms after the report opens, and the count is taken at 300
        // ms. A tick that did poll would have had time to put up its own box by then.
        for (int tick = 1; tick <= 3; ++tick)
            QTimer::singleShot(30 * tick, form.get(), &TForm1::Timer1Timer);
        QTimer::singleShot(300, form.get(), [&] {
            openAtOnce = boxes.openCount();
            boxes.closeAll();
        });
    });
    if (connect)
        QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    else
        form->Timer1Timer();
    // The variable starts at 0, so this also fails when no report opened at all.
    QTRY_COMPARE(openAtOnce, 1);
    QCOMPARE(boxes.seen().size(), 1);

    control<QLineEdit>("Edit2")->setText(QString::fromLatin1(server->address()));
    form->Timer1Timer();
    QVERIFY(settled());
    // The requests to the dead port never reached this server, and the ticks that came during the
    // report were not made up for later. The single request is the poll made just above.
    QCOMPARE(server->requests().size(), 1);
    QCOMPARE(boxes.seen().size(), 1);
}

// The first tick after Join falls due while the report of a failed Connect
// is open: no poll stacks a second report on it, and the next tick after the
// box polls and leaves Connect's outcome alone.
void TestRoomView::pollWaitsForConnectReport()
{
    const auto form = showMainWindow(server->address());
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QVERIFY(settled());
    joinRoom(QStringLiteral("chess"));
    // Set after the first Connect has filled the room list, so that the second one fails with a
    // list, a selected room and a due tick already there.
    server->route("/rooms.txt", Reply::closedAtOnce());
    server->clearRequests();

    BoxWatcher boxes(false);
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QVERIFY(settled());
    QTest::qWait(300); // past the first tick
    QCOMPARE(boxes.openCount(), 1);
    // The one request is the failed room list. The tick due 100 ms after Join passed while the
    // report was open and asked for nothing.
    QCOMPARE(server->requests().size(), 1);
    QVERIFY(!sayBox()->isEnabled());

    boxes.closeAll();
    QTest::qWait(50);
    // Closing the report does not run the missed tick; it takes the tick on the following line to
    // poll.
    QCOMPARE(server->requests().size(), 1);
    form->Timer1Timer();
    QTRY_VERIFY(sayBox()->isEnabled());
    QCOMPARE(server->requests().size(), 2);
    QCOMPARE(boxes.seen().size(), 1);
    QCOMPARE(memo()->toPlainText(), QStringLiteral("<Guest2> e4\n"));
    // The failed Connect left the old list in place. Its order is chess, lobby although the server
    // sent lobby first.
    QCOMPARE(roomList(), QStringList({"chess", "lobby"}));
    QCOMPARE(control<QListWidget>("ListBox1")->currentItem()->text(), QStringLiteral("chess"));
    QCOMPARE(mainWindow()->session()->RoomName(), QByteArray("chess"));
}

// A fetch blocks the window, so a tick that falls due during Connect's fetch
// runs only after Connect has applied its reply.
void TestRoomView::pollWaitsForFetchInProgress()
{
    const auto form = showMainWindow(server->address());
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QVERIFY(settled());
    joinRoom(QStringLiteral("lobby"));
    // The handler answers in place of the routes. Its 400 ms delay is well over the 100 ms of the
    // first tick, so that tick falls due in the middle of Connect's fetch.
    server->setHandler([](const RecordedRequest &request) {
        if (request.target.startsWith("/rooms.txt")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            return Reply::text("lobby\nchess\nnews\n");
        }
        return Reply::text("<Guest1> hello\n");
    });

    // The signals write down the order of events: one entry for each room inserted and one for the
    // poll's change of the memo. Join has already set "Loading...", so that change is not
    // recorded.
    QStringList happened;
    connect(control<QListWidget>("ListBox1")->model(), &QAbstractItemModel::rowsInserted, this,
            [&happened] { happened.append(QStringLiteral("room")); });
    connect(memo(), &QPlainTextEdit::textChanged, this, [&happened] { happened.append(QStringLiteral("poll")); });
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QVERIFY(settled());
    QTRY_VERIFY(sayBox()->isEnabled());
    // The connections are bound to the test object, which outlives this function, while the slots
    // write to a local list. Left connected, a signal sent while the window goes away would reach
    // a list that is already destroyed.
    disconnect(control<QListWidget>("ListBox1")->model(), nullptr, this, nullptr);
    disconnect(memo(), nullptr, this, nullptr);

    QCOMPARE(happened, QStringList({"room", "room", "room", "poll"}));
    // Nothing was cleared since init(), so the three are the room lists of both Connects and the
    // one poll.
    QCOMPARE(server->requests().size(), 3);
}

// The list showed the name with a replacement character and Join asked for
// "/%EF%BF%BDay.txt", a room that does not exist.
void TestRoomView::roomIsAskedForByItsBytes()
{
    // The literal is split because a hex escape takes in the hex digits that follow it, and "a" is
    // one. The byte E7 before "ay" is not valid UTF-8.
    server->route("/rooms.txt", Reply::text("\xE7" "ay\r\nlobby\r\n"));
    server->route("/%E7ay.txt", Reply::text("<Guest8> merhaba\r\n"));
    const auto form = showMainWindow(server->address());
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QVERIFY(settled());
    // The list shows the stray byte as a replacement character, and the room is picked by that
    // shown name; the requests must still carry the byte itself as %E7.
    joinRoom(QStringLiteral("\uFFFDay"));
    QTRY_VERIFY(sayBox()->isEnabled());
    QTest::keyClick(sayBox(), Qt::Key_Return);
    QVERIFY(settled());

    const QList<QByteArray> sent = targets(*server);
    // The requests are the room list, the first poll, the say and the poll after the say, so the
    // room's name is checked in entries 1 to 3.
    QCOMPARE(sent.size(), 4);
    QVERIFY2(sent[1].startsWith("/%E7ay.txt?random="), sent[1].constData());
    QVERIFY2(sent[2].startsWith("/talk.php?room=%E7ay&text="), sent[2].constData());
    QVERIFY2(sent[3].startsWith("/%E7ay.txt?random="), sent[3].constData());
    QCOMPARE(memo()->toPlainText(), QStringLiteral("<Guest8> merhaba\n"));
}

void TestRoomView::refusedSayIsTold_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("told");

    // The empty line and the line of two spaces are both skipped, and nothing after the first line
    // with text is told.
    QTest::newRow("plain text: first non-empty line") << 500 << QByteArray("text/plain; charset=utf-8")
        << QByteArray("\r\n  \r\nThe room cannot be written\r\nsecond line\r\n") << "The room cannot be written";
    // The server's text is cut to 200 characters, so a long reply cannot blow up the message box.
    QTest::newRow("plain text: long line cut") << 404 << QByteArray("text/plain") << QByteArray(300, 'x')
                                               << QString(200, u'x');
    QTest::newRow("a say past the server's limit: its text") << 414 << QByteArray("text/plain; charset=utf-8")
        << QByteArray("The line is too long: a line may hold at most 4000 characters. It was not stored.")
        << "The line is too long: a line may hold at most 4000 characters. It was not stored.";
    // Without a usable line of plain text, the box falls back on the status code and its reason
    // phrase.
    QTest::newRow("empty plain text: the status") << 500 << QByteArray("text/plain") << QByteArray()
        << "The server refused the line (HTTP 500 Internal Server Error).";
    // The content type decides: an HTML body is not quoted, even though it holds readable text.
    QTest::newRow("HTML page: the status") << 404 << QByteArray("text/html")
        << QByteArray("<html><body><h1>Not Found</h1></body></html>")
        << "The server refused the line (HTTP 404 Not Found).";
}

// A refused say looked exactly like one that worked: the line was gone and
// nobody was told.
void TestRoomView::refusedSayIsTold()
{
    QFETCH(int, status);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(QString, told);

    const auto form = joinedLobby(*server);
    Reply refusal = Reply::text(body, status);
    // Replaces the reply's whole header list, so that the row's content type is the only one sent.
    refusal.headers = {{"Content-Type", contentType}};
    server->route("/talk.php", refusal);
    BoxWatcher boxes;
    QTest::keyClicks(sayBox(), QStringLiteral("refused line"));
    QTest::keyClick(sayBox(), Qt::Key_Return);
    QVERIFY(settled());

    QCOMPARE(boxes.seen().size(), 1);
    QCOMPARE(boxes.seen()[0].caption, QStringLiteral("Error"));
    QCOMPARE(boxes.seen()[0].icon, QMessageBox::Critical);
    QCOMPARE(boxes.seen()[0].text, told);
    QCOMPARE(boxes.seen()[0].parent, QStringLiteral("Form1"));
    // The typed line is gone from the box even though the server did not take it, just as after a
    // failed connection.
    QVERIFY(sayBox()->text().isEmpty());
    QCOMPARE(server->requests().size(), 1); // no poll follows
}

// Only the say looks at the status: an error page is still a transcript.
void TestRoomView::errorPageTranscriptIsShown()
{
    const auto form = joinedLobby(*server);
    server->route("/lobby.txt", Reply::text("No such room\r\n", 404));
    BoxWatcher boxes;
    form->Timer1Timer();
    QVERIFY(settled());
    QVERIFY(boxes.seen().isEmpty());
    QCOMPARE(memo()->toPlainText(), QStringLiteral("No such room\n"));
}

namespace {

// Transcripts that carry an ETag (unless told not to) and answer a matching
// If-None-Match with 304.
void serveRevalidatedTranscripts(ScriptedServer &server, const std::shared_ptr<std::atomic<bool>> &withEtag)
{
    // The handler holds its own share of the flag, so the flag lives as long as the handler does,
    // and the test can switch it later. It is atomic so that the two sides may use it from
    // different threads.
    server.setHandler([withEtag](const RecordedRequest &request) {
        // The random number differs between polls, so the path without its query identifies the
        // transcript.
        const QByteArray path = request.target.left(request.target.indexOf('?'));
        if (path == "/rooms.txt")
            return Reply::text("lobby\r\nchess\r\n");
        if (path == "/talk.php")
            return Reply::text("OK");
        // For /lobby.txt the tag is "/lobby.txt-1", and the quotes are part of it. It depends on
        // the path alone, so a room's transcript counts as unchanged for as long as the handler
        // serves it.
        const QByteArray etag = '"' + path + "-1\"";
        if (request.header("If-None-Match") == etag) {
            Reply notModified;
            notModified.status = 304;
            return notModified;
        }
        // The body names its path, so the view shows which room's transcript was loaded.
        Reply transcript = Reply::text("<Guest1> hello in " + path + "\r\n");
        if (*withEtag)
            transcript.headers = {{"ETag", etag}};
        return transcript;
    });
}

} // namespace

void TestRoomView::revalidation_data()
{
    // Names what happens between the first poll and the one under test. The second column is the
    // tag that poll must send; it is empty where the saved file cannot stand in for the reply.
    QTest::addColumn<QString>("change");
    QTest::addColumn<QByteArray>("ifNoneMatch");

    QTest::newRow("same server, room and file") << "" << QByteArray("\"/lobby.txt-1\"");
    QTest::newRow("another room") << "room" << QByteArray();
    QTest::newRow("the same server by another name") << "server" << QByteArray();
    QTest::newRow("the file changed") << "file" << QByteArray();
    QTest::newRow("the last reply had no ETag") << "no etag" << QByteArray();
    QTest::newRow("the last poll failed") << "failure" << QByteArray();
}

void TestRoomView::revalidation()
{
    QFETCH(QString, change);
    QFETCH(QByteArray, ifNoneMatch);

    auto withEtag = std::make_shared<std::atomic<bool>>(change != QLatin1String("no etag"));
    serveRevalidatedTranscripts(*server, withEtag);
    const auto form = joinedLobby(*server);
    QCOMPARE(memo()->toPlainText(), QStringLiteral("<Guest1> hello in /lobby.txt\n"));
    QString expected = memo()->toPlainText();
    // From here on replies carry a tag in every row. In the "no etag" row the coming poll must
    // still send none, because what counts is the reply received before it.
    withEtag->store(true);

    BoxWatcher boxes;
    if (change == QLatin1String("room")) {
        joinRoom(QStringLiteral("chess"));
        expected = QStringLiteral("<Guest1> hello in /chess.txt\n");
    } else if (change == QLatin1String("server")) {
        // The request reaches the same server, but the address text differs from the one the saved
        // transcript came from, so the tag must not be sent.
        control<QLineEdit>("Edit2")->setText(QStringLiteral("localhost:%1").arg(server->port()));
    } else if (change == QLatin1String("file")) {
        // Changes the saved file behind the window's back. The tag no longer describes it, so the
        // poll must fetch the whole body, and the expected text has no trace of the added line.
        // The file closes at the end of this branch, before that poll.
        QFile file(quillo::net::resultPath(quillo::net::kTranscriptFile));
        QVERIFY(file.open(QIODevice::Append));
        file.write("<Guest9> edited\r\n");
    } else if (change == QLatin1String("failure")) {
        // This local name hides the member of the same name inside the branch. It keeps the
        // working address, which goes back after one poll has failed against a dead port.
        const QString server = control<QLineEdit>("Edit2")->text();
        control<QLineEdit>("Edit2")->setText(QStringLiteral("127.0.0.1:%1").arg(unusedPort()));
        form->Timer1Timer();
        QVERIFY(settled());
        control<QLineEdit>("Edit2")->setText(server);
        QCOMPARE(boxes.seen().size(), 1);
    }
    // Drops the requests made so far, so that entry 0 below is the poll under test.
    server->clearRequests();
    form->Timer1Timer();
    QVERIFY(settled());

    QCOMPARE(server->requests().size(), 1);
    // A request without the header compares equal to the empty value of the other rows.
    QCOMPARE(server->requests()[0].header("If-None-Match"), ifNoneMatch);
    QCOMPARE(memo()->toPlainText(), expected);
}

// A 304 goes on as if the same body had come again: the file is loaded, an
// equal text leaves the view alone, and the caret goes to the end.
void TestRoomView::notModifiedIsTheUnchangedText()
{
    serveRevalidatedTranscripts(*server, std::make_shared<std::atomic<bool>>(true));
    const auto form = joinedLobby(*server);
    QTextCursor start = memo()->textCursor();
    start.setPosition(0);
    memo()->setTextCursor(start);
    QSignalSpy changes(memo(), &QPlainTextEdit::textChanged);

    form->Timer1Timer();
    QVERIFY(settled());
    QCOMPARE(changes.size(), 0);
    QCOMPARE(memo()->textCursor().position(), memo()->document()->characterCount() - 1);

    // Joining the same room again shows "Loading..." until the next poll,
    // which must load the file the 304 left in place.
    joinRoom(QStringLiteral("lobby"));
    // The server answers this poll with 304 and no body, so the text replacing "Loading..." can
    // only come from the result file.
    form->Timer1Timer();
    QVERIFY(settled());
    QCOMPARE(memo()->toPlainText(), QStringLiteral("<Guest1> hello in /lobby.txt\n"));
    QVERIFY(sayBox()->isEnabled());
    const QList<RecordedRequest> sent = server->requests();
    // Joining the same room again does not throw the tag away: both polls send it.
    QCOMPARE(sent.size(), 2);
    for (const RecordedRequest &request : sent)
        QCOMPARE(request.header("If-None-Match"), QByteArray("\"/lobby.txt-1\""));
}

void TestRoomView::changeInBackgroundAsksForAttention_data()
{
    QTest::addColumn<bool>("active");
    QTest::addColumn<bool>("changed");
    QTest::addColumn<int>("alerts");

    QTest::newRow("changed while in the background") << false << true << 1;
    QTest::newRow("unchanged while in the background") << false << false << 0;
    QTest::newRow("changed while active") << true << true << 0;
}

void TestRoomView::changeInBackgroundAsksForAttention()
{
    QFETCH(bool, active);
    QFETCH(bool, changed);
    QFETCH(int, alerts);

    const auto form = joinedLobby(*server);
    // Takes the focus away from the main window in the background rows; in the active row it is
    // never shown.
    QWidget other;
    if (active) {
        form->activateWindow();
        QTRY_VERIFY(form->isActiveWindow());
    } else {
        other.show();
        other.activateWindow();
        QTRY_VERIFY(!form->isActiveWindow());
    }
    if (changed)
        server->route("/lobby.txt", Reply::text("<Guest1> hello\r\n<Guest2> psst\r\n"));
    // The spy starts after the windows have changed places, so it counts only what the poll below
    // sends out.
    QSignalSpy attention(form.get(), &TForm1::transcriptChangedInBackground);
    form->Timer1Timer();
    QVERIFY(settled());
    QCOMPARE(attention.size(), alerts);
}

void TestRoomView::shownText_data()
{
    QTest::addColumn<QByteArray>("transcript");
    QTest::addColumn<int>("longestLine");
    QTest::addColumn<QString>("shown");

    QTest::newRow("short lines stay whole") << QByteArray("ab\r\ncd\r\n") << 4 << "ab\r\ncd\r\n";
    // The bound applies to the line without its break: four bytes and CR LF still fit a bound of
    // 4.
    QTest::newRow("a line of exactly the bound stays whole") << QByteArray("abcd\r\nx") << 4 << "abcd\r\nx";
    QTest::newRow("a longer line is cut, its break kept")
        << QByteArray("abcdefgh\r\nxy\r\n") << 4 << "abcd [\u2026 4 bytes not shown]\r\nxy\r\n";
    QTest::newRow("a last line with no break") << QByteArray("ab\r\nabcdefg") << 4
                                               << "ab\r\nabcd [\u2026 3 bytes not shown]";
    QTest::newRow("LF alone ends a line") << QByteArray("abcdef\nx") << 4 << "abcd [\u2026 2 bytes not shown]\nx";
    QTest::newRow("every long line is cut") << QByteArray("aaaaaa\r\nbb\r\ncccccccc\r\n") << 3
        << "aaa [\u2026 3 bytes not shown]\r\nbb\r\nccc [\u2026 5 bytes not shown]\r\n";
    // The text is 7 bytes long and the bound of 3 falls inside the two-byte sequence C3 A7. The
    // cut moves back to 2, which leaves 5 bytes not shown.
    QTest::newRow("a cut never splits a UTF-8 sequence")
        << QByteArray("ab\xC3\xA7" "def") << 3 << "ab [\u2026 5 bytes not shown]";
}

void TestRoomView::shownText()
{
    QFETCH(QByteArray, transcript);
    QFETCH(int, longestLine);
    QFETCH(QString, shown);
    QCOMPARE(quillo::ui::shownText(transcript, longestLine), shown);
}

// The view cuts what it lays out, never the result file, and a poll still
// knows an unchanged transcript by the file's text.
void TestRoomView::longLinesAreCutInTheViewOnly()
{
    const auto form = joinedLobby(*server);
    // "<Guest1> hi" has 11 bytes and stays whole under a bound of 12, while the line of 100 is cut
    // and leaves 88 not shown.
    form->viewBounds.longestLine = 12;
    const QByteArray body = "<Guest1> hi\r\n" + QByteArray(100, 'x') + "\r\n";
    server->route("/lobby.txt", Reply::text(body));
    form->Timer1Timer();
    QVERIFY(settled());
    const QString cut = QStringLiteral("<Guest1> hi\n") + QString(12, u'x') + QStringLiteral(" [\u2026 88 bytes not shown]\n");
    QCOMPARE(memo()->toPlainText(), cut);
    QFile file(quillo::net::resultPath(quillo::net::kTranscriptFile));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), body);

    QSignalSpy changes(memo(), &QPlainTextEdit::textChanged);
    form->Timer1Timer();
    QVERIFY(settled());
    // The cut view differs from the body, so a comparison with the shown text would find a change
    // at every poll and lay it out again.
    QCOMPARE(changes.size(), 0);

    // Adds a long line to a transcript that already has one; 20 bytes less the 12 shown leave 8 in
    // the new mark.
    server->route("/lobby.txt", Reply::text(body + QByteArray(20, 'y') + "\r\n<Guest2> ok\r\n"));
    form->Timer1Timer();
    QVERIFY(settled());
    QCOMPARE(memo()->toPlainText(),
             cut + QString(12, u'y') + QStringLiteral(" [\u2026 8 bytes not shown]\n<Guest2> ok\n"));
}

void TestRoomView::shownFrom_data()
{
    QTest::addColumn<QByteArray>("transcript");
    QTest::addColumn<int>("mostBytes");
    QTest::addColumn<int>("from");

    const QByteArray lines = "aaaa\r\nbbbb\r\ncccc\r\n"; // 6 bytes a line
    QTest::newRow("all of it fits") << lines << 18 << 0;
    QTest::newRow("the lines that fit") << lines << 12 << 6;
    // The last 11 of 18 bytes start at 7, inside the second line, so the view starts at the next
    // line, at 12.
    QTest::newRow("a line cut short is left out") << lines << 11 << 12;
    // The last 3 bytes start at 15, inside the last line, and no line follows it. The view goes
    // back to that line's start at 12 and shows more than the bound.
    QTest::newRow("the last line always shows") << lines << 3 << 12;
    QTest::newRow("a last line with no break") << QByteArray("aaaa\r\nbbbbbbbb") << 6 << 6;
    QTest::newRow("one line alone") << QByteArray(40, 'z') << 10 << 0;
}

void TestRoomView::shownFrom()
{
    QFETCH(QByteArray, transcript);
    QFETCH(int, mostBytes);
    QFETCH(int, from);
    // QCOMPARE wants the same type on both sides, so the int of the data table is widened.
    QCOMPARE(quillo::ui::shownFrom(transcript, mostBytes), qsizetype(from));
}

// 64 MiB of short lines froze the window for 12 s at every change. The view
// shows the latest lines, says how much comes before them, and moves on by
// whole lines as the transcript grows; the file keeps all of it.
void TestRoomView::longTranscriptShowsItsLatestLines()
{
    const auto form = joinedLobby(*server);
    // The body has 50 bytes. The last 30 start exactly at the third line, so the first two lines,
    // 20 bytes, are hidden.
    form->viewBounds.mostBytes = 30;
    QByteArray body;
    for (const char *line : {"<G1> one\r\n", "<G1> two\r\n", "<G1> six\r\n", "<G1> ten\r\n", "<G1> end\r\n"})
        body += line; // 10 bytes a line
    server->route("/lobby.txt", Reply::text(body));
    form->Timer1Timer();
    QVERIFY(settled());
    QCOMPARE(memo()->toPlainText(), QStringLiteral("[\u2026 20 earlier bytes not shown]\n<G1> six\n<G1> ten\n<G1> end\n"));

    // Within a quarter over the bound, new lines are added to what is shown.
    server->route("/lobby.txt", Reply::text(body + "<G2>a\r\n"));
    // The transcript now has 57 bytes, 37 of them from the old start at 20. The bound with a
    // quarter added is 37.5, so the start stays where it is.
    form->Timer1Timer();
    QVERIFY(settled());
    QCOMPARE(memo()->toPlainText(),
             QStringLiteral("[\u2026 20 earlier bytes not shown]\n<G1> six\n<G1> ten\n<G1> end\n<G2>a\n"));

    // Beyond it, the view starts again from a later line.
    server->route("/lobby.txt", Reply::text(body + "<G2>a\r\n<G2>b\r\n"));
    // With 64 bytes, 44 would be shown from the old start, which is over 37.5. The last 30 bytes
    // begin at 34, and the next line starts at 40, so 40 bytes are now hidden.
    form->Timer1Timer();
    QVERIFY(settled());
    QCOMPARE(memo()->toPlainText(), QStringLiteral("[\u2026 40 earlier bytes not shown]\n<G1> end\n<G2>a\n<G2>b\n"));
    // The file grew by the two added lines of 7 bytes, 14 in all, and has lost nothing at its
    // front.
    QCOMPARE(QFileInfo(quillo::net::resultPath(quillo::net::kTranscriptFile)).size(), body.size() + 14);
    QCOMPARE(memo()->textCursor().position(), memo()->document()->characterCount() - 1);
}

namespace {

// The most this process has had resident since it started, in bytes.
qint64 peakResident()
{
    // Reads the VmHWM line, whose figure is in units of 1024 bytes. The value is a high-water mark
    // that does not fall when memory is freed. It returns 0 where /proc is missing or has no such
    // line, which the caller takes as not measured.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').constFirst().toLongLong() * 1024;
    return 0;
}

} // namespace

// A 60 MB reply of one line kept the window laying it out for good and took
// 2.6 GB. Now it is shown at once, cut, and costs a few copies of the reply.
void TestRoomView::lineOf64MiBIsShownCut()
{
    const qsizetype size = qsizetype(64) << 20;
    const auto form = joinedLobby(*server);
    // Taken before the long line is built, so the growth includes the server's copy. The limit at
    // the end is six times 64 MiB, or 384 MiB.
    const qint64 residentBefore = peakResident();
    {
        // The block ends the test's own hold on the line before the poll, so that it does not add
        // to the memory measured.
        QByteArray line(size, 'z');
        server->route("/lobby.txt", Reply::text(line));
    }
    BoxWatcher boxes;
    form->Timer1Timer();
    QVERIFY(settled());
    QVERIFY(boxes.seen().isEmpty());

    const QString shown = memo()->toPlainText();
    const qsizetype longest = quillo::ui::ViewBounds().longestLine;
    const QString mark = QStringLiteral(" [\u2026 %1 bytes not shown]").arg(size - longest);
    // The reply has no line break, so the view holds the first bytes of the line and the mark,
    // with nothing after them.
    QCOMPARE(shown.size(), longest + mark.size());
    QVERIFY(shown.endsWith(QStringLiteral("zzz") + mark));
    QCOMPARE(QFileInfo(quillo::net::resultPath(quillo::net::kTranscriptFile)).size(), size);
    // The reply is held by the server, read back once and kept for the next
    // poll's comparison; laying out the whole line took 40 of them.
    if (residentBefore > 0)
        QVERIFY2(peakResident() - residentBefore < 6 * size,
                 qPrintable(QStringLiteral("peak resident grew by %1 MiB").arg((peakResident() - residentBefore) >> 20)));
}

// The class is declared in a .cpp file, so the moc output has to be included after it for its
// slots to be found and run.
QTEST_MAIN(TestRoomView)
#include "test_roomview.moc"
