#include "logindialog.h"
#include "namespacepair.h"
#include "scriptedserver.h"
#include "uitest.h"

#include "net/chatsession.h"
#include "net/credentialstore.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace quillo;
using namespace quillo::test;

namespace {

const QByteArray kAccount = "alice";
const QByteArray kPassword = "right horse";

QByteArray basic(const QByteArray &account, const QByteArray &password)
{
    return "Basic " + (account + ':' + password).toBase64();
}

QString report(const QString &reason)
{
    return QStringLiteral("Cannot connect to the server!\nProbably you are not connected to internet or "
                          "the server is down.\n")
        + reason;
}

// No secret store: the tests never reach the desktop's keyring.
class NoStore : public net::CredentialStore {
public:
    bool available() override { return false; }
    std::optional<net::Credentials> read(const QByteArray &) override { return std::nullopt; }
    bool write(const QByteArray &, const net::Credentials &) override { return false; }
    void remove(const QByteArray &) override {}
};

// Answers the next Log in dialogs in turn, each with the next of
// `passwords` and OK, or Cancel for an empty one. Records what each showed.
struct SeenDialog {
    QString server;
    QString account;
    QString reason;
    bool rememberEnabled = false;
};

void answerLogins(QList<SeenDialog> *seen, const QString &account, QStringList passwords)
{
    if (passwords.isEmpty())
        return;
    onNextModal<LoginDialog>([=](LoginDialog *dialog) {
        seen->append({dialog->serverLabel->text(), dialog->accountEdit->text(),
                      dialog->reasonLabel->isVisible() ? dialog->reasonLabel->text() : QString(),
                      dialog->rememberBox->isEnabled()});
        // The next dialog opens only once this one has closed.
        answerLogins(seen, account, passwords.mid(1));
        if (passwords.first().isEmpty()) {
            QTest::mouseClick(dialog->cancelButton, Qt::LeftButton);
            return;
        }
        dialog->accountEdit->setText(account);
        QTest::keyClicks(dialog->passwordEdit, passwords.first());
        QTest::mouseClick(dialog->okButton, Qt::LeftButton);
    });
}

} // namespace

// Logging in to a server that asks for an account: the dialog, and the
// window's requests sent again with what it was given.
class TestLogin : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { QApplication::setApplicationName(QStringLiteral("Quillo")); }

    void init();
    void cleanup();

    void dialogAsksForWhatIsMissing_data();
    void dialogAsksForWhatIsMissing();
    void connectLogsInThenEveryRequestCarriesIt();
    void refusedAskedAgainThenCancelled();
    void passwordNeverAskedOverPlainHttpElsewhere();

private:
    std::unique_ptr<TForm1> showWindow(const QByteArray &address);

    std::unique_ptr<ScriptedServer> server;
    std::unique_ptr<TForm1> form;
};

// A server that wants alice on every request.
void TestLogin::init()
{
    server = std::make_unique<ScriptedServer>();
    server->setHandler([](const RecordedRequest &request) {
        if (request.header("Authorization") != basic(kAccount, kPassword))
            return Reply::text("Log in, please.\n", 401)
                .withHeader("WWW-Authenticate", "Basic realm=\"Quillo\", charset=\"UTF-8\"");
        if (request.target.startsWith("/rooms.txt"))
            return Reply::text("lobby\r\n");
        if (request.target.startsWith("/lobby.txt"))
            return Reply::text("<alice> hello\r\n");
        return Reply::text("ok\r\n");
    });
}

void TestLogin::cleanup()
{
    form.reset();
    server.reset();
}

std::unique_ptr<TForm1> TestLogin::showWindow(const QByteArray &address)
{
    auto window = showMainWindow(address);
    window->session()->logins().setStore(std::make_unique<NoStore>());
    control<QLineEdit>("Edit3", window.get())->setText(QStringLiteral("Guest5"));
    return window;
}

// Connect meets the question, the dialog answers it, and from then on every
// request of every kind carries the account without asking again.
void TestLogin::connectLogsInThenEveryRequestCarriesIt()
{
    form = showWindow(server->address());
    QList<SeenDialog> seen;
    answerLogins(&seen, QString::fromLatin1(kAccount), {QString::fromLatin1(kPassword)});
    BoxWatcher boxes;
    QTest::mouseClick(control("BitBtn1", form.get()), Qt::LeftButton);
    QVERIFY(settled());

    QCOMPARE(seen.size(), 1);
    QVERIFY2(seen[0].server.contains("http://" + server->address()), qPrintable(seen[0].server));
    QCOMPARE(seen[0].account, QStringLiteral("Guest5"));
    QVERIFY(seen[0].reason.isEmpty());
    QVERIFY(!seen[0].rememberEnabled);
    QVERIFY(boxes.seen().isEmpty());
    QCOMPARE(roomList(), QStringList{"lobby"});
    // The server stamps the account's name on every line anyway.
    QCOMPARE(control<QLineEdit>("Edit3", form.get())->text(), QString::fromLatin1(kAccount));

    QTest::mouseClick(control("BitBtn2", form.get()), Qt::LeftButton);
    QTRY_VERIFY(control("Edit1", form.get())->isEnabled());
    QTest::keyClicks(control("Edit1", form.get()), QStringLiteral("hi"));
    QTest::keyClick(control("Edit1", form.get()), Qt::Key_Return);
    QVERIFY(settled());
    QVERIFY(boxes.seen().isEmpty());
    QCOMPARE(seen.size(), 1);

    const QList<RecordedRequest> sent = server->requests();
    QVERIFY(sent.size() >= 5);
    QCOMPARE(sent[0].header("Authorization"), QByteArray());
    for (qsizetype i = 1; i < sent.size(); ++i)
        QCOMPARE(sent[i].header("Authorization"), basic(kAccount, kPassword));
    QVERIFY(sent.last().target.startsWith("/lobby.txt"));
    QVERIFY(sent[sent.size() - 2].target.startsWith("/talk.php?room=lobby&text=%3Calice%3E+hi"));
}

