/*
 * Fills an empty PostgreSQL database from another line store. The schema is made first; then one
 * transaction locks both tables, turns away a target that already holds rows, and streams rooms
 * before lines through a writer that buffers binary COPY rows and sends them in chunks. The ids of
 * the copied rooms decide which lines are taken along. Finally the id sequences are moved on and
 * the tables are counted again by the database, and the commit comes only when those totals equal
 * the ones kept while reading.
 */
#include "store/pg/pgmigrate.h"

#include "store/pg/pgbinary.h"
#include "store/pg/pglinestore.h"

#include <string>
#include <unordered_set>

namespace quillo::server {

namespace {

// A threshold, not a cap: 1 << 20 is 1,048,576 bytes, and the row that crosses it is already whole
// in the buffer when the chunk is sent.
constexpr std::size_t kCopyChunk = 1 << 20;

// Rows in PostgreSQL's binary COPY format, sent in large chunks.
class CopyWriter {
public:
    CopyWriter(PGconn *connection, const char *sql) : connection_(connection)
    {
        const PgResult started(PQexec(connection, sql));
        if (!started || PQresultStatus(started.get()) != PGRES_COPY_IN)
            throw StoreError(std::string("cannot start copying: ") + errorText(connection));
        // The length is passed because the signature ends in a zero byte, which appending a plain
        // C string would drop.
        buffer_.append("PGCOPY\n\377\r\n\0", 11);
        appendInt32(0); // flags
        appendInt32(0); // no header extension
    }

    // A negative `second` means the table has no such column: row(7, -1, "ab") writes a field
    // count of 2, then 8 and the id, then 2 and the text, 20 bytes in all. With a room id the
    // count is 3. Each field is preceded by its length in bytes.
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

    void finish()
    {
        // Stands where the next row's field count would be; as a signed 16-bit number it is -1,
        // which no row can have.
        appendInt16(0xffff); // end of rows
        flush();
        if (PQputCopyEnd(connection_, nullptr) != 1)
            throw StoreUnavailable(std::string("lost the database while copying: ") + errorText(connection_));
        bool failed = false;
        std::string reason;
        // Read until null even after a failure: libpq takes no further command on the connection
        // before that, and the next COPY uses the same one.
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
    void appendInt16(std::uint16_t value) { pgbinary::appendInt16(buffer_, value); }
    void appendInt32(std::uint32_t value) { pgbinary::appendInt32(buffer_, value); }
    void appendInt64(std::int64_t value) { pgbinary::appendInt64(buffer_, value); }

    PGconn *connection_;
    std::string buffer_;
};

MigrationCount countInPostgres(PGconn *connection)
{
    // sum() over no rows is null, so coalesce turns an empty table's total into 0.
    const PgResult counts = pgExec(connection, "SELECT (SELECT count(*) FROM rooms),"
                                               " count(*), coalesce(sum(length(text)), 0)::bigint FROM lines");
    return {int8At(counts.get(), 0, 0), int8At(counts.get(), 0, 1), int8At(counts.get(), 0, 2)};
}

} // namespace

MigrationCount migrateToPostgres(LineStore &source, const PgTarget &target)
{
    const PgConnection connection = pgConnect(target);
    PGconn *pg = connection.get();
    createSchema(pg);
    pgExec(pg, "BEGIN");
    // No server may write while the copy runs, and a second migration waits here.
    pgExec(pg, "LOCK TABLE rooms, lines IN EXCLUSIVE MODE");
    // Counted only once the lock is held, so no other session can add rows between this check and
    // the copy.
    const MigrationCount before = countInPostgres(pg);
    if (before.rooms != 0 || before.lines != 0)
        throw MigrationRefused("the target database is not empty (" + std::to_string(before.rooms) + " rooms, " +
                               std::to_string(before.lines) + " lines): nothing was copied");

    MigrationCount read;
    std::unordered_set<long long> copiedRooms;
    {
        CopyWriter rooms(pg, "COPY rooms (id, name) FROM STDIN (FORMAT binary)");
        for (const auto &room : source.rooms()) {
            rooms.row(room.id, -1, room.name);
            copiedRooms.insert(room.id);
            ++read.rooms;
        }
        // Must come before the next COPY starts, since the connection stays in copy mode until
        // then; it also brings out errors the database found in the rows.
        rooms.finish();
    }
    {
        CopyWriter lines(pg, "COPY lines (id, room_id, text) FROM STDIN (FORMAT binary)");
        // Lines of a room made after the rooms were read wait for the next
        // migration's "not empty"; none is half copied.
        source.readAfter(0, [&](long long id, long long roomId, std::string_view text) {
            if (!copiedRooms.contains(roomId))
                return;
            lines.row(id, roomId, text);
            ++read.lines;
            read.bytes += static_cast<std::int64_t>(text.size());
        });
        lines.finish();
    }
    // New rooms and lines continue after the copied ids.
    pgExec(pg, "SELECT setval(pg_get_serial_sequence('rooms', 'id'), max(id)) FROM rooms");
    // If 40 is the highest copied id, the next line gets 41. Without lines max(id) is null, and
    // setval then leaves the sequence as it was.
    pgExec(pg, "SELECT setval(pg_get_serial_sequence('lines', 'id'), max(id)) FROM lines");

    const MigrationCount copied = countInPostgres(pg);
    // Throwing here leaves the transaction without its COMMIT, so PostgreSQL drops the copied rows
    // when the session ends.
    if (copied.rooms != read.rooms || copied.lines != read.lines || copied.bytes != read.bytes)
        throw StoreError("the copy does not match the data folder (" + std::to_string(copied.rooms) + " of " +
                         std::to_string(read.rooms) + " rooms, " + std::to_string(copied.lines) + " of " +
                         std::to_string(read.lines) + " lines): nothing was committed");
    pgExec(pg, "COMMIT");
    return copied;
}

} // namespace quillo::server
