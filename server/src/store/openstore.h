#pragma once

#include "store/accountstore.h"
#include "store/chatstore.h"
#include "store/linestore.h"
#include "store/migration.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillo::server {

// Where the rooms are kept: a PostgreSQL database when `database` is given
// (a libpq connection string without password), else the SQLite database
// in `dataFolder`.
struct StoreLocation {
    std::filesystem::path dataFolder;
    std::string database;
    std::optional<std::string> databasePassword; // from --database-password-file
};

// Why `database` (a connection string, as --database and --migrate-to take
// it) cannot be used, or nullopt: it must parse, and a password in it would
// show in the process list and in shell histories.
[[nodiscard]] std::optional<std::string> databaseProblem(const std::string &database);

enum class StoreUse {
    // The one store a server serves from: created when missing, migrated.
    Serve,
    // A reader beside a running server (export, backup, a migration's
    // source): changes nothing, locks nothing.
    Read,
    // An admin command that changes lines beside a running server.
    Edit,
};

// Opens the backend that `location` names. Throws StoreError (StoreUnavailable
// when the database cannot be reached).
// Every call to the database is bounded by `databaseTimeout`.
[[nodiscard]] std::unique_ptr<LineStore> openLineStore(const StoreLocation &location, StoreUse use,
                                                       const LogFn &log = {},
                                                       std::chrono::milliseconds databaseTimeout = std::chrono::seconds(5));

// A server's store: the chat store over its backend and, for a database
// that other servers share, what keeps it up to date with their lines.
class ServingStore {
public:
    virtual ~ServingStore() = default;
    [[nodiscard]] virtual ChatStore &chat() = 0;
};

// The accounts at `location`, on a connection of their own, beside a
// running server. Creates the tables when missing. Throws StoreError.
[[nodiscard]] std::unique_ptr<AccountStore> openAccountStore(const StoreLocation &location,
                                                             std::chrono::milliseconds databaseTimeout);

// Copies every room and line of the data folder's store at `from` into the
// empty database that `to` names, keeping their order, in one transaction
// that commits only when the database then holds exactly what was read.
// Reads beside a running server. Throws MigrationRefused, StoreError or
// StoreUnavailable.
MigrationCount migrateStore(const StoreLocation &from, const StoreLocation &to);

// Throws StoreError.
[[nodiscard]] std::unique_ptr<ServingStore> openServingStore(const StoreLocation &location,
                                                             StoreSettings settings);

} // namespace quillo::server
