#include "net/transfer.h"

#include "scriptedserver.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace quillo::net;
using quillo::test::Reply;
using quillo::test::ScriptedServer;

namespace {

QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(42);
    for (char &b : bytes)
        b = char(generator.bounded(256));
    return bytes;
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

} // namespace

class TestTransfer : public QObject {
    Q_OBJECT

private slots:
    void init();
    void savesBody_data();
    void savesBody();
    void sendsAgentAndAsksForCompression();
    void failureLeavesOldFile_data();
    void failureLeavesOldFile();
    void dropMidBodyKeepsReceivedBytes();
    void silentServerFailsWithinBound();
    void unwritableFileRaisesFileError();

private:
    QByteArray url(const char *path) const { return "http://" + server->address() + path; }

    std::unique_ptr<ScriptedServer> server;
    QTemporaryDir dir;
    QString resultFile;
};

void TestTransfer::init()
{
    server = std::make_unique<ScriptedServer>();
    resultFile = dir.filePath("temp002.txt");
    writeFile(resultFile, "an older and much longer reply that must go away entirely");
}

void TestTransfer::savesBody_data()
{
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("empty body empties the file") << Reply::text({}) << QByteArray();
    QTest::newRow("shorter body replaces the whole file") << Reply::text("short") << QByteArray("short");
    QTest::newRow("exactly 1024 bytes") << Reply::text(randomBytes(1024)) << randomBytes(1024);
    QTest::newRow("1 MB of every byte value")
        << Reply::text(randomBytes(1 << 20)) << randomBytes(1 << 20);
    QTest::newRow("404 page is a reply like any other")
        << Reply::text("no such room", 404) << QByteArray("no such room");
    QTest::newRow("gzip reply is saved decoded")
        << Reply::gzipped(randomBytes(100'000)) << randomBytes(100'000);
}

void TestTransfer::savesBody()
{
    QFETCH(Reply, reply);
    QFETCH(QByteArray, expected);
    server->route("/room.txt", reply);

    QVERIFY(GetInetFile(url("/room.txt?random=5"), resultFile));
    QCOMPARE(contents(resultFile), expected);
}

void TestTransfer::sendsAgentAndAsksForCompression()
{
    server->route("/rooms.txt", Reply::text("lobby\r\n"));
    QVERIFY(GetInetFile(url("/rooms.txt?random=31"), resultFile));

    const auto requests = server->requests();
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests[0].method, QByteArray("GET"));
    QCOMPARE(requests[0].target, QByteArray("/rooms.txt?random=31"));
    QCOMPARE(requests[0].header("User-Agent"), QByteArray("Vorlane Quillo 1.00 - www.example.com"));
    QVERIFY(requests[0].header("Accept-Encoding").contains("gzip"));
}

// A redirect is followed, and only the final reply's body reaches the file.
void TestTransfer::failureLeavesOldFile_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray old = "an older and much longer reply that must go away entirely";
    QTest::newRow("redirect followed") << QByteArray("/moved") << false << QByteArray("final");
    QTest::newRow("redirect to a dead address") << QByteArray("/dead") << true << old;
    QTest::newRow("connection closed before a reply") << QByteArray("/hangup") << true << old;
    QTest::newRow("refused connection") << QByteArray() << true << old;
}

void TestTransfer::failureLeavesOldFile()
{
    QFETCH(QByteArray, path);
    QFETCH(bool, fails);
    QFETCH(QByteArray, expected);
    const QByteArray dead = "http://127.0.0.1:" + QByteArray::number(quillo::test::unusedPort());
    server->route("/moved", Reply::redirect("/final"));
    server->route("/final", Reply::text("final"));
    server->route("/dead", Reply::redirect(dead + "/x"));
    server->route("/hangup", Reply::closedAtOnce());

    const QByteArray target = path.isEmpty() ? dead + "/rooms.txt" : url(path.constData());
    if (fails)
        QVERIFY_THROWS_EXCEPTION(TransferError, GetInetFile(target, resultFile));
    else
        QVERIFY(GetInetFile(target, resultFile));
    QCOMPARE(contents(resultFile), expected);
}

void TestTransfer::dropMidBodyKeepsReceivedBytes()
{
    const QByteArray body = randomBytes(200'000);
    server->route("/big.txt", Reply::droppedMidBody(body));

    QVERIFY_THROWS_EXCEPTION(TransferError, GetInetFile(url("/big.txt"), resultFile));
    QCOMPARE(contents(resultFile), body.left(body.size() / 2));
}

void TestTransfer::silentServerFailsWithinBound()
{
    server->route("/rooms.txt", Reply::silent());
    const TransferLimits quick{std::chrono::milliseconds(1000), std::chrono::seconds(1)};

    QVERIFY_THROWS_EXCEPTION(TransferError, GetInetFile(url("/rooms.txt"), resultFile, quick));
    QCOMPARE(contents(resultFile), QByteArray("an older and much longer reply that must go away entirely"));
}

void TestTransfer::unwritableFileRaisesFileError()
{
    server->route("/rooms.txt", Reply::text("lobby\r\n"));
    server->route("/empty.txt", Reply::text({}));
    const QString missingFolder = dir.filePath("no/such/folder/temp007.txt");

    for (const char *path : {"/rooms.txt", "/empty.txt"}) {
        try {
            GetInetFile(url(path), missingFolder);
            QFAIL("no error raised");
        } catch (const FileError &error) {
            const QString text = QString::fromLocal8Bit(error.what());
            QVERIFY2(text.contains(missingFolder), error.what());
        }
    }
}

QTEST_GUILESS_MAIN(TestTransfer)
#include "test_transfer.moc"
