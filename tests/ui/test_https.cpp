/*
 * Drives the real main window against two scripted servers, one speaking TLS and one plain http,
 * and checks what a user gets for good, bad and redirected certificates. A table row picks the
 * certificate, the CAFile setting and the kind of address. An empty reason sends the row through a
 * whole chat; otherwise Connect must fail with one box that ends in that reason. The certificates
 * are made once for the run, while the window and the CAFile setting are dropped after each row,
 * so no row inherits the trust of the one before.
 */
#include "chat.h"
#include "newroom.h"
#include "scriptedserver.h"
#include "testpki.h"
#include "uitest.h"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>

using namespace quillo::test;

namespace {

QString report(const QString &reason)
{
    return QStringLiteral("Cannot connect to the server!\nProbably you are not connected to internet or "
                          "the server is down.\n")
        + reason;
}

void serveChat(ScriptedServer &server)
{
    server.route("/rooms.txt", Reply::text("lobby\r\n"));
    server.route("/lobby.txt", Reply::text("<Guest1> hello over TLS\r\n"));
    server.route("/talk.php", Reply::text("OK"));
    server.route("/newroom.php", Reply::text("Room created\r\n"));
}

} // namespace

// The chat over https: certificates are checked, always, and a refusal says
// why, so that a user can tell a bad certificate from a dead server.
class TestHttps : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void https_data();
    void https();

private:
    void chatsWholly(ScriptedServer &secure);

    std::unique_ptr<TestPki> pki;
    std::unique_ptr<TForm1> form;
};

void TestHttps::initTestCase()
{
    // The names decide which store a default QSettings() opens, so they are set before the first
    // one is used. If the check below fails, Qt Test runs none of the rows.
    QStandardPaths::setTestModeEnabled(true);
    QApplication::setOrganizationName(QStringLiteral("QuilloTests"));
    QApplication::setApplicationName(QStringLiteral("Quillo"));
    pki = std::make_unique<TestPki>();
    QVERIFY2(pki->error().isEmpty(), qPrintable(pki->error()));
}

// https() writes CAFile only for "ca" and "own", so an empty column relies on this removal: the
// second row would otherwise still find the first row's authority.
void TestHttps::cleanup()
{
    form.reset();
    QSettings().remove(QStringLiteral("CAFile"));
}

void TestHttps::https_data()
{
    QTest::addColumn<QString>("certificate"); // the server's, from testpki.sh
    QTest::addColumn<QString>("caFile");      // the CAFile setting: "ca", the server's own, or none
    QTest::addColumn<QString>("typed");       // "https", or a plain address that redirects
    QTest::addColumn<QString>("reason");      // the report's reason line; empty: the chat works

    QTest::newRow("trusted certificate: list, join, say, create")
        << "good" << "ca" << "https" << "";
    QTest::newRow("self-signed without CAFile")
        << "selfsigned" << "" << "https" << "The server's certificate is not trusted: self-signed certificate.";
    QTest::newRow("self-signed, its own certificate as CAFile")
        << "selfsigned" << "own" << "https" << "";
    QTest::newRow("private authority without CAFile")
        << "good" << "" << "https"
        << "The server's certificate is not trusted: unable to get local issuer certificate.";
    // The authority is configured in this row and the next, so missing trust cannot be the reason
    // reported.
    QTest::newRow("wrong host name")
        << "otherhost" << "ca" << "https" << "The server's certificate is for another host name.";
    QTest::newRow("expired") << "expired" << "ca" << "https" << "The server's certificate has expired.";
    QTest::newRow("https redirected to http")
        << "good" << "ca" << "https-to-http"
        << "The server redirected a secure (https) request to plain http, which is refused.";
    QTest::newRow("plain host redirected to https: followed")
        << "good" << "ca" << "http-to-https" << "";
}

