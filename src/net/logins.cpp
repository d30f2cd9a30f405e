#include "net/logins.h"

#include "net/requests.h"


namespace quillo::net {
namespace {

[[noreturn]] void throwLoginRequired()
{
    Failure failure;
    failure.cause = Failure::Cause::LoginRequired;
    throw TransferError(failure);
}

} // namespace

Logins::Logins(std::unique_ptr<CredentialStore> store) : store(std::move(store))
{
}

QByteArray Logins::account(const QByteArray &url) const
{
    return credentialsFor(url).account;
}

Credentials Logins::credentialsFor(const QByteArray &url) const
{
    const std::lock_guard lock(mutex);
    const auto found = logins.constFind(originOf(url));
    return found != logins.cend() && found->accepted ? found->credentials : Credentials();
}

ReplyInfo Logins::fetch(const QByteArray &url, const QString &fileName, FetchOptions options,
                        const QByteArray &nickname, const Ask &ask, const Send &send)
{
    const QByteArray origin = originOf(url);
    QString reason;
    for (;;) {
        Login login;
        bool known = false;
        {
            const std::lock_guard lock(mutex);
            known = logins.contains(origin);
            if (known)
                login = logins.value(origin);
        }
        options.credentials = known ? login.credentials : Credentials();
        try {
            const ReplyInfo reply = send(url, fileName, options);
            if (known && !login.accepted) {
                {
                    const std::lock_guard lock(mutex);
                    logins[origin].accepted = true;
                    logins[origin].remember = false;
                }
                if (login.remember)
                    store->write(origin, login.credentials);
                if (accepted)
                    accepted(login.credentials.account);
            }
            return reply;
        } catch (const TransferError &error) {
            const Failure::Cause cause = error.failure().cause;
            if (cause != Failure::Cause::LoginRequired && cause != Failure::Cause::LoginRefused)
                throw;
            QByteArray account = nickname;
            if (cause == Failure::Cause::LoginRefused && known) {
                // A password that no longer works is not kept anywhere.
                if (login.fromStore)
                    store->remove(origin);
                account = login.credentials.account;
                reason = QString::fromLocal8Bit(error.what());
                const std::lock_guard lock(mutex);
                logins.remove(origin);
            } else if (!storeAsked.contains(origin)) {
                storeAsked.insert(origin);
                if (const std::optional<Credentials> stored = store->read(origin)) {
                    const std::lock_guard lock(mutex);
                    logins.insert(origin, Login{*stored, false, false, true});
                    continue;
                }
            }
            LoginQuestion question;
            question.server = origin;
            question.account = account;
            question.reason = reason;
            question.canRemember = store->available();
            if (!ask(question) || !question.answered)
                throwLoginRequired();
            const std::lock_guard lock(mutex);
            logins.insert(origin, Login{question.credentials, false, question.remember && question.canRemember, false});
        }
    }
}

} // namespace quillo::net
