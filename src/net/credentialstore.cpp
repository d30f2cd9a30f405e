#include "net/credentialstore.h"

#include <qt6keychain/keychain.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QCoreApplication>
#include <QThread>

#include <functional>
#include <future>
#include <memory>

namespace quillo::net {
namespace {

const QString kService = QStringLiteral("Quillo");

// The bus names of the secret stores that QtKeychain speaks to on Linux.
const char *const kSecretServices[] = {"org.freedesktop.secrets", "org.kde.kwalletd6", "org.kde.kwalletd5"};

bool secretServiceOnBus()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    const QStringList activatable = bus.interface()->activatableServiceNames().value();
    for (const char *name : kSecretServices) {
        const QString service = QString::fromLatin1(name);
        if (bus.interface()->isServiceRegistered(service).value() || activatable.contains(service))
            return true;
    }
    return false;
}

// Runs a keychain job (which deletes itself when it ends) to its end, or
// until `wait` runs out or `stopped` is set. The job lives on the
// application's thread and answers through its own finished() signal there;
// the calling thread, a transfer's, waits for that answer. Returns whether it
// ended in time without an error; `whenDone` has then read its result, on
// the application's thread. A job that outlives the wait reaches nothing of
// this call.
bool succeeded(std::function<QKeychain::Job *()> makeJob, std::chrono::milliseconds wait,
               const std::atomic_bool &stopped, std::function<void(QKeychain::Job *)> whenDone = {})
{
    QCoreApplication *application = QCoreApplication::instance();
    // The application's own thread cannot wait for a job that needs it.
    if (!application || QThread::currentThread() == application->thread())
        return false;
    auto result = std::make_shared<std::promise<bool>>();
    std::future<bool> done = result->get_future();
    QMetaObject::invokeMethod(application, [makeJob = std::move(makeJob), whenDone = std::move(whenDone), result] {
        QKeychain::Job *job = makeJob();
        job->setAutoDelete(true);
        // Never a file of ours in place of the secret store.
        job->setInsecureFallback(false);
        QObject::connect(job, &QKeychain::Job::finished, job, [job, whenDone, result] {
            const bool ok = job->error() == QKeychain::NoError;
            if (ok && whenDone)
                whenDone(job);
            result->set_value(ok);
        });
        job->start();
    }, Qt::QueuedConnection);
    // In small steps, so that a session that ends stops waiting at once.
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until && !stopped.load()) {
        if (done.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready)
            return done.get();
    }
    return false;
}

// The entry holds the account, a line feed, then the password: an account
// has no control characters, and the password is whatever follows.
QByteArray entryOf(const Credentials &credentials)
{
    return credentials.account + '\n' + credentials.password;
}

} // namespace

bool CredentialStore::available()
{
    if (!answered)
        answered = secretServiceOnBus();
    return *answered;
}

std::optional<Credentials> CredentialStore::read(const QByteArray &origin)
{
    if (!available())
        return std::nullopt;
    auto entry = std::make_shared<QByteArray>();
    const auto makeJob = [origin]() -> QKeychain::Job * {
        auto *job = new QKeychain::ReadPasswordJob(kService);
        job->setKey(QString::fromLatin1(origin));
        return job;
    };
    const auto read = [entry](QKeychain::Job *job) {
        *entry = static_cast<QKeychain::ReadPasswordJob *>(job)->binaryData();
    };
    if (!succeeded(makeJob, wait, stopped, read))
        return std::nullopt;
    const qsizetype split = entry->indexOf('\n');
    if (split <= 0)
        return std::nullopt;
    return Credentials{entry->first(split), entry->sliced(split + 1)};
}

bool CredentialStore::write(const QByteArray &origin, const Credentials &credentials)
{
    if (!available())
        return false;
    const QByteArray entry = entryOf(credentials);
    return succeeded([origin, entry]() -> QKeychain::Job * {
        auto *job = new QKeychain::WritePasswordJob(kService);
        job->setKey(QString::fromLatin1(origin));
        job->setBinaryData(entry);
        return job;
    }, wait, stopped);
}

void CredentialStore::remove(const QByteArray &origin)
{
    if (!available())
        return;
    succeeded([origin]() -> QKeychain::Job * {
        auto *job = new QKeychain::DeletePasswordJob(kService);
        job->setKey(QString::fromLatin1(origin));
        return job;
    }, wait, stopped);
}

} // namespace quillo::net
