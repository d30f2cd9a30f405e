// Desktop notifications of the lines that name the user, sent to a real
// session bus (the test runs under dbus-run-session) where a small listener
// owns org.freedesktop.Notifications and reports each call it gets.
#include "comfortstest.h"

#include "comforts.h"
#include "finddialog.h"
#include "notifier.h"

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QIcon>
#include <QPixmap>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

using namespace quillo::test;

namespace {

// Far below the 25 s a blocking D-Bus call waits for an answer by default,
// far above what a poll on loopback takes.
constexpr qint64 kNoWaitMs = 10'000;

// The listener program, started on the test's session bus.
class Listener
{
public:
    explicit Listener(const QStringList &arguments = {})
    {
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] { take(); });
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(NOTIFICATION_LISTENER), arguments);
        if (!QTest::qWaitFor([this] { return ready; }, 10'000))
            qWarning("the notification listener did not start");
    }
    ~Listener()
    {
        process.kill();
        process.waitForFinished();
    }

    // Notify calls so far, oldest first.
    QList<QJsonObject> notified;

    void click(int id) { process.write(QByteArrayLiteral("click ") + QByteArray::number(id) + '\n'); }

private:
    void take()
    {
        while (process.canReadLine()) {
            const QByteArray line = process.readLine().trimmed();
            if (line == "ready") {
                ready = true;
                continue;
            }
            const QJsonObject call = QJsonDocument::fromJson(line).object();
            if (call.value(QLatin1String("call")).toString() == QLatin1String("Notify"))
                notified.append(call);
        }
    }

    QProcess process;
    bool ready = false;
};

// Another program's window takes the keyboard: nobody looks at ours.
class Elsewhere
{
public:
    Elsewhere()
    {
        window.setWindowTitle(QStringLiteral("elsewhere"));
        window.resize(100, 100);
    }
    void lookAway()
    {
        window.show();
        window.activateWindow();
        if (!QTest::qWaitForWindowActive(&window))
            qWarning("the other window did not become active");
    }

private:
    QWidget window;
};

void lookAt(QWidget *form)
{
    form->activateWindow();
    if (!QTest::qWaitForWindowActive(form))
        qWarning("the main window did not become active");
}

QString field(const QJsonObject &call, const char *name)
{
    return call.value(QLatin1String(name)).toString();
}

} // namespace

class TestNotifications : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup() { QSettings().clear(); }

    void onePerPollWhileAway();
    void noneWhileLookedAt();
    void notifySetting_data();
    void notifySetting();
    void clickRaisesTheWindow();
    void noServiceNothingWaits();
    void hungServiceNothingWaits();
    void noBusNothingWaits();

private:
    // The next poll brings these lines after what the room showed.
    void pollBringing(TForm1 *form, const QByteArray &lines);

    QTemporaryDir settingsFolder;
    std::unique_ptr<ScriptedServer> server;
    QByteArray transcript;
    Elsewhere elsewhere;
};

void TestNotifications::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        QSKIP("no session bus: run under dbus-run-session");
    QApplication::setApplicationName(QStringLiteral("Quillo"));
    QApplication::setOrganizationName(QStringLiteral("Vorlane"));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsFolder.path());
    // The program's icon goes along as a picture.
    QPixmap icon(48, 48);
    icon.fill(Qt::darkCyan);
    QApplication::setWindowIcon(QIcon(icon));
}

void TestNotifications::init()
{
    transcript = "<bob> hello\r\n";
    server = std::make_unique<ScriptedServer>();
    server->route("/rooms.txt", Reply::text("lobby\r\n"));
    server->route("/lobby.txt", Reply::text(transcript));
}

void TestNotifications::pollBringing(TForm1 *form, const QByteArray &lines)
{
    transcript += lines;
    server->route("/lobby.txt", Reply::text(transcript));
    form->Timer1Timer();
    QVERIFY(settled());
}

void TestNotifications::onePerPollWhileAway()
{
    Listener listener;
    const auto form = joinedLobbyAs(*server, QStringLiteral("Guest5"));
    elsewhere.lookAway();

    pollBringing(form.get(), "<bob> Guest5: one\r\n<eve> unrelated\r\n<al> guest5, two <b>\r\n");
    QTRY_COMPARE(listener.notified.size(), 1);
    const QJsonObject call = listener.notified[0];
    QCOMPARE(field(call, "summary"), QStringLiteral("2 lines name you in lobby"));
    // The listener reads its body as markup: the lines are escaped into it.
    QCOMPARE(field(call, "body"), QStringLiteral("&lt;bob&gt; Guest5: one\n&lt;al&gt; guest5, two &lt;b&gt;"));
    QCOMPARE(field(call, "app"), QStringLiteral("Quillo"));
    QCOMPARE(field(call, "icon"), QStringLiteral("quillo"));
    QVERIFY(call.value(QLatin1String("actions")).toVariant().toStringList().contains(QStringLiteral("default")));
    const QStringList hints = call.value(QLatin1String("hints")).toVariant().toStringList();
    QVERIFY(hints.contains(QStringLiteral("desktop-entry")));
    QVERIFY(hints.contains(QStringLiteral("image-data")));

    // A poll naming nobody brings none; the next one naming the user brings one.
    pollBringing(form.get(), "<eve> still unrelated\r\n");
    const QByteArray longLine = "<bob> Guest5 " + QByteArray(500, 'x') + "\r\n";
    pollBringing(form.get(), longLine);
    QTRY_COMPARE(listener.notified.size(), 2);
    QCOMPARE(field(listener.notified[1], "summary"), QStringLiteral("You are named in lobby"));
    // Cut to a length a notification shows.
    const QString body = field(listener.notified[1], "body");
    QVERIFY(body.size() < 250);
    QVERIFY(body.startsWith(QLatin1String("&lt;bob&gt; Guest5 xxx")));
    QVERIFY(body.endsWith(QChar(0x2026)));
    // The view tints the line too.
    QVERIFY(highlightedLines().contains(QString::fromLatin1(longLine.trimmed())));
}

