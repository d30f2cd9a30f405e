#pragma once

#include "base/logfn.h"
#include "base/uniquefd.h"
#include "store/linestore.h"
#include "store/sqlite/sqlitehandles.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>
#include <utility>

namespace quillo::server {

// The schema this build writes; an older database is brought up to it on
// the first start of a serving store.
inline constexpr int kSchemaVersion = 3;

// A data folder's SQLite database (WAL, a synchronous commit per write).
class SqliteLineStore final : public LineStore {
public:
    enum class Access {
        // The serving store: creates the folder and database when missing,
        // migrates an older schema, and locks the folder against a second
        // server, which would serve its own stale copy of the transcripts.
        // Keeps the folder private (makeFolderPrivate()), warning on the log.
        Serve,
        // A reader beside a running server (export, backup): read-only, takes
        // no lock, never changes the schema. A folder it may not write to
        // (read-only media, a stopped server's files) is opened immutable,
        // as the write-ahead log's side files cannot be made there.
        Read,
        // An admin command that changes lines beside a running server
        // (removing one): takes no lock, never changes the schema.
        Edit,
    };

    // Throws StoreError. `log` hears about every migration. A write that
    // finds the database locked by another connection waits `busyTimeout`,
    // then throws StoreUnavailable.
    SqliteLineStore(const std::filesystem::path &dataFolder, Access access, const LogFn &log = {},
                    std::chrono::milliseconds busyTimeout = std::chrono::seconds(5));
    ~SqliteLineStore() override;
    SqliteLineStore(const SqliteLineStore &) = delete;
    SqliteLineStore &operator=(const SqliteLineStore &) = delete;

    [[nodiscard]] std::vector<StoredRoom> rooms() override;
    [[nodiscard]] std::optional<long long> createRoom(std::string_view name) override;
    [[nodiscard]] std::vector<long long> appendLines(
        const std::vector<std::pair<long long, std::string_view>> &lines) override;
    [[nodiscard]] std::optional<long long> replaceLine(long long roomId, std::string_view text,
                                                       std::string_view mark) override;
    void readNewestFirst(long long roomId, const LineVisitor &visit) override;
    void readInOrder(long long roomId, const LineVisitor &visit) override;
    void readAfter(long long lineId, const FeedVisitor &visit) override;
    [[nodiscard]] long long newestLineId() override;
    // Drawn afresh at every open: one server serves a folder at a time, and
    // the file may have been replaced while it was stopped.
    [[nodiscard]] std::string identity() override { return identity_; }

    // Written to `file` through a temporary file beside it and then renamed
    // over it: a reader of `file` sees the old copy or the new one, whole.
    // The copy is the owner's only (0600): it holds the password hashes.
    void backupTo(const std::filesystem::path &file) override;

    [[nodiscard]] static std::filesystem::path databasePath(const std::filesystem::path &dataFolder);

private:
    void exec(const char *sql);
    SqliteStatement prepare(const char *sql);
    void migrate(const LogFn &log);
    void readLines(sqlite3_stmt *query, long long roomId, const LineVisitor &visit);
    [[noreturn]] void fail(const std::string &what) const;

    UniqueFd lock_;
    std::filesystem::path path_;
    std::string identity_;
    // Declared before the statements, so that they are finalized first.
    SqliteConnection db_;
    SqliteStatement insertLine_;
    SqliteStatement insertRoom_;
    SqliteStatement begin_;
    SqliteStatement commit_;
    SqliteStatement rollback_;
    SqliteStatement newestFirst_;
    SqliteStatement inOrder_;
    SqliteStatement after_;
};

} // namespace quillo::server
