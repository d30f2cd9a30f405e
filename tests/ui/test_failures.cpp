/*
 * Drives the chat window through QtTest against failing replies and checks both what the user is
 * told and what is left untouched. toldAsFailures first joins a room with good replies, then swaps
 * in one bad reply or a real nginx or tinyproxy, triggers a single request and compares the error
 * box, the widgets and the result files with their earlier state. boundNamedInReport skips the
 * window's own buttons and calls the fetch directly, so that it can pass its own limits. The
 * server and the window are members shared by the tests and are torn down in cleanup, which must
 * run between data rows because the proxy setting is process-wide.
 */
#include "chat.h"
#include "localpeers.h"
#include "newroom.h"
#include "reports.h"
#include "scriptedserver.h"
#include "uitest.h"

#include "net/resultfiles.h"
#include "net/transfer.h"

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

using namespace quillo;
using namespace quillo::test;
using namespace std::chrono_literals;

namespace {

// Builds the text expected in the error box: two fixed lines, each ended by a newline, then the
// reason. boundNamedInReport relies on there being exactly two newlines here.
QString report(const QString &reason)
{
    return QStringLiteral("Cannot connect to the server!\nProbably you are not connected to internet or "
                          "the server is down.\n")
        + reason;
}

// An absent or unreadable file gives "<missing>" instead of an empty array, so a file that
// vanishes or is created empty between two readings compares as changed.
QByteArray fileBytes(const char *name)
{
    QFile file(net::resultPath(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// toPlainText() separates lines with "\n", so a body sent as "<Guest1> hello\r\n" is expected here
// as "<Guest1> hello\n".
QString shownTranscript()
{
    return control<QPlainTextEdit>("Memo1")->toPlainText();
}

// The page says only "Error" and never its status, so an expected text such as "HTTP 502 Bad
// Gateway" cannot have been lifted from the body.
const QByteArray kHtmlPage = "<html>\r\n<head><title>Error</title></head>\r\n<body>\r\n<h1>Error</h1>\r\n"
                             "</body>\r\n</html>\r\n";

Reply htmlPage(int status)
{
    return Reply::text(kHtmlPage, status).withHeader("Content-Type", "text/html");
}

} // namespace

// Replies that are failures and must be told as failures, never shown as
// rooms, as a transcript or as a server's answer.
class TestFailures : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QApplication::setApplicationName(QStringLiteral("Quillo")); }
    void cleanup();

    void toldAsFailures_data();
    void toldAsFailures();
    void notFoundTranscriptStillShown();
    void boundNamedInReport_data();
    void boundNamedInReport();

private:
    void connectAndJoin();

    // Declared before the form, so that even default destruction, which runs in reverse order,
    // takes the window down while the server still exists.
    std::unique_ptr<ScriptedServer> server;
    std::unique_ptr<TForm1> form;
};

// QtTest calls this after each test function and each data row, failed ones included. The window
// goes first, so it never outlives the server it talks to. http_proxy is removed because a
// tinyproxy row sets it for the whole process, and later rows would otherwise go through a proxy
// that has gone.
void TestFailures::cleanup()
{
    form.reset();
    server.reset();
    qunsetenv("http_proxy");
}

// Connected, joined to "lobby", its transcript shown and saved.
void TestFailures::connectAndJoin()
{
    server = std::make_unique<ScriptedServer>();
    server->route("/rooms.txt", Reply::text("lobby\r\n"));
    server->route("/lobby.txt", Reply::text("<Guest1> hello\r\n"));
    server->route("/newroom.php", Reply::text("Room created\r\n"));
    form = showMainWindow(server->address());
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QVERIFY(settled());
    QCOMPARE(roomList(), QStringList{"lobby"});
    QTest::mouseClick(control("BitBtn2"), Qt::LeftButton);
    QTRY_VERIFY(control("Edit1")->isEnabled());
    QCOMPARE(shownTranscript(), QStringLiteral("<Guest1> hello\n"));
    // Forgets the requests made while joining. The check that a refused creation fetches no list
    // would otherwise find the /rooms.txt request sent by the connect click above.
    server->clearRequests();
}

void TestFailures::toldAsFailures_data()
{
    QTest::addColumn<QString>("peer");    // who answers: the scripted server, nginx or tinyproxy
    QTest::addColumn<QString>("request"); // "list", "transcript" or "create"
    QTest::addColumn<Reply>("reply");     // the scripted server's reply
    QTest::addColumn<QString>("text");    // the box's whole text

    const QString badGateway = report("The server answered with an error: HTTP 502 Bad Gateway.");
    const QString unasked = report("The server answered \"not modified\" (HTTP 304) to a request that "
                                   "asked for no comparison.");
    // Regressions: each of these replaced the list or the transcript with an
    // error page, or blanked it, without a word.
    QTest::newRow("502 page for the room list") << "scripted" << "list" << htmlPage(502) << badGateway;
    QTest::newRow("502 page for a transcript") << "scripted" << "transcript" << htmlPage(502) << badGateway;
    // Regression: any page under 500 (a proxy asking for its own login, a
    // refusal) filled the room list with its HTML.
    QTest::newRow("407 page of a proxy for the room list")
        << "scripted" << "list" << htmlPage(407)
        << report("The server answered with an error: HTTP 407 Proxy Authentication Required.");
    QTest::newRow("401 page without a Basic challenge for the room list")
        << "scripted" << "list" << htmlPage(401).withHeader("WWW-Authenticate", "Negotiate")
        << report("The server answered with an error: HTTP 401 Unauthorized.");
    QTest::newRow("403 page for the room list")
        << "scripted" << "list" << htmlPage(403) << report("The server answered with an error: HTTP 403 Forbidden.");
    QTest::newRow("403 page for a transcript")
        << "scripted" << "transcript" << htmlPage(403) << report("The server answered with an error: HTTP 403 Forbidden.");
    // The empty Reply() only fills the column: toldAsFailures reads it for "scripted" rows alone,
    // since here the real peer answers.
    QTest::newRow("nginx with its upstream stopped, transcript") << "nginx" << "transcript" << Reply() << badGateway;
    // The expected words after the status are tinyproxy's own, not the standard "Internal Server
    // Error" for 500, so the row also checks that the peer's wording reaches the user.
    QTest::newRow("tinyproxy with nothing behind, room list")
        << "tinyproxy" << "list" << Reply() << report("The server answered with an error: HTTP 500 Unable to connect.");
    QTest::newRow("unasked 304 for the room list") << "scripted" << "list" << Reply::notModified("\"v1\"") << unasked;
    QTest::newRow("unasked 304 for a transcript")
        << "scripted" << "transcript" << Reply::notModified("\"v1\"") << unasked;
    // Regression: the refusal's HTML page was shown in the reply box.
    QTest::newRow("429 page for a room creation")
        << "scripted" << "create" << htmlPage(429)
        << QStringLiteral("The server refused to create the room (HTTP 429 Too Many Requests).");
    // The body has two lines, but only the first, without its line ending, is expected in the box.
    // The HTML row above expects the status instead of any of its body.
    QTest::newRow("plain-text refusal of a room creation")
        << "scripted" << "create" << Reply::text("Wrong pass.\r\nAsk the admin.\r\n", 403)
        << QStringLiteral("Wrong pass.");
}

void TestFailures::toldAsFailures()
{
    QFETCH(QString, peer);
    QFETCH(QString, request);
    QFETCH(Reply, reply);
    QFETCH(QString, text);
    connectAndJoin();
    // Both files are read after the successful join and before the bad reply, as the state that
    // the failure must leave intact.
    const QByteArray listFile = fileBytes(net::kRoomListFile);
    const QByteArray transcriptFile = fileBytes(net::kTranscriptFile);

    // Declared at function scope so that the nginx or tinyproxy object lives until the last check,
    // not just to the end of its branch.
    std::unique_ptr<LocalPeer> local;
    if (peer == QLatin1String("nginx")) {
        local = LocalPeer::nginxWithDeadUpstream();
        QVERIFY2(local->error().isEmpty(), qPrintable(local->error()));
        control<QLineEdit>("Edit2")->setText(QStringLiteral("127.0.0.1:%1").arg(local->port()));
    } else if (peer == QLatin1String("tinyproxy")) {
        local = LocalPeer::tinyproxy();
        QVERIFY2(local->error().isEmpty(), qPrintable(local->error()));
        // The client takes the system's proxy settings, as a browser does.
        qputenv("http_proxy", QStringLiteral("http://127.0.0.1:%1").arg(local->port()).toLatin1());
        qunsetenv("no_proxy");
        qunsetenv("NO_PROXY");
        // The proxy is reached, but the address it is asked for has no listener, so the failure
        // comes as an HTTP reply from the proxy and not as a refused connection.
        control<QLineEdit>("Edit2")->setText(QStringLiteral("127.0.0.1:%1").arg(unusedPort()));
    } else {
        // Takes the place of the good reply that connectAndJoin set for the same path; the other
        // two paths keep answering normally.
        server->route(request == QLatin1String("list") ? "/rooms.txt"
                          : request == QLatin1String("transcript") ? "/lobby.txt" : "/newroom.php",
                      reply);
    }

    // Created after the join and before the request, so that the count of one below covers this
    // request alone.
    BoxWatcher boxes;
    if (request == QLatin1String("list")) {
        QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
        QVERIFY(settled());
    } else if (request == QLatin1String("transcript")) {
        // Calls the timer's handler directly, so the poll starts now instead of at the next tick.
        form->Timer1Timer();
        QVERIFY(settled());
    } else {
        // The handler must be in place before the click that opens the dialog, because it is what
        // fills in the name and presses the button.
        onNextModal<TForm2>([](TForm2 *dialog) {
            QTest::keyClicks(control("Edit1", dialog), QStringLiteral("Poetry"));
            QTest::mouseClick(control("BitBtn1", dialog), Qt::LeftButton);
        });
        QTest::mouseClick(control("BitBtn3"), Qt::LeftButton);
        // Waits for the dialog to appear before waiting for it to go. Form2 is also null before it
        // opens, so the second wait alone could pass at once.
        QTRY_VERIFY(mainWindow()->Form2 && mainWindow()->Form2->isVisible());
        QTRY_VERIFY(!mainWindow()->Form2);
        QVERIFY(settled());
    }

    QCOMPARE(boxes.seen().size(), 1);
    QCOMPARE(boxes.seen()[0].caption, QStringLiteral("Error"));
    QCOMPARE(boxes.seen()[0].icon, QMessageBox::Critical);
    QCOMPARE(boxes.seen()[0].text, text);
    // What was shown stays, and so does what the result files held.
    QCOMPARE(roomList(), QStringList{"lobby"});
    QCOMPARE(shownTranscript(), QStringLiteral("<Guest1> hello\n"));
    QCOMPARE(fileBytes(net::kRoomListFile), listFile);
    QCOMPARE(fileBytes(net::kTranscriptFile), transcriptFile);
    // A refused creation changes no list, so none is fetched.
    if (request == QLatin1String("create")) {
        for (const RecordedRequest &sent : server->requests())
            QVERIFY(!sent.target.startsWith("/rooms.txt"));
    }
}

// A missing room's page is still shown: a 404 is a reply like any other.
void TestFailures::notFoundTranscriptStillShown()
{
    connectAndJoin();
    server->route("/lobby.txt", Reply::text("No such room\r\n", 404));
    BoxWatcher boxes;
    form->Timer1Timer();
    QVERIFY(settled());
    QVERIFY(boxes.seen().isEmpty());
    QCOMPARE(shownTranscript(), QStringLiteral("No such room\n"));
}

// Every bound a peer can cross is named in the report, with its figure.
// Small bounds stand in for the window's own.
void TestFailures::boundNamedInReport_data()
{
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<net::TransferLimits>("limits");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("nobodyListens");

    // The shared base for the rows: low size and redirect bounds with a generous 30 s total, so
    // that the bound under test is crossed first. The figures return in the expected texts, 1024
    // bytes as "1 KiB" and 8 * 1024 as "8 KiB".
    net::TransferLimits small;
    small.total = 30s;
    small.maxBody = 1024;
    small.maxHeaders = 8 * 1024;
    small.maxRedirects = 2;
    QTest::newRow("body") << Reply::text(QByteArray(4096, 'x')) << small
                          << "The reply is larger than the 1 KiB allowed." << false;
    QTest::newRow("headers") << Reply::hugeHeaders(64 * 1024) << small
                             << "The reply's headers are larger than the 8 KiB allowed." << false;
    // /rooms.txt redirects to itself, so following it never ends by itself and the limit of 2 must
    // stop it.
    QTest::newRow("redirects") << Reply::redirect("/rooms.txt") << small
                               << "The server redirected the request more than 2 times." << false;
    net::TransferLimits slow = small;
    // A silent server sends 0 bytes a second, under the 100 required, so the 1 s window runs out
    // long before the 30 s total.
    slow.minimumSpeed = 100;
    slow.speedWindow = 1s;
    QTest::newRow("speed") << Reply::silent() << slow
                           << "The reply came too slowly: less than 100 bytes a second for 1 second." << false;
    net::TransferLimits brief = small;
    brief.total = 1s;
    QTest::newRow("total time") << Reply::silent() << brief
                                << "The reply took longer than the 1 second allowed for a whole transfer." << false;
    // The expected reason stops before the port number, which differs from run to run; the test
    // compares only the beginning of the text.
    QTest::newRow("connection refused: the system's own words")
        << Reply() << small << "Failed to connect to 127.0.0.1 port" << true;
}

void TestFailures::boundNamedInReport()
{
    QFETCH(Reply, reply);
    QFETCH(net::TransferLimits, limits);
    QFETCH(QString, reason);
    QFETCH(bool, nobodyListens);
    server = std::make_unique<ScriptedServer>();
    server->route("/rooms.txt", reply);
    form = showMainWindow(server->address());
    // With nobodyListens the scripted server still runs but is bypassed: the URL names a port
    // without a listener, and the row's reply is never sent.
    const QByteArray host = nobodyListens ? "127.0.0.1:" + QByteArray::number(unusedPort()) : server->address();
    const QByteArray url = "http://" + host + "/rooms.txt";

    net::FetchOptions options;
    options.limits = limits;
    BoxWatcher boxes;
    // The fetch runs inside guardedStage, which is expected to turn its failure into one box and a
    // false result instead of letting it escape into the test.
    const bool ran = ui::guardedStage(form.get(), [&] {
        net::fetchToFile(url, net::resultPath(net::kRoomListFile), options);
    });

    QVERIFY(!ran);
    QCOMPARE(boxes.seen().size(), 1);
    const QString text = boxes.seen()[0].text;
    QVERIFY2(text.startsWith(report(reason)), qPrintable(text));
    // Both newlines belong to the fixed opening, so the reason, including the system's own words,
    // must stay on one line.
    QCOMPARE(text.count(QLatin1Char('\n')), 2);
}

QTEST_MAIN(TestFailures)
#include "test_failures.moc"