// A wrong password opens the dialog again with the server's reason; Cancel
// then fails the request like a lost connection, naming the cause, and the
// list keeps what it held.
void TestLogin::refusedAskedAgainThenCancelled()
{
    form = showWindow(server->address());
    QList<SeenDialog> seen;
    answerLogins(&seen, QString::fromLatin1(kAccount), {QStringLiteral("wrong"), QString()});
    BoxWatcher boxes;
    QTest::mouseClick(control("BitBtn1", form.get()), Qt::LeftButton);
    QVERIFY(settled());

    QCOMPARE(seen.size(), 2);
    QCOMPARE(seen[1].account, QString::fromLatin1(kAccount));
    QCOMPARE(seen[1].reason, QStringLiteral("The server refused this account or password (HTTP 401)."));
    QCOMPARE(boxes.seen().size(), 1);
    QCOMPARE(boxes.seen()[0].caption, QStringLiteral("Error"));
    QCOMPARE(boxes.seen()[0].text, report(QStringLiteral("The server asks for an account (HTTP 401)")));
    QVERIFY(roomList().isEmpty());
    QCOMPARE(control<QLineEdit>("Edit3", form.get())->text(), QStringLiteral("Guest5"));
}

// A server on another machine that asks for a password over plain http is
// never given one, nor is the user asked for it. The other machine is a
// network namespace of the test's own.
void TestLogin::passwordNeverAskedOverPlainHttpElsewhere()
{
    const auto elsewhere = NamespacePair::make();
    if (!elsewhere->error().isEmpty())
        QSKIP(qPrintable(elsewhere->error()));
    form = showWindow(elsewhere->serverAddress());
    // Declared last: a dialog that never opens leaves this answer waiting.
    QList<SeenDialog> seen;
    answerLogins(&seen, QString::fromLatin1(kAccount), {QString::fromLatin1(kPassword)});
    BoxWatcher boxes;
    elsewhere->inClientNamespace([&] { QTest::mouseClick(control("BitBtn1", form.get()), Qt::LeftButton); });
    QVERIFY(settled());

    QVERIFY(seen.isEmpty());
    QCOMPARE(boxes.seen().size(), 1);
    QCOMPARE(boxes.seen()[0].text,
             report(QStringLiteral("The server asks for a password over plain http; use https://")));
    QCOMPARE(elsewhere->authorizations(), QList<QByteArray>{"-"});
}

void TestLogin::dialogAsksForWhatIsMissing_data()
{
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("canRemember");
    QTest::addColumn<bool>("okEnabled");

    QTest::newRow("first time, with a secret store") << "Guest42" << QString() << true << true;
    QTest::newRow("refused, with its reason") << "alice" << "The server refused this account or password." << true
                                               << true;
    QTest::newRow("no secret store: Remember greyed out with a note") << "alice" << QString() << false << true;
    QTest::newRow("empty account cannot log in") << QString() << QString() << true << false;
    // HTTP Basic ends the account at its first colon.
    QTest::newRow("account with a colon cannot log in") << "a:b" << QString() << true << false;
}

void TestLogin::dialogAsksForWhatIsMissing()
{
    QFETCH(QString, account);
    QFETCH(QString, reason);
    QFETCH(bool, canRemember);
    QFETCH(bool, okEnabled);

    LoginDialog dialog(QStringLiteral("https://chat.example.org:443"), account, reason, canRemember);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Log in"));
    QVERIFY(dialog.isModal());
    QVERIFY(dialog.findChild<QLabel *>("serverLabel")->text().contains("https://chat.example.org:443"));
    auto *reasonLabel = dialog.findChild<QLabel *>("reasonLabel");
    QCOMPARE(reasonLabel->isVisible(), !reason.isEmpty());
    QCOMPARE(reasonLabel->text(), reason);
    QCOMPARE(dialog.findChild<QLineEdit *>("accountEdit")->text(), account);
    auto *password = dialog.findChild<QLineEdit *>("passwordEdit");
    QCOMPARE(password->echoMode(), QLineEdit::Password);
    auto *remember = dialog.findChild<QCheckBox *>("rememberBox");
    QCOMPARE(remember->text(), QStringLiteral("Remember on this computer"));
    QCOMPARE(remember->isEnabled(), canRemember);
    QCOMPARE(dialog.findChild<QLabel *>("rememberNote")->isVisible(), !canRemember);
    QCOMPARE(dialog.findChild<QPushButton *>("okButton")->isEnabled(), okEnabled);

    // The password is typed where the focus already is when the account is known.
    if (!account.isEmpty())
        QCOMPARE(QApplication::focusWidget(), password);
    QTest::keyClicks(password, QStringLiteral("pass word"));
    QTest::mouseClick(remember, Qt::LeftButton);
    QCOMPARE(dialog.password(), QStringLiteral("pass word"));
    // Remember counts only where it can be kept.
    QCOMPARE(dialog.remember(), canRemember);
}

QTEST_MAIN(TestLogin)
#include "test_login.moc"
