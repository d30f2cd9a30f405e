// A request to a slow server: the window goes on painting, while the user's
// input and the poll timer wait for the request to end.
#include "chat.h"
#include "scriptedserver.h"
#include "uitest.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <memory>

using namespace quillo::test;
using namespace std::chrono_literals;

namespace {

// How long the slow server takes to answer: long enough that a frozen
// window would be plain, short enough for a quick test.
std::chrono::milliseconds slowReply()
{
    bool given = false;
    const int ms = qEnvironmentVariableIntValue("QUILLO_TEST_SLOW_REPLY_MS", &given);
    return given && ms > 0 ? std::chrono::milliseconds(ms) : 1500ms;
}

QLineEdit *sayBox()
{
    return control<QLineEdit>("Edit1");
}

QTimer *pollTimer()
{
    return mainWindow()->findChild<QTimer *>(QStringLiteral("Timer1"));
}

std::unique_ptr<TForm1> joinedLobby(ScriptedServer &server)
{
    auto form = connectedToLobby(server.address());
    server.clearRequests();
    return form;
}

QList<QByteArray> paths(const ScriptedServer &server)
{
    QList<QByteArray> sent;
    for (const RecordedRequest &request : server.requests())
        sent.append(request.target.left(request.target.indexOf('?')));
    return sent;
}

// Counts the paint events of a widget and of everything in it.
class PaintWatch : public QObject
{
public:
    explicit PaintWatch(QWidget *window)
    {
        window->installEventFilter(this);
        for (QWidget *child : window->findChildren<QWidget *>())
            child->installEventFilter(this);
    }
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        paints += event->type() == QEvent::Paint;
        return false;
    }
};

} // namespace

class TestBusyWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QApplication::setApplicationName(QStringLiteral("Quillo")); }
    void init();

    void windowPaintsWhileHandlerWaits();
    void enterTypedDuringWaitIsHandledAfterIt();
    void tickDuringWaitRunsOnceAfterIt();
    void closingDuringTransferEndsAtOnce();

private:
    std::unique_ptr<ScriptedServer> server;
};

void TestBusyWindow::init()
{
    server = std::make_unique<ScriptedServer>();
    server->route("/rooms.txt", Reply::text("lobby\r\n"));
    server->route("/lobby.txt", Reply::text("<Guest1> hello\r\n"));
    server->route("/talk.php", Reply::text("OK"));
}

// The whole transfer ran on the window's thread: a window covered and
// uncovered again stayed blank until the server answered.
void TestBusyWindow::windowPaintsWhileHandlerWaits()
{
    const auto form = joinedLobby(*server);
    server->route("/rooms.txt", Reply::delayed("lobby\r\n", slowReply()));
    PaintWatch watch(form.get());
    QElapsedTimer sinceUncovered;
    qint64 paintedAfter = -1;
    bool waiting = false;
    QTimer::singleShot(200ms, form.get(), [&] {
        waiting = form->session()->busy();
        watch.paints = 0;
        sinceUncovered.start();
        form->update();
        form->Memo1->viewport()->update();
    });
    QTimer check;
    connect(&check, &QTimer::timeout, form.get(), [&] {
        if (paintedAfter < 0 && sinceUncovered.isValid() && watch.paints > 0)
            paintedAfter = sinceUncovered.elapsed();
    });
    check.start(1);

    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QVERIFY(settled());
    QVERIFY(waiting);
    QVERIFY2(paintedAfter >= 0, "the window did not paint while Connect waited");
    qInfo("painted %lld ms after the update, %lld ms before the reply", paintedAfter,
          qint64(slowReply().count()) - 200 - paintedAfter);
}

void TestBusyWindow::enterTypedDuringWaitIsHandledAfterIt()
{
    const auto form = joinedLobby(*server);
    control<QLineEdit>("Edit3")->setText(QStringLiteral("Guest5"));
    server->route("/rooms.txt", Reply::delayed("lobby\r\n", slowReply()));
    int sentWhileWaiting = -1;
    QTimer::singleShot(200ms, form.get(), [&] {
        QTest::keyClicks(sayBox(), QStringLiteral("hi"));
        QTest::keyClick(sayBox(), Qt::Key_Return);
        QTest::qWait(100);
        sentWhileWaiting = int(server->requests().size());
    });

    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QTRY_COMPARE(sentWhileWaiting, 1);
    QCOMPARE(paths(*server), QList<QByteArray>{"/rooms.txt"});
    // The keys have not reached the box yet.
    QVERIFY(sayBox()->text().isEmpty());

    QTRY_COMPARE(paths(*server), (QList<QByteArray>{"/rooms.txt", "/talk.php", "/lobby.txt"}));
    QCOMPARE(server->requests()[1].target, QByteArray("/talk.php?room=lobby&text=%3CGuest%35%3E+hi"));
    QVERIFY(sayBox()->text().isEmpty());
}

// Ticks that come while a handler waits are one pending tick: one poll
// after the handler, none during it.
void TestBusyWindow::tickDuringWaitRunsOnceAfterIt()
{
    const auto form = joinedLobby(*server);
    server->route("/rooms.txt", Reply::delayed("lobby\r\n", slowReply()));
    pollTimer()->start(20);
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QTest::qWait(200);
    QCOMPARE(paths(*server), QList<QByteArray>{"/rooms.txt"});

    QTRY_COMPARE(paths(*server), (QList<QByteArray>{"/rooms.txt", "/lobby.txt"}));
    QTest::qWait(200);
    QCOMPARE(server->requests().size(), 2);
    QCOMPARE(pollTimer()->interval(), 10'000);
}

// A silent server held the closing program for the speed bound, 15 s.
void TestBusyWindow::closingDuringTransferEndsAtOnce()
{
    auto form = showMainWindow(server->address());
    server->route("/rooms.txt", Reply::silent());
    QPointer<TForm1> window = form.release();
    BoxWatcher boxes;
    QElapsedTimer sinceClose;
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QTRY_COMPARE(server->requests().size(), 1);
    sinceClose.start();
    window->close();
    QTRY_VERIFY(window.isNull());
    const qint64 took = sinceClose.elapsed();

    QVERIFY2(took < 5'000, qPrintable(QStringLiteral("Connect ended %1 ms after the close").arg(took)));
    QTest::qWait(50);
    QVERIFY(boxes.seen().isEmpty());
}

QTEST_MAIN(TestBusyWindow)
#include "test_busywindow.moc"
