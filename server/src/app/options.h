#pragma once

#include "http/clientaddress.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace quillo::server {

inline constexpr const char *kDefaultPass = "vasko";
inline constexpr const char *kPassVariable = "QUILLO_NEWROOM_PASS";

// The command line or a setting is wrong; the text says what to change.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 8040;
    std::filesystem::path dataFolder;
    std::optional<std::filesystem::path> passFile;
    bool timestamps = false;
    bool webPage = true; // serve the browser client at "/"
    std::string database;                                   // libpq connection string; empty: SQLite in dataFolder
    std::optional<std::filesystem::path> databasePasswordFile;
    std::string migrateTo;                                  // copy dataFolder into this PostgreSQL database, then exit
    unsigned threads = 0; // 0: one per processor
    unsigned maxConnections = 10000;
    unsigned maxPerAddress = 100;
    unsigned idleTimeoutSeconds = 15;
    unsigned headerTimeoutSeconds = 10; // a request's line and headers arrive within this, whatever the trickle
    unsigned keepAliveSeconds = 30;     // a kept connection waits this long for its next request
    unsigned maxIncoming = 0;           // connections still sending headers; 0: a quarter of maxConnections
    unsigned maxReplying = 0;           // connections still being sent a reply; 0: a tenth of maxConnections
    unsigned databaseTimeoutMs = 5000; // each database call's bound; a write waits at most about twice this
    unsigned maxWaitingWrites = 0;     // 0: a tenth of maxConnections
    unsigned maxWaitingLoads = 0;      // 0: a fortieth of maxConnections
    unsigned loadTimeoutMs = 5000;     // a request waits this long at most for its room's window
    unsigned maxHoldSeconds = 50;      // longest wait for a change (Prefer: wait); 0: none
    unsigned maxHeld = 0;              // requests waiting for a change at once; 0: 2/5 of maxConnections
    unsigned maxHeldPerAddress = 100;
    std::size_t transcriptWindow = 262144; // 0: the whole history
    std::size_t windowMemory = 64u << 20;   // bytes of windows held; 0: no bound
    std::optional<std::string> exportRoom;             // write this room's history and exit
    std::optional<std::filesystem::path> backupFile;   // copy the database there and exit
    std::optional<std::filesystem::path> tlsCert;      // serve https with this certificate chain (PEM)
    std::optional<std::filesystem::path> tlsKey;       // and this private key (PEM)
    TrustedProxies trustedProxies; // whose X-Forwarded-For names the client
    bool requireLogin = false;
    unsigned maxWaitingLogins = 200;   // password checks waiting at once
    unsigned accountGuesses = 30;      // failed logins a minute at one account from strangers
    unsigned knownLogins = 10000;      // (account, address) pairs remembered as logged in
    // Says per second per account; without logins per client address, and
    // then only when given. 0: no bound.
    std::optional<unsigned> sayRate;
    unsigned sayBurst = 20;
    // An account command: add, set-password, remove, list, set-role,
    // list-moderation; then exit.
    enum class AccountCommand { None, Add, SetPassword, Remove, List, SetRole, ListModeration } accountCommand =
        AccountCommand::None;
    std::string accountName; // the account; for list-moderation, the room (empty: every room)
    std::string role;        // for set-role
    std::optional<std::string> removeLineRoom; // remove a line of this room (read from standard input) and exit
    unsigned muteMinuteMs = 60000; // a mute's minute; shorter in tests
    bool help = false;
};

// Throws UsageError.
[[nodiscard]] Options parseOptions(int argc, char **argv);
[[nodiscard]] std::string helpText();

// Gives each budget left at 0 its share of maxConnections.
void fillConnectionBudgets(Options &options);

// $XDG_DATA_HOME/quillo-server, else ~/.local/share/quillo-server.
[[nodiscard]] std::filesystem::path defaultDataFolder();

// The room-creation pass: the first line of the pass file when one is
// given, else the environment variable, else the default. Throws
// UsageError when the file cannot be read or the pass is empty.
[[nodiscard]] std::string loadPass(const Options &options);

// The database password from --database-password-file (its first line),
// or nullopt to leave it to libpq (PGPASSWORD, PGPASSFILE). Throws UsageError.
[[nodiscard]] std::optional<std::string> loadDatabasePassword(const Options &options);

} // namespace quillo::server
