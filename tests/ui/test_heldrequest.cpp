// The held transcript request: kept open only against a server that says it
// holds requests, its news shown the way a poll's are, ended when the room or
// the server changes.
#include "chat.h"
#include "scriptedserver.h"
#include "uitest.h"

#include "net/resultfiles.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <memory>
#include <mutex>

using namespace quillo::test;
using namespace std::chrono_literals;

namespace {

QPlainTextEdit *memo()
{
    return control<QPlainTextEdit>("Memo1");
}

QLineEdit *sayBox()
{
    return control<QLineEdit>("Edit1");
}

std::unique_ptr<TForm1> joinedLobby(ScriptedServer &server)
{
    return connectedToLobby(server.address());
}

QByteArray resultFile()
{
    QFile file(quillo::net::resultPath(quillo::net::kTranscriptFile));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A chat server's transcripts, tagged by version; when `holds`, its replies
// say "Quillo-Hold: 30" and it keeps a request with the current tag and
// "Prefer: wait" until the test answers it. How held requests are answered
// otherwise can be chosen.
struct Room {
    enum class Held { Kept, Dropped, NotModifiedAtOnce };

    std::mutex mutex;
    bool holds = true;
    Held held = Held::Kept;
    int version = 1;
    QByteArray text = "<Guest1> hello\r\n";
    QList<qint64> heldAt; // ms on `clock` at which each held request came
    QElapsedTimer clock;

    QByteArray tag() const { return "\"v" + QByteArray::number(version) + '"'; }

    Reply withHeaders(Reply reply) const
    {
        reply = reply.withHeader("ETag", tag());
        return holds ? reply.withHeader("Quillo-Hold", "30") : reply;
    }

    // The reply the server sends when the transcript changes.
    Reply changed(const QByteArray &line)
    {
        std::lock_guard lock(mutex);
        ++version;
        text += line;
        return withHeaders(Reply::text(text)).withHeader("Preference-Applied", "wait=30");
    }

    void serve(ScriptedServer &server)
    {
        clock.start();
        server.setHandler([this](const RecordedRequest &request) {
            std::lock_guard lock(mutex);
            const QByteArray path = request.target.left(request.target.indexOf('?'));
            if (path == "/rooms.txt")
                return Reply::text("lobby\r\nchess\r\n");
            if (path == "/talk.php")
                return Reply::text("OK");
            if (path != "/lobby.txt")
                return withHeaders(Reply::text("<Guest2> e4\r\n"));
            const bool current = request.header("If-None-Match") == tag();
            if (!request.header("Prefer").isEmpty()) {
                heldAt.append(clock.elapsed());
                if (held == Held::Dropped)
                    return Reply::closedAtOnce();
                if (held == Held::NotModifiedAtOnce && current)
                    return withHeaders(Reply::notModified(tag()));
                if (holds && current)
                    return Reply::held();
            }
            return current ? withHeaders(Reply::notModified(tag())) : withHeaders(Reply::text(text));
        });
    }
};

bool isRulesRequest(const QByteArray &target)
{
    static const QRegularExpression forms(QStringLiteral(
        "^/(rooms\\.txt\\?random=[0-9]+|lobby\\.txt\\?random=[0-9]+|talk\\.php\\?room=lobby&text=.*)$"));
    return forms.match(QString::fromLatin1(target)).hasMatch();
}

} // namespace

class TestHeldRequest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QApplication::setApplicationName(QStringLiteral("Quillo")); }
    void init();

    void changeComesThroughResultFileThenView();
    void serverThatDoesNotHoldGetsOnlyPolls();
    void heldRequestEnds_data();
    void heldRequestEnds();
    void heldRequestsNotHeldBackOff_data();
    void heldRequestsNotHeldBackOff();
    void changeDuringPollIsNotWrittenTwice();

private:
    std::unique_ptr<ScriptedServer> server;
    std::unique_ptr<Room> room;
};

void TestHeldRequest::init()
{
    server = std::make_unique<ScriptedServer>();
    room = std::make_unique<Room>();
    room->serve(*server);
}

void TestHeldRequest::changeComesThroughResultFileThenView()
{
    const auto form = joinedLobby(*server);
    QTRY_COMPARE(server->openHeld(), 1);
    const RecordedRequest asked = server->requests().constLast();
    QCOMPARE(asked.header("Prefer"), QByteArray("wait=30"));
    QCOMPARE(asked.header("If-None-Match"), QByteArray("\"v1\""));
    QVERIFY(asked.target.startsWith("/lobby.txt?random="));

    QByteArray fileWhenShown;
    connect(memo(), &QPlainTextEdit::textChanged, this, [&] { fileWhenShown = resultFile(); });
    QTextCursor start = memo()->textCursor();
    start.setPosition(0);
    memo()->setTextCursor(start);
    auto *timer = form->findChild<QTimer *>(QStringLiteral("Timer1"));
    const int tickBefore = timer->remainingTime();
    server->clearRequests();
    QCOMPARE(server->answerHeld(room->changed("<Guest2> hi\r\n")), 1);

    QTRY_COMPARE(memo()->toPlainText(), QStringLiteral("<Guest1> hello\n<Guest2> hi\n"));
    disconnect(memo(), nullptr, this, nullptr);
    QCOMPARE(fileWhenShown, QByteArray("<Guest1> hello\r\n<Guest2> hi\r\n"));
    QCOMPARE(memo()->textCursor().position(), memo()->document()->characterCount() - 1);
    QVERIFY(timer->remainingTime() <= tickBefore);
    // The next one asks with the new tag, and the next poll revalidates it.
    QTRY_COMPARE(server->openHeld(), 1);
    QCOMPARE(server->requests().constLast().header("If-None-Match"), QByteArray("\"v2\""));
    form->Timer1Timer();
    QVERIFY(settled());
    QCOMPARE(server->requests().constLast().header("If-None-Match"), QByteArray("\"v2\""));
    QVERIFY(server->requests().constLast().header("Prefer").isEmpty());
}

