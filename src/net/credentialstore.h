#pragma once

#include "net/transfer.h"

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <optional>

namespace quillo::net {

// Passwords the user asked us to remember, kept in the desktop's secret
// store (the Secret Service: GNOME Keyring, KWallet, KeePassXC) and nowhere
// else: never in the settings file or any file of ours. One entry for each
// server, keyed by its scheme, host and port (originOf()).
class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // How long a call waits for the secret store, which may first ask the
    // user to unlock it. The calls are made on a transfer's thread; the
    // store's jobs run on the application's thread, which never waits.
    std::chrono::milliseconds wait{120'000};

    // Whether a secret store answers on the session bus. Asked once; without
    // one nothing is read or written, and the user is asked at every run.
    [[nodiscard]] virtual bool available();

    // The remembered account and password of a server, if any.
    [[nodiscard]] virtual std::optional<Credentials> read(const QByteArray &origin);
    // Returns whether the store took them.
    virtual bool write(const QByteArray &origin, const Credentials &credentials);
    virtual void remove(const QByteArray &origin);

    // A call that waits for the secret store gives up at once, and so does
    // every later one: the program is ending.
    void stopWaiting() { stopped = true; }

protected:
    std::atomic_bool stopped{false};

private:
    std::optional<bool> answered;
};

} // namespace quillo::net
