/*
 * Copies a data folder's SQLite database into an empty PostgreSQL database, all or nothing. The
 * source is read in one transaction and counted first; the target is then locked, checked to be
 * empty and filled through CopyWriter, rooms before lines. Finally the target is counted again,
 * and only matching figures lead to the commit. Failures are thrown, and closing the connection
 * without a commit makes PostgreSQL drop the copied rows.
 */
#include "pgmigrate.h"

#include "pgstore.h"

#include <endian.h>
#include <sqlite3.h>

#include <memory>
#include <string>

namespace quillo::server {

namespace {

// sqlite3_close refuses to close while statements are still open, so each Statement must be gone
// before its Sqlite handle; the inner scopes in migrateToPostgres see to that.
struct SqliteCloser {
    void operator()(sqlite3 *db) const noexcept { sqlite3_close(db); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt *statement) const noexcept { sqlite3_finalize(statement); }
};
using Sqlite = std::unique_ptr<sqlite3, SqliteCloser>;
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// A threshold, not a limit: the buffer is sent once it holds at least 1,048,576 bytes, so a chunk
// can exceed that by most of a row.
constexpr std::size_t kCopyChunk = 1 << 20;
// Lines whose room is gone are not part of any transcript; they are left behind.
constexpr const char *kLinesToCopy =
    "SELECT lines.id, lines.room_id, lines.text FROM lines JOIN rooms ON rooms.id = lines.room_id ORDER BY lines.id";

Statement prepare(sqlite3 *db, const char *sql)
{
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK)
        throw StoreError(std::string("cannot read the data folder's database: ") + sqlite3_errmsg(db));
    return Statement(statement);
}

// SQLite returns a null pointer for an empty blob, which becomes an empty view here. The view is
// valid only until the statement's next step; CopyWriter::row copies the bytes before that.
std::string_view blobAt(sqlite3_stmt *statement, int column)
{
    const auto *bytes = static_cast<const char *>(sqlite3_column_blob(statement, column));
    return {bytes ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(statement, column))};
}

// Rows in PostgreSQL's binary COPY format, sent in large chunks.
class CopyWriter {
public:
    CopyWriter(PGconn *connection, const char *sql) : connection_(connection)
    {
        const PgResult started(PQexec(connection, sql));
        if (!started || PQresultStatus(started.get()) != PGRES_COPY_IN)
            throw StoreError(std::string("cannot start copying: ") + errorText(connection));
        // The signature contains a zero byte, so its length of 11 is given explicitly; a plain C
        // string append would stop short of it.
        buffer_.append("PGCOPY\n\377\r\n\0", 11);
        appendInt32(0); // flags
        appendInt32(0); // no header extension
    }

    // Each row is a field count, then every field as a length and its bytes. A negative `second`
    // means the table has no such column: room 1 named "lobby" takes 2 + (4 + 8) + (4 + 5) = 23
    // bytes with a field count of 2. Lines pass their room id and get 3 fields.
    void row(std::int64_t first, std::int64_t second, std::string_view bytes)
    {
        appendInt16(second < 0 ? 2 : 3);
        appendInt32(8);
        appendInt64(first);
        if (second >= 0) {
            appendInt32(8);
            appendInt64(second);
        }
        appendInt32(static_cast<std::uint32_t>(bytes.size()));
        buffer_.append(bytes);
        if (buffer_.size() >= kCopyChunk)
            flush();
    }

    // Must be called once after the last row. Errors such as a duplicate key are reported by the
    // server only after the end of the data, so this is where they surface.
    void finish()
    {
        appendInt16(0xffff); // end of rows
        flush();
        if (PQputCopyEnd(connection_, nullptr) != 1)
            throw StoreUnavailable(std::string("lost the database while copying: ") + errorText(connection_));
        bool failed = false;
        std::string reason;
        // Results are read until there are none left, even after a failure: libpq accepts no
        // further command on the connection before that.
        while (PGresult *raw = PQgetResult(connection_)) {
            const PgResult result(raw);
            if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
                failed = true;
                reason = PQresultErrorMessage(result.get());
            }
        }
        if (failed)
            throw StoreError("the database refused the copy: " + reason);
    }

private:
    void flush()
    {
        if (PQputCopyData(connection_, buffer_.data(), static_cast<int>(buffer_.size())) != 1)
            throw StoreUnavailable(std::string("lost the database while copying: ") + errorText(connection_));
        buffer_.clear();
    }
    // The format wants big-endian integers: a field count of 3 goes out as the bytes 00 03,
    // whatever the machine's own order.
    void appendInt16(std::uint16_t value)
    {
        const std::uint16_t big = htobe16(value);
        buffer_.append(reinterpret_cast<const char *>(&big), sizeof big);
    }
    void appendInt32(std::uint32_t value)
    {
        const std::uint32_t big = htobe32(value);
        buffer_.append(reinterpret_cast<const char *>(&big), sizeof big);
    }
    void appendInt64(std::int64_t value)
    {
        const std::uint64_t big = htobe64(static_cast<std::uint64_t>(value));
        buffer_.append(reinterpret_cast<const char *>(&big), sizeof big);
    }

    PGconn *connection_;
    std::string buffer_;
};

