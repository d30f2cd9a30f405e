#include "store/sqlite/sqlitelinestore.h"

#include "store/sqlite/privatefolder.h"

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace quillo::server {

namespace {

// 64 random bits in 11 characters that may stand in an ETag.
std::string drawIdentity()
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
    std::random_device device;
    unsigned long long bits = (static_cast<unsigned long long>(device()) << 32) ^ device();
    std::string tag;
    for (int i = 0; i < 11; ++i, bits >>= 6)
        tag += alphabet[bits & 63];
    return tag;
}

// What backupTo() may leave beside `temporary` when it fails: the copy and
// the side files SQLite makes for it.
void removeCopy(const std::filesystem::path &temporary)
{
    std::error_code ignored;
    for (const char *suffix : {"", "-journal", "-wal", "-shm"})
        std::filesystem::remove(temporary.string() + suffix, ignored);
}

// A URI for sqlite3_open_v2: the path with the characters a URI reserves escaped.
std::string fileUri(const std::filesystem::path &path, const char *query)
{
    std::string uri = "file:";
    for (const unsigned char c : path.string()) {
        if (c == '%' || c == '?' || c == '#' || c < 0x21 || c >= 0x7f) {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            uri += escaped;
        } else {
            uri += static_cast<char>(c);
        }
    }
    return uri + "?" + query;
}

std::string errnoText(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// The schema of the first version had no version number (0) and read every
// line at start; version 2 indexes lines by room so that a start reads only
// each room's newest lines; version 3 counts the lines replaced in each
// room (a removed line), which the room's transcript tag names.
constexpr const char *kCreateRooms =
    "CREATE TABLE rooms (id INTEGER PRIMARY KEY, name BLOB NOT NULL UNIQUE, edits INTEGER NOT NULL DEFAULT 0)";
constexpr const char *kAddEdits = "ALTER TABLE rooms ADD COLUMN edits INTEGER NOT NULL DEFAULT 0";
constexpr const char *kCreateLines =
    "CREATE TABLE lines (id INTEGER PRIMARY KEY, room_id INTEGER NOT NULL REFERENCES rooms(id), text BLOB NOT NULL)";
constexpr const char *kCreateLinesByRoom = "CREATE INDEX lines_by_room ON lines (room_id, id)";

// A null pointer would bind SQL NULL; empty bytes are an empty blob.
const char *blobData(std::string_view bytes)
{
    return bytes.empty() ? "" : bytes.data();
}

std::string_view columnBytes(sqlite3_stmt *statement, int column)
{
    const auto *data = static_cast<const char *>(sqlite3_column_blob(statement, column));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
    return data ? std::string_view(data, size) : std::string_view();
}

// Runs a statement that returns no rows and makes it ready for the next use.
bool stepOnce(sqlite3_stmt *statement)
{
    const int result = sqlite3_step(statement);
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return result == SQLITE_DONE;
}

} // namespace

std::filesystem::path SqliteLineStore::databasePath(const std::filesystem::path &dataFolder)
{
    return dataFolder / "quillo.db";
}

SqliteLineStore::SqliteLineStore(const std::filesystem::path &dataFolder, Access access, const LogFn &log,
                                 std::chrono::milliseconds busyTimeout)
    : path_(databasePath(dataFolder)), identity_(drawIdentity())
{
    int flags = SQLITE_OPEN_NOMUTEX;
    if (access == Access::Serve) {
        makeFolderPrivate(dataFolder, log);
        const auto lockPath = dataFolder / "quillo-server.lock";
        UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (lock.get() < 0)
            throw StoreError(errnoText("cannot open " + lockPath.string()));
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
            throw StoreError(errno == EWOULDBLOCK
                                 ? "data folder " + dataFolder.string() + " is in use by another quillo-server"
                                 : errnoText("cannot lock " + lockPath.string()));
        }
        lock_ = std::move(lock);
        createPrivateFile(path_);
        flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    } else {
        if (!std::filesystem::exists(path_))
            throw StoreError("no database in " + dataFolder.string() + " (expected " + path_.string() + ")");
        flags |= access == Access::Edit ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
    }

    std::string name = path_.string();
    if (access == Access::Read && ::access(dataFolder.c_str(), W_OK) != 0) {
        // Immutable promises SQLite that nobody writes meanwhile: a server
        // on the folder (of another user) must not be running, and must not
        // start while this store reads.
        const auto lockPath = dataFolder / "quillo-server.lock";
        if (std::filesystem::exists(lockPath)) {
            UniqueFd lock(::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC));
            if (lock.get() < 0)
                throw StoreError(errnoText("cannot tell whether a quillo-server is using " + dataFolder.string() +
                                           ", which this user may not write to: cannot open " +
                                           lockPath.string()));
            if (::flock(lock.get(), LOCK_SH | LOCK_NB) != 0)
                throw StoreError("data folder " + dataFolder.string() + " is in use by a running quillo-server "
                                 "and this user may not write to it; export or back up as the server's user");
            lock_ = std::move(lock);
        }
        // Immutable skips the write-ahead log, so it would miss lines still
        // waiting in one: only a log that a clean stop emptied may be left.
        std::error_code ec;
        const auto wal = std::filesystem::path(name + "-wal");
        if (std::filesystem::exists(wal, ec) && std::filesystem::file_size(wal, ec) > 0)
            throw StoreError("cannot read " + name + " in a folder that may not be written to: its write-ahead "
                             "log " + wal.string() + " still holds lines; copy the folder somewhere writable");
        name = fileUri(path_, "immutable=1");
        flags |= SQLITE_OPEN_URI;
    }
    sqlite3 *opened = nullptr;
    const int result = sqlite3_open_v2(name.c_str(), &opened, flags, nullptr);
    db_.reset(opened);
    if (result != SQLITE_OK)
        fail("cannot open database " + path_.string());
    sqlite3_busy_timeout(db_.get(), static_cast<int>(busyTimeout.count()));
    if (access == Access::Serve || access == Access::Edit) {
        exec("PRAGMA journal_mode=WAL");
        // FULL: a commit has reached the disk before the say is acknowledged.
        exec("PRAGMA synchronous=FULL");
        // A removed line's bytes are overwritten, not left in a free page.
        exec("PRAGMA secure_delete=ON");
        if (access == Access::Serve)
            migrate(log);
        insertLine_ = prepare("INSERT INTO lines (room_id, text) VALUES (?, ?)");
        insertRoom_ = prepare("INSERT INTO rooms (name) VALUES (?)");
        begin_ = prepare("BEGIN IMMEDIATE");
        commit_ = prepare("COMMIT");
        rollback_ = prepare("ROLLBACK");
    }
    newestFirst_ = prepare("SELECT id, text FROM lines WHERE room_id = ? ORDER BY id DESC");
    inOrder_ = prepare("SELECT id, text FROM lines WHERE room_id = ? ORDER BY id");
    after_ = prepare("SELECT id, room_id, text FROM lines WHERE id > ? ORDER BY id");
}

