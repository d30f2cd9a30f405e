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
    [[nodiscard]] bool setRole(std::string_view name, Role role, std::string_view actor) override;
    [[nodiscard]] bool makePrivate(std::string_view room, std::string_view owner) override;
    void forgetPrivate(std::string_view room) override;
    [[nodiscard]] bool addMember(std::string_view room, std::string_view name, std::string_view actor) override;
    [[nodiscard]] bool removeMember(std::string_view room, std::string_view name, std::string_view actor) override;
    [[nodiscard]] bool setMute(std::string_view name, long long until, std::string_view actor) override;
    void record(const ModerationEntry &entry) override;
    [[nodiscard]] std::vector<ModerationEntry> moderation(std::string_view room) override;

private:
    void exec(const char *sql);
    SqliteStatement prepare(const char *sql);
    // In one transaction: runs the first statement; when it changed a row,
    // runs the others, records `entry` when given, and raises the version.
    // Each statement takes its parameters ?1, ?2... from `params`. Returns
    // whether the first statement changed a row.
    bool change(std::initializer_list<const char *> statements, std::initializer_list<std::string_view> params,
                const ModerationEntry *entry);
    void insertEntry(const ModerationEntry &entry);
    [[noreturn]] void fail(const std::string &what) const;

    std::filesystem::path path_;
    SqliteConnection db_;
};

} // namespace quillo::server