// Gives rooms, lines and bytes of text, the same figures as taken from the source. Unlike there,
// no join is needed: the foreign key on room_id rules out lines without a room. The sum over no
// rows is NULL, hence the coalesce.
MigrationCount countInPostgres(PGconn *connection)
{
    const PgResult counts = pgExec(connection, "SELECT (SELECT count(*) FROM rooms),"
                                               " count(*), coalesce(sum(length(text)), 0)::bigint FROM lines");
    return {int8At(counts.get(), 0, 0), int8At(counts.get(), 0, 1), int8At(counts.get(), 0, 2)};
}

} // namespace

MigrationCount migrateToPostgres(const std::filesystem::path &dataFolder, const PgTarget &target)
{
    const auto dbPath = dataFolder / "quillo.db";
    if (!std::filesystem::exists(dbPath))
        throw StoreError("no database to migrate in " + dataFolder.string() + " (no quillo.db there)");
    sqlite3 *rawDb = nullptr;
    const int opened = sqlite3_open_v2(dbPath.c_str(), &rawDb, SQLITE_OPEN_READONLY, nullptr);
    // Wrapped before the result is checked, because a failed open can still leave a handle that
    // carries the error message and has to be closed.
    const Sqlite db(rawDb);
    if (opened != SQLITE_OK)
        throw StoreError("cannot open " + dbPath.string() + ": " + sqlite3_errmsg(db.get()));
    sqlite3_busy_timeout(db.get(), 5000);
    // One read transaction: the counts and the copy see the same moment.
    if (sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
        throw StoreError(std::string("cannot read ") + dbPath.string() + ": " + sqlite3_errmsg(db.get()));

    MigrationCount source;
    {
        // Uses the same join as kLinesToCopy. Counting lines without a room here would make the
        // final comparison fail although the copy was complete.
        const Statement counts = prepare(
            db.get(), "SELECT (SELECT count(*) FROM rooms), count(*), coalesce(sum(length(lines.text)), 0)"
                      " FROM lines JOIN rooms ON rooms.id = lines.room_id");
        if (sqlite3_step(counts.get()) != SQLITE_ROW)
            throw StoreError(std::string("cannot count the lines: ") + sqlite3_errmsg(db.get()));
        source = {sqlite3_column_int64(counts.get(), 0), sqlite3_column_int64(counts.get(), 1),
                  sqlite3_column_int64(counts.get(), 2)};
    }

    const PgConnection connection = pgConnect(target);
    PGconn *pg = connection.get();
    // No lobby is added: that one room would make the target count as not empty and the migration
    // refuse itself.
    createSchema(pg, false);
    pgExec(pg, "BEGIN");
    // No server may write while the copy runs, and a second migration waits here.
    pgExec(pg, "LOCK TABLE rooms, lines IN EXCLUSIVE MODE");
    // Counted only once the lock is held, so no other writer can add rows between this check and
    // the copy.
    const MigrationCount before = countInPostgres(pg);
    if (before.rooms != 0 || before.lines != 0)
        throw MigrationRefused("the target database is not empty (" + std::to_string(before.rooms) + " rooms, " +
                               std::to_string(before.lines) + " lines): nothing was copied");

    {
        // Rooms go first because lines.room_id references them.
        CopyWriter rooms(pg, "COPY rooms (id, name) FROM STDIN (FORMAT binary)");
        const Statement select = prepare(db.get(), "SELECT id, name FROM rooms ORDER BY id");
        while (sqlite3_step(select.get()) == SQLITE_ROW)
            rooms.row(sqlite3_column_int64(select.get(), 0), -1, blobAt(select.get(), 1));
        rooms.finish();
    }
    {
        CopyWriter lines(pg, "COPY lines (id, room_id, text) FROM STDIN (FORMAT binary)");
        const Statement select = prepare(db.get(), kLinesToCopy);
        int step;
        while ((step = sqlite3_step(select.get())) == SQLITE_ROW)
            lines.row(sqlite3_column_int64(select.get(), 0), sqlite3_column_int64(select.get(), 1),
                      blobAt(select.get(), 2));
        if (step != SQLITE_DONE)
            throw StoreError(std::string("cannot read the lines: ") + sqlite3_errmsg(db.get()));
        lines.finish();
    }
    // New rooms and lines continue after the copied ids.
    pgExec(pg, "SELECT setval(pg_get_serial_sequence('rooms', 'id'), max(id)) FROM rooms");
    // If the highest copied id is 120, the next line gets 121. With no lines max(id) is NULL, for
    // which setval does nothing, and numbering starts as in a new table.
    pgExec(pg, "SELECT setval(pg_get_serial_sequence('lines', 'id'), max(id)) FROM lines");

    // Runs inside the same transaction, so it sees the copied rows before anyone else can.
    const MigrationCount copied = countInPostgres(pg);
    if (copied.rooms != source.rooms || copied.lines != source.lines || copied.bytes != source.bytes)
        throw StoreError("the copy does not match the data folder (" + std::to_string(copied.rooms) + " of " +
                         std::to_string(source.rooms) + " rooms, " + std::to_string(copied.lines) + " of " +
                         std::to_string(source.lines) + " lines): nothing was committed");
    pgExec(pg, "COMMIT");
    return copied;
}

} // namespace quillo::server