// Against a static server or an older one, the client sends what it always
// sent: the room list, the polls and the says, nothing more.
void TestHeldRequest::serverThatDoesNotHoldGetsOnlyPolls()
{
    room->holds = false;
    const auto form = joinedLobby(*server);
    QTest::keyClicks(sayBox(), QStringLiteral("hi"));
    QTest::keyClick(sayBox(), Qt::Key_Return);
    QVERIFY(settled());
    form->Timer1Timer();
    QVERIFY(settled());
    QTest::qWait(300);

    QVERIFY(!form->session()->holdsRequest());
    const QList<RecordedRequest> sent = server->requests();
    QCOMPARE(sent.size(), 5); // rooms, first poll, say, its poll, the poll above
    for (const RecordedRequest &request : sent) {
        QVERIFY2(isRulesRequest(request.target), request.target.constData());
        QVERIFY(request.header("Prefer").isEmpty());
    }
}

void TestHeldRequest::heldRequestEnds_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("another room") << "room";
    QTest::newRow("another server") << "server";
    QTest::newRow("window closed") << "close";
}

void TestHeldRequest::heldRequestEnds()
{
    QFETCH(QString, how);
    auto form = joinedLobby(*server);
    QTRY_COMPARE(server->openHeld(), 1);
    QPointer<TForm1> window = form.get();
    if (how == QLatin1String("room")) {
        joinRoom(QStringLiteral("chess"));
    } else if (how == QLatin1String("server")) {
        control<QLineEdit>("Edit2")->setText(QStringLiteral("localhost:%1").arg(server->port()));
        QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
        QVERIFY(settled());
    } else {
        form.release()->close();
    }
    if (window)
        QVERIFY(!window->session()->holdsRequest());
    QTRY_COMPARE(server->openHeld(), 0);
}

void TestHeldRequest::heldRequestsNotHeldBackOff_data()
{
    QTest::addColumn<int>("held");
    QTest::newRow("cut at once") << int(Room::Held::Dropped);
    QTest::newRow("answered at once, not held") << int(Room::Held::NotModifiedAtOnce);
}

// A server that cuts held requests, or does not hold them after all, must
// not be asked again at once, over and over; polls go on meanwhile.
void TestHeldRequest::heldRequestsNotHeldBackOff()
{
    QFETCH(int, held);
    room->held = Room::Held(held);
    auto form = showMainWindow(server->address());
    form->session()->held().firstRetryPause = 100ms;
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QVERIFY(settled());
    joinRoom(QStringLiteral("lobby"));
    QTRY_VERIFY(sayBox()->isEnabled());

    QTRY_VERIFY_WITH_TIMEOUT(room->heldAt.size() >= 4, 10'000);
    const QList<qint64> at = [this] {
        std::lock_guard lock(room->mutex);
        return room->heldAt;
    }();
    // A timer may fire a little early, never much.
    for (qsizetype i = 0; i < 3; ++i)
        QVERIFY2(at[i + 1] - at[i] >= (100 << i) * 9 / 10,
                 qPrintable(QStringLiteral("held request %1 came %2 ms after the one before")
                                .arg(i + 1).arg(at[i + 1] - at[i])));
    server->clearRequests();
    form->Timer1Timer();
    QVERIFY(settled());
    QVERIFY(!server->requests().isEmpty());
    QVERIFY(server->requests().constFirst().header("Prefer").isEmpty());
}

// A held reply that ends while a poll fetches into the result file waits for
// the poll; the poll brought the same change, so it is shown once.
void TestHeldRequest::changeDuringPollIsNotWrittenTwice()
{
    const auto form = joinedLobby(*server);
    QTRY_COMPARE(server->openHeld(), 1);
    const Reply change = room->changed("<Guest2> hi\r\n");
    Reply slowPoll = change;
    slowPoll.delay = 500ms;
    server->setHandler([slowPoll](const RecordedRequest &) { return slowPoll; });
    int shown = 0;
    connect(memo(), &QPlainTextEdit::textChanged, this, [&] { ++shown; });
    QTimer::singleShot(150ms, this, [&] { server->answerHeld(change); });

    form->Timer1Timer();
    QVERIFY(settled());
    QTest::qWait(300);
    disconnect(memo(), nullptr, this, nullptr);
    QCOMPARE(shown, 1);
    QCOMPARE(memo()->toPlainText(), QStringLiteral("<Guest1> hello\n<Guest2> hi\n"));
    QCOMPARE(resultFile(), QByteArray("<Guest1> hello\r\n<Guest2> hi\r\n"));
}

QTEST_MAIN(TestHeldRequest)
#include "test_heldrequest.moc"