void TestHttps::https()
{
    QFETCH(QString, certificate);
    QFETCH(QString, caFile);
    QFETCH(QString, typed);
    QFETCH(QString, reason);
    if (caFile == QLatin1String("ca"))
        QSettings().setValue(QStringLiteral("CAFile"), pki->authority());
    else if (caFile == QLatin1String("own"))
        QSettings().setValue(QStringLiteral("CAFile"), pki->server(certificate).certificate);

    ScriptedServer secure(pki->server(certificate));
    ScriptedServer plain;
    serveChat(secure);
    serveChat(plain);
    QByteArray address = secure.url();
    if (typed == QLatin1String("https-to-http")) {
        // The plain server could answer this path with a room list, so an empty list later shows
        // that the redirect was not followed.
        secure.route("/rooms.txt", Reply::redirect(plain.url() + "/rooms.txt"));
    } else if (typed == QLatin1String("http-to-https")) {
        plain.setHandler([&secure](const RecordedRequest &request) {
            return Reply::redirect(secure.url() + request.target);
        });
        // Typed as a bare host and port, which is plain http.
        address = plain.address();
    }
    form = showMainWindow(address);

    if (reason.isEmpty()) {
        chatsWholly(secure);
        for (const RecordedRequest &request : plain.requests())
            QVERIFY2(request.target.startsWith("/rooms.txt") || typed == QLatin1String("http-to-https"),
                     request.target.constData());
        return;
    }
    BoxWatcher boxes;
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QVERIFY(settled());
    QCOMPARE(boxes.seen().size(), 1);
    QCOMPARE(boxes.seen()[0].caption, QStringLiteral("Error"));
    QCOMPARE(boxes.seen()[0].text, report(reason));
    QVERIFY(roomList().isEmpty());
    QVERIFY(!control("BitBtn2")->isEnabled());
    // Nothing reached a server it could not trust, nor went out in the clear.
    QVERIFY(secure.requests().size() <= (typed == QLatin1String("https-to-http") ? 1 : 0));
    // In the https-to-http row the TLS server may hold the one request it answered with the
    // redirect; the plain server must still have seen none.
    QVERIFY(plain.requests().isEmpty());
}

// Room list, join and its transcript, a said line, a new room: all over https.
void TestHttps::chatsWholly(ScriptedServer &secure)
{
    // Watches the whole run, so the count of one box at the end also shows that list, join and say
    // opened none.
    BoxWatcher boxes;
    QTest::mouseClick(control("BitBtn1"), Qt::LeftButton);
    QVERIFY(settled());
    QCOMPARE(roomList(), QStringList{"lobby"});

    QTest::mouseClick(control("BitBtn2"), Qt::LeftButton);
    // The join finishes later than the click, so this waits. The transcript is read straight
    // afterwards and must be in place by the time Edit1 is enabled.
    QTRY_VERIFY(control("Edit1")->isEnabled());
    QCOMPARE(control<QPlainTextEdit>("Memo1")->toPlainText(), QStringLiteral("<Guest1> hello over TLS\n"));

    QTest::keyClicks(control("Edit1"), QStringLiteral("hi"));
    QTest::keyClick(control("Edit1"), Qt::Key_Return);
    QVERIFY(settled());

    // Registered before the click that opens the dialog. Passing dialog to control() matters,
    // since the main window has an Edit1 and a BitBtn1 of its own.
    onNextModal<TForm2>([](TForm2 *dialog) {
        QTest::keyClicks(control("Edit1", dialog), QStringLiteral("Poetry"));
        QTest::mouseClick(control("BitBtn1", dialog), Qt::LeftButton);
    });
    QTest::mouseClick(control("BitBtn3"), Qt::LeftButton);
    // Waiting first for the dialog to appear keeps the next line from passing at once on a Form2
    // that is still null.
    QTRY_VERIFY(mainWindow()->Form2 && mainWindow()->Form2->isVisible());
    QTRY_VERIFY(!mainWindow()->Form2);
    QVERIFY(settled());

    QCOMPARE(boxes.seen().size(), 1);
    QCOMPARE(boxes.seen()[0].text, QStringLiteral("Room created\n"));
    QStringList paths;
    for (const RecordedRequest &request : secure.requests())
        paths.append(QString::fromLatin1(request.target.left(request.target.indexOf('?'))));
    // Keeps the first of each path, so repeated fetches of /lobby.txt collapse and the list gives
    // the order of first use.
    paths.removeDuplicates();
    QCOMPARE(paths, QStringList({"/rooms.txt", "/lobby.txt", "/talk.php", "/newroom.php"}));
}

QTEST_MAIN(TestHttps)
#include "test_https.moc"
