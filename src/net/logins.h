#pragma once

#include "net/credentialstore.h"
#include "net/transfer.h"
#include "net/transfermodule.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>

namespace quillo::net {

// What the user is asked when a server wants an account, and the answer.
struct LoginQuestion {
    QByteArray server;    // scheme://host:port, the credentials' scope
    QByteArray account;   // prefilled: the nickname, or the account refused
    QString reason;       // why it is asked again; empty the first time
    bool canRemember = false; // a secret store is there to keep the password

    bool asked = false;    // a window has asked it: the others keep quiet
    bool answered = false; // false: the user cancelled
    Credentials credentials;
    bool remember = false;
};

// The accounts this run logs in with, one per server (scheme, host, port),
// and the remembered ones of the secret store. A request to a server that
// asks for an account is sent again with the stored credentials, or with
// those the user gives, until the server takes them or the user cancels.
// One fetch() runs at a time; it may run on a thread of its own.
class Logins {
public:
    explicit Logins(std::unique_ptr<CredentialStore> store = std::make_unique<CredentialStore>());

    // Asks the user; returns whether they answered (OK rather than Cancel).
    using Ask = std::function<bool(LoginQuestion &)>;
    // Sends one request: fetchToFile() through the transfer module, or the
    // same some other way.
    using Send = std::function<ReplyInfo(const QByteArray &, const QString &, const FetchOptions &)>;

    // `send` with the credentials of the URL's server. A server's question
    // or refusal goes to the store, then to `ask`, between two requests;
    // Cancel throws the failure "The server asks for an account (HTTP 401)".
    // `nickname` prefills the account the first time.
    ReplyInfo fetch(const QByteArray &url, const QString &fileName, FetchOptions options,
                    const QByteArray &nickname, const Ask &ask, const Send &send = fetchThroughModule);

    // Where remembered passwords are kept; the desktop's secret store unless
    // replaced.
    void setStore(std::unique_ptr<CredentialStore> replacement) { store = std::move(replacement); }
    // A request that waits for the secret store stops waiting, as one whose
    // program ends.
    void stopWaiting() { store->stopWaiting(); }

    // Called with the account when a server first takes its credentials.
    std::function<void(const QByteArray &account)> accepted;

    // The account the server of `url` took, empty when none yet.
    [[nodiscard]] QByteArray account(const QByteArray &url) const;
    // The credentials the server of `url` took, for a request sent some
    // other way (a held request on a thread of its own); empty when none.
    [[nodiscard]] Credentials credentialsFor(const QByteArray &url) const;

private:
    struct Login {
        Credentials credentials;
        bool accepted = false;   // the server took them at least once
        bool remember = false;   // to be stored once accepted
        bool fromStore = false;  // read from the secret store
    };

    std::unique_ptr<CredentialStore> store;
    QHash<QByteArray, Login> logins;
    // Servers whose stored entry was looked up this run, found or not.
    QSet<QByteArray> storeAsked;
    // fetch() runs on a transfer's thread while credentialsFor() may be
    // asked on another.
    mutable std::mutex mutex;
};

} // namespace quillo::net
