#pragma once

#include "base/logfn.h"
#include "store/accountstore.h"
#include "store/sqlite/sqlitehandles.h"

#include <chrono>
#include <filesystem>

namespace quillo::server {

// Accounts in the data folder's database, beside the rooms. Its own
// connection: an admin command changes accounts while a server serves the
// same folder, and the server reads them on a thread of its own. Creates
// the folder, the database and the tables when missing, and keeps the
// folder private (makeFolderPrivate(), which warns on `log`, or on
// standard error for an admin command).
class SqliteAccountStore final : public AccountStore {
public:
    // Throws StoreError. A change that finds the database locked waits
    // `busyTimeout`, then throws StoreUnavailable.
    SqliteAccountStore(const std::filesystem::path &dataFolder, std::chrono::milliseconds busyTimeout,
                       const LogFn &log = {});

    [[nodiscard]] long long version() override;
    [[nodiscard]] AccountSnapshot snapshot() override;
    [[nodiscard]] bool add(std::string_view name, std::string_view hash) override;
    [[nodiscard]] bool setHash(std::string_view name, std::string_view hash) override;
    [[nodiscard]] bool remove(std::string_view name) override;

private:
    void exec(const char *sql);
    SqliteStatement prepare(const char *sql);
    // Runs `sql` with (first, second) bound, and raises the version when it
    // changed a row, in one transaction. Returns whether it changed one.
    bool change(const char *sql, std::string_view first, std::string_view second = {});
    [[noreturn]] void fail(const std::string &what) const;

    std::filesystem::path path_;
    SqliteConnection db_;
};

} // namespace quillo::server
