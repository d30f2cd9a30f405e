#include "store/sqlite/sqliteaccountstore.h"

#include "store/linestore.h"
#include "store/sqlite/privatefolder.h"
#include "store/sqlite/sqlitelinestore.h"

namespace quillo::server {

namespace {

constexpr const char *kCreateAccounts =
    "CREATE TABLE IF NOT EXISTS accounts (name TEXT PRIMARY KEY, hash TEXT NOT NULL)";
constexpr const char *kCreateVersion =
    "CREATE TABLE IF NOT EXISTS account_version (id INTEGER PRIMARY KEY CHECK (id = 1), version INTEGER NOT NULL)";
constexpr const char *kFirstVersion = "INSERT OR IGNORE INTO account_version (id, version) VALUES (1, 0)";

void bindText(sqlite3_stmt *statement, int index, std::string_view text)
{
    sqlite3_bind_text64(statement, index, text.empty() ? "" : text.data(), text.size(), SQLITE_TRANSIENT,
                        SQLITE_UTF8);
}

std::string columnText(sqlite3_stmt *statement, int column)
{
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))) : std::string();
}

} // namespace

SqliteAccountStore::SqliteAccountStore(const std::filesystem::path &dataFolder, std::chrono::milliseconds busyTimeout,
                                       const LogFn &log)
    : path_(SqliteLineStore::databasePath(dataFolder))
{
    makeFolderPrivate(dataFolder, log);
    createPrivateFile(path_);
    sqlite3 *db = nullptr;
    const int opened = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    db_.reset(db);
    if (opened != SQLITE_OK)
        fail("cannot open the database");
    sqlite3_busy_timeout(db_.get(), static_cast<int>(busyTimeout.count()));
    // The same journal as the serving store's, so that neither blocks the
    // other's readers.
    exec("PRAGMA journal_mode = WAL");
    exec("BEGIN IMMEDIATE");
    try {
        exec(kCreateAccounts);
        exec(kCreateVersion);
        exec(kFirstVersion);
        exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void SqliteAccountStore::fail(const std::string &what) const
{
    const std::string message =
        what + " (" + path_.string() + "): " + (db_ ? sqlite3_errmsg(db_.get()) : "out of memory");
    if (db_ && (sqlite3_errcode(db_.get()) & 0xff) == SQLITE_BUSY)
        throw StoreUnavailable(message);
    throw StoreError(message);
}

void SqliteAccountStore::exec(const char *sql)
{
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(std::string("database statement failed (") + sql + ")");
}

SqliteStatement SqliteAccountStore::prepare(const char *sql)
{
    sqlite3_stmt *statement = nullptr;
    const int result = sqlite3_prepare_v2(db_.get(), sql, -1, &statement, nullptr);
    SqliteStatement owned(statement);
    if (result != SQLITE_OK)
        fail(std::string("cannot prepare ") + sql);
    return owned;
}

long long SqliteAccountStore::version()
{
    auto query = prepare("SELECT version FROM account_version WHERE id = 1");
    if (sqlite3_step(query.get()) != SQLITE_ROW)
        fail("cannot read the accounts' version");
    return sqlite3_column_int64(query.get(), 0);
}

AccountSnapshot SqliteAccountStore::snapshot()
{
    exec("BEGIN");
    try {
        AccountSnapshot snapshot;
        snapshot.version = version();
        auto query = prepare("SELECT name, hash FROM accounts ORDER BY name");
        int step;
        while ((step = sqlite3_step(query.get())) == SQLITE_ROW)
            snapshot.accounts.push_back({columnText(query.get(), 0), columnText(query.get(), 1)});
        if (step != SQLITE_DONE)
            fail("cannot read the accounts");
        query.reset();
        exec("COMMIT");
        return snapshot;
    } catch (...) {
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

bool SqliteAccountStore::change(const char *sql, std::string_view first, std::string_view second)
{
    exec("BEGIN IMMEDIATE");
    try {
        auto statement = prepare(sql);
        bindText(statement.get(), 1, first);
        if (sqlite3_bind_parameter_count(statement.get()) > 1)
            bindText(statement.get(), 2, second);
        const int step = sqlite3_step(statement.get());
        if (step != SQLITE_DONE && (step & 0xff) != SQLITE_CONSTRAINT)
            fail("cannot change the accounts");
        const bool changed = step == SQLITE_DONE && sqlite3_changes(db_.get()) > 0;
        statement.reset();
        if (changed)
            exec("UPDATE account_version SET version = version + 1 WHERE id = 1");
        exec("COMMIT");
        return changed;
    } catch (...) {
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

bool SqliteAccountStore::add(std::string_view name, std::string_view hash)
{
    return change("INSERT OR IGNORE INTO accounts (name, hash) VALUES (?1, ?2)", name, hash);
}

bool SqliteAccountStore::setHash(std::string_view name, std::string_view hash)
{
    return change("UPDATE accounts SET hash = ?2 WHERE name = ?1", name, hash);
}

bool SqliteAccountStore::remove(std::string_view name)
{
    return change("DELETE FROM accounts WHERE name = ?1", name);
}

} // namespace quillo::server
