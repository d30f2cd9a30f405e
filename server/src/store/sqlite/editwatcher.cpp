/*
 * Polls a SQLite database from its own thread and calls back when the sum of the rooms' edit
 * counters differs from the last one seen. The connection is opened at the first look and kept for
 * later ones; a look that fails gives -1, which the loop passes over. Destruction cuts the pause
 * between looks short and joins the thread.
 */
#include "store/sqlite/editwatcher.h"

#include "store/sqlite/sqlitelinestore.h"

namespace quillo::server {

SqliteEditWatcher::SqliteEditWatcher(const std::filesystem::path &dataFolder, std::function<void()> changed,
                                     std::chrono::milliseconds every)
    : path_(SqliteLineStore::databasePath(dataFolder)), changed_(std::move(changed)), every_(every)
{
    thread_ = std::thread([this] { run(); });
}

SqliteEditWatcher::~SqliteEditWatcher()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

long long SqliteEditWatcher::edits()
{
    if (!db_) {
        sqlite3 *db = nullptr;
        // SQLite's own locking is left out because only the watcher's thread uses this connection.
        const int opened = sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
        // Owned before the result is checked: SQLite can hand back a handle even when opening
        // fails, and it must still be closed.
        db_.reset(db);
        if (opened != SQLITE_OK) {
            db_.reset();
            return -1;
        }
    }
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), "SELECT total(edits) FROM rooms", -1, &raw, nullptr) != SQLITE_OK)
        return -1;
    const SqliteStatement query(raw);
    return sqlite3_step(query.get()) == SQLITE_ROW ? sqlite3_column_int64(query.get(), 0) : -1;
}

void SqliteEditWatcher::run()
{
    // The starting point for comparison. If this look fails, the first good one differs from -1
    // and counts as a change.
    long long seen = edits();
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, every_, [this] { return stopping_; })) {
        lock.unlock();
        const long long now = edits();
        if (now >= 0 && now != seen) {
            seen = now;
            try {
                changed_();
            } catch (const std::exception &) {
                seen = -1; // looked at again next time
            }
        }
        lock.lock();
    }
}

} // namespace quillo::server