void TestNotifications::noneWhileLookedAt()
{
    Listener listener;
    const auto form = joinedLobbyAs(*server, QStringLiteral("Guest5"));
    lookAt(form.get());
    pollBringing(form.get(), "<bob> Guest5, seen at once\r\n");
    // The Find dialog is ours too: looking at it is looking at the window.
    form->findChild<quillo::ui::ChatComforts *>()->openFind();
    lookAt(form->findChild<TForm3 *>());
    pollBringing(form.get(), "<bob> Guest5, seen while finding\r\n");
    elsewhere.lookAway();
    pollBringing(form.get(), "<bob> Guest5, not seen\r\n");
    QTRY_COMPARE(listener.notified.size(), 1);
    QCOMPARE(field(listener.notified[0], "body"), QStringLiteral("&lt;bob&gt; Guest5, not seen"));
    QCOMPARE(highlightedLines().size(), 3);
}

void TestNotifications::notifySetting_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QStringList>("summaries");

    QTest::newRow("mentions, the default") << QString() << QStringList{"You are named in lobby"};
    QTest::newRow("mentions") << "mentions" << QStringList{"You are named in lobby"};
    QTest::newRow("all") << "All" << QStringList{"3 new lines in lobby"};
    QTest::newRow("none") << "none" << QStringList{};
}

// Each row ends with a poll under the default setting, whose notification
// shows that everything before it has arrived.
void TestNotifications::notifySetting()
{
    QFETCH(QString, setting);
    QFETCH(QStringList, summaries);

    Listener listener;
    const auto form = joinedLobbyAs(*server, QStringLiteral("Guest5"));
    elsewhere.lookAway();
    if (!setting.isNull())
        QSettings().setValue(QStringLiteral("Notify"), setting);
    pollBringing(form.get(), "<bob> hi all\r\n<Guest5> my own line\r\n<eve> Guest5?\r\n<al> bye\r\n");
    QSettings().remove(QStringLiteral("Notify"));
    pollBringing(form.get(), "<bob> Guest5: the last\r\n");
    QTRY_VERIFY(!listener.notified.isEmpty()
                && field(listener.notified.constLast(), "body") == QLatin1String("&lt;bob&gt; Guest5: the last"));
    QStringList seen;
    for (const QJsonObject &call : listener.notified)
        seen.append(field(call, "summary"));
    QCOMPARE(seen, summaries + QStringList{"You are named in lobby"});
}

void TestNotifications::clickRaisesTheWindow()
{
    Listener listener;
    const auto form = joinedLobbyAs(*server, QStringLiteral("Guest5"));
    elsewhere.lookAway();
    pollBringing(form.get(), "<bob> Guest5, come back\r\n");
    QTRY_COMPARE(listener.notified.size(), 1);
    QVERIFY(!form->isActiveWindow());
    listener.click(listener.notified[0].value(QLatin1String("id")).toInt());
    QTRY_VERIFY(form->isActiveWindow());
}

void TestNotifications::noServiceNothingWaits()
{
    const auto form = joinedLobbyAs(*server, QStringLiteral("Guest5"));
    elsewhere.lookAway();
    QElapsedTimer poll;
    poll.start();
    pollBringing(form.get(), "<bob> Guest5, nobody will tell you\r\n");
    QVERIFY(poll.elapsed() < kNoWaitMs);
    QCOMPARE(highlightedLines().size(), 1);

    // A service that comes later gets the next one; the lost one is not kept.
    Listener listener;
    pollBringing(form.get(), "<bob> Guest5, now you hear\r\n");
    QTRY_COMPARE(listener.notified.size(), 1);
    QCOMPARE(field(listener.notified[0], "body"), QStringLiteral("&lt;bob&gt; Guest5, now you hear"));
}

void TestNotifications::hungServiceNothingWaits()
{
    Listener listener({QStringLiteral("--silent")});
    const auto form = joinedLobbyAs(*server, QStringLiteral("Guest5"));
    elsewhere.lookAway();
    QElapsedTimer polls;
    polls.start();
    pollBringing(form.get(), "<bob> Guest5, one\r\n");
    QTRY_COMPARE(listener.notified.size(), 1);
    // The first call is still unanswered; the window goes on polling.
    pollBringing(form.get(), "<bob> Guest5, two\r\n");
    QTRY_COMPARE(listener.notified.size(), 2);
    QVERIFY(polls.elapsed() < kNoWaitMs);
}

void TestNotifications::noBusNothingWaits()
{
    // A bus that never connected: the notifier drops what it is given.
    quillo::ui::Notifier notifier(
        QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/quillo-test-bus"), QStringLiteral("none")),
        nullptr);
    notifier.notify(QStringLiteral("lobby"), {QStringLiteral("<bob> Guest5?")}, true);

    // No session bus named at all: the window polls and tints as ever.
    Listener listener;
    const QByteArray address = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    qunsetenv("XDG_RUNTIME_DIR");
    const auto form = joinedLobbyAs(*server, QStringLiteral("Guest5"));
    elsewhere.lookAway();
    QElapsedTimer poll;
    poll.start();
    pollBringing(form.get(), "<bob> Guest5, no bus\r\n");
    QVERIFY(poll.elapsed() < kNoWaitMs);
    QCOMPARE(highlightedLines().size(), 1);
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    qputenv("XDG_RUNTIME_DIR", runtime);
    QTest::qWait(200);
    QVERIFY(listener.notified.isEmpty());
}

QTEST_MAIN(TestNotifications)
#include "test_notifications.moc"