SqliteLineStore::~SqliteLineStore() = default;

void SqliteLineStore::fail(const std::string &what) const
{
    const std::string message = what + ": " + (db_ ? sqlite3_errmsg(db_.get()) : "out of memory");
    // Locked by another connection past the busy timeout: nothing was
    // written, and the same write may well work shortly.
    if (db_ && (sqlite3_errcode(db_.get()) & 0xff) == SQLITE_BUSY)
        throw StoreUnavailable(message);
    throw StoreError(message);
}

void SqliteLineStore::exec(const char *sql)
{
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        fail(std::string("database statement failed (") + sql + ")");
}

SqliteStatement SqliteLineStore::prepare(const char *sql)
{
    sqlite3_stmt *statement = nullptr;
    const int result = sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    SqliteStatement owned(statement);
    if (result != SQLITE_OK)
        fail(std::string("cannot prepare ") + sql);
    return owned;
}

void SqliteLineStore::migrate(const LogFn &log)
{
    exec("BEGIN IMMEDIATE");
    try {
        auto versionQuery = prepare("PRAGMA user_version");
        const int version = sqlite3_step(versionQuery.get()) == SQLITE_ROW ? sqlite3_column_int(versionQuery.get(), 0) : 0;
        versionQuery.reset();
        auto tableQuery = prepare("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'rooms'");
        const bool empty = sqlite3_step(tableQuery.get()) == SQLITE_ROW && sqlite3_column_int(tableQuery.get(), 0) == 0;
        tableQuery.reset();

        if (version > kSchemaVersion)
            throw StoreError("database " + path_.string() + " has schema version " + std::to_string(version) +
                             ", written by a newer quillo-server; this one knows versions up to " +
                             std::to_string(kSchemaVersion));
        if (empty) {
            exec(kCreateRooms);
            exec(kCreateLines);
            exec(kCreateLinesByRoom);
        } else {
            if (version < 2)
                exec(kCreateLinesByRoom);
            if (version < 3)
                exec(kAddEdits);
        }
        if (version != kSchemaVersion)
            exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
        exec("COMMIT");
        if (!empty && version < kSchemaVersion && log)
            log("quillo-server: migrated database " + path_.string() + " from schema version " +
                std::to_string(version < 2 ? 1 : version) + " to " + std::to_string(kSchemaVersion) +
                ": lines are indexed by room, so that a start reads only each room's window, and rooms count "
                "their removed lines");
    } catch (...) {
        sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

std::vector<StoredRoom> SqliteLineStore::rooms()
{
    auto query = prepare("SELECT id, name, edits FROM rooms ORDER BY id");
    std::vector<StoredRoom> found;
    int step;
    while ((step = sqlite3_step(query.get())) == SQLITE_ROW)
        found.push_back({sqlite3_column_int64(query.get(), 0), std::string(columnBytes(query.get(), 1)),
                         sqlite3_column_int64(query.get(), 2)});
    if (step != SQLITE_DONE)
        fail("cannot read the rooms");
    return found;
}

std::optional<long long> SqliteLineStore::createRoom(std::string_view name)
{
    sqlite3_bind_blob64(insertRoom_.get(), 1, blobData(name), name.size(), SQLITE_STATIC);
    const int result = sqlite3_step(insertRoom_.get());
    sqlite3_reset(insertRoom_.get());
    sqlite3_clear_bindings(insertRoom_.get());
    if (result == SQLITE_CONSTRAINT)
        return std::nullopt;
    if (result != SQLITE_DONE)
        fail("cannot store the room");
    return sqlite3_last_insert_rowid(db_.get());
}

std::optional<long long> SqliteLineStore::replaceLine(long long roomId, std::string_view text,
                                                      std::string_view mark)
{
    if (!stepOnce(begin_.get()))
        fail("cannot start removing a line");
    try {
        auto find = prepare("SELECT id FROM lines WHERE room_id = ?1 AND text = ?2 ORDER BY id DESC LIMIT 1");
        sqlite3_bind_int64(find.get(), 1, roomId);
        sqlite3_bind_blob64(find.get(), 2, blobData(text), text.size(), SQLITE_STATIC);
        const int found = sqlite3_step(find.get());
        if (found != SQLITE_ROW && found != SQLITE_DONE)
            fail("cannot look for the line");
        std::optional<long long> id;
        if (found == SQLITE_ROW) {
            id = sqlite3_column_int64(find.get(), 0);
            auto update = prepare("UPDATE lines SET text = ?2 WHERE id = ?1");
            sqlite3_bind_int64(update.get(), 1, *id);
            sqlite3_bind_blob64(update.get(), 2, blobData(mark), mark.size(), SQLITE_STATIC);
            if (!stepOnce(update.get()))
                fail("cannot replace the line");
            auto count = prepare("UPDATE rooms SET edits = edits + 1 WHERE id = ?1");
            sqlite3_bind_int64(count.get(), 1, roomId);
            if (!stepOnce(count.get()))
                fail("cannot count the room's edit");
        }
        find.reset();
        if (!stepOnce(commit_.get()))
            fail("cannot commit the removal");
        // The old text may still stand in the write-ahead log: copied into
        // the database (where secure_delete overwrote it) and the log emptied.
        if (id)
            sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        return id;
    } catch (...) {
        stepOnce(rollback_.get());
        throw;
    }
}

std::vector<long long> SqliteLineStore::appendLines(const std::vector<std::pair<long long, std::string_view>> &lines)
{
    if (!stepOnce(begin_.get()))
        fail("cannot start storing lines");
    std::vector<long long> ids;
    ids.reserve(lines.size());
    try {
        for (const auto &[roomId, text] : lines) {
            sqlite3_bind_int64(insertLine_.get(), 1, roomId);
            sqlite3_bind_blob64(insertLine_.get(), 2, blobData(text), text.size(), SQLITE_STATIC);
            if (!stepOnce(insertLine_.get()))
                fail("cannot store the line");
            ids.push_back(sqlite3_last_insert_rowid(db_.get()));
        }
        if (!stepOnce(commit_.get()))
            fail("cannot commit the lines");
    } catch (...) {
        stepOnce(rollback_.get());
        throw;
    }
    return ids;
}

void SqliteLineStore::readLines(sqlite3_stmt *query, long long roomId, const LineVisitor &visit)
{
    sqlite3_bind_int64(query, 1, roomId);
    int step;
    bool more = true;
    while (more && (step = sqlite3_step(query)) == SQLITE_ROW)
        more = visit(sqlite3_column_int64(query, 0), columnBytes(query, 1));
    sqlite3_reset(query);
    sqlite3_clear_bindings(query);
    if (more && step != SQLITE_DONE)
        fail("cannot read the stored lines");
}

void SqliteLineStore::readNewestFirst(long long roomId, const LineVisitor &visit)
{
    readLines(newestFirst_.get(), roomId, visit);
}

void SqliteLineStore::readInOrder(long long roomId, const LineVisitor &visit)
{
    readLines(inOrder_.get(), roomId, visit);
}

void SqliteLineStore::readAfter(long long lineId, const FeedVisitor &visit)
{
    sqlite3_stmt *query = after_.get();
    sqlite3_bind_int64(query, 1, lineId);
    int step;
    while ((step = sqlite3_step(query)) == SQLITE_ROW)
        visit(sqlite3_column_int64(query, 0), sqlite3_column_int64(query, 1), columnBytes(query, 2));
    sqlite3_reset(query);
    sqlite3_clear_bindings(query);
    if (step != SQLITE_DONE)
        fail("cannot read the stored lines");
}

long long SqliteLineStore::newestLineId()
{
    auto query = prepare("SELECT coalesce(max(id), 0) FROM lines");
    if (sqlite3_step(query.get()) != SQLITE_ROW)
        fail("cannot read the newest line");
    return sqlite3_column_int64(query.get(), 0);
}

void SqliteLineStore::backupTo(const std::filesystem::path &file)
{
    const auto temporary = std::filesystem::path(file.string() + ".partial");
    // Left by a backup that was killed.
    removeCopy(temporary);

    // The copy holds the password hashes too.
    createPrivateFile(temporary);
    sqlite3 *opened = nullptr;
    const int result = sqlite3_open_v2(temporary.c_str(), &opened,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    SqliteConnection copy(opened);
    const auto copyFailed = [&](const std::string &what) {
        const std::string reason = copy ? sqlite3_errmsg(copy.get()) : "out of memory";
        copy.reset();
        removeCopy(temporary);
        throw StoreError(what + ": " + reason);
    };
    if (result != SQLITE_OK)
        copyFailed("cannot create " + temporary.string());
    // A failed copy is thrown away whole, so it needs no journal of its own
    // (which a full disk would leave behind as FILE.partial-journal).
    if (sqlite3_exec(copy.get(), "PRAGMA journal_mode=OFF", nullptr, nullptr, nullptr) != SQLITE_OK)
        copyFailed("cannot prepare " + temporary.string());
    int step = SQLITE_ERROR;
    {
        // One step copies every page inside one read transaction: the copy is
        // the database as it stood at one commit, while the server goes on
        // writing beside it (WAL readers do not block the writer).
        SqliteBackup backup(sqlite3_backup_init(copy.get(), "main", db_.get(), "main"));
        if (!backup)
            copyFailed("cannot start the backup");
        step = sqlite3_backup_step(backup.get(), -1);
    }
    if (step != SQLITE_DONE)
        copyFailed("cannot copy " + path_.string() + " (" + sqlite3_errstr(step) + ")");
    // A single file, ready to be put in place of quillo.db as it is.
    if (sqlite3_exec(copy.get(), "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr) != SQLITE_OK)
        copyFailed("cannot finish the copy " + temporary.string());
    if (copy && sqlite3_close(copy.release()) != SQLITE_OK) {
        removeCopy(temporary);
        throw StoreError("cannot finish the copy " + temporary.string());
    }
    std::error_code ec;
    std::filesystem::rename(temporary, file, ec);
    if (ec) {
        removeCopy(temporary);
        throw StoreError("cannot put the backup in place as " + file.string() + ": " + ec.message());
    }
}

} // namespace quillo::server
