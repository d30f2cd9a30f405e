/*
 * Ties SQLite statements, connections and backups to unique_ptr, so each is released on every
 * path, exceptions included.
 */
#pragma once

#include <sqlite3.h>

#include <memory>

namespace quillo::server {

struct SqliteStatementFinalizer {
    void operator()(sqlite3_stmt *statement) const { sqlite3_finalize(statement); }
};
struct SqliteConnectionCloser {
    // sqlite3_close refuses while a statement or backup is still open, so those handles must go
    // first.
    void operator()(sqlite3 *db) const { sqlite3_close(db); }
};
struct SqliteBackupFinisher {
    void operator()(sqlite3_backup *backup) const { sqlite3_backup_finish(backup); }
};

using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteStatementFinalizer>;
using SqliteConnection = std::unique_ptr<sqlite3, SqliteConnectionCloser>;
using SqliteBackup = std::unique_ptr<sqlite3_backup, SqliteBackupFinisher>;

} // namespace quillo::server
