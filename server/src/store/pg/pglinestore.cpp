#include "store/pg/pglinestore.h"

#include <algorithm>
#include <limits>
#include <string>

namespace quillo::server {

namespace {

// Session lock that lets only one server at a time create the tables.
constexpr const char *kSchemaLock = "SELECT pg_advisory_lock(5175696101)";
constexpr const char *kSchemaUnlock = "SELECT pg_advisory_unlock(5175696101)";

constexpr const char *kSchema[] = {
    "CREATE TABLE IF NOT EXISTS rooms ("
    " id bigserial PRIMARY KEY, name bytea NOT NULL UNIQUE)",
    "CREATE TABLE IF NOT EXISTS lines ("
    " id bigserial PRIMARY KEY, room_id bigint NOT NULL REFERENCES rooms (id), text bytea NOT NULL)",
    "CREATE INDEX IF NOT EXISTS lines_by_room ON lines (room_id, id)",
    // The identity (see LineStore::identity()): drawn once, kept for good.
    "CREATE TABLE IF NOT EXISTS store_identity (token text NOT NULL)",
    "INSERT INTO store_identity (token) SELECT left(md5(random()::text || clock_timestamp()::text), 16)"
    " WHERE NOT EXISTS (SELECT 1 FROM store_identity)",
};

// The drawn token, and the lines table's own id: a dump restored into any
// database makes the table anew, so its restored lines, whose ids may
// repeat ids that served other text before, get a new identity.
constexpr const char *kIdentity =
    "SELECT min(token) || '-' || 'lines'::regclass::oid::text FROM store_identity";

// One statement, so one round trip and its own transaction. The
// transaction lock is taken before any id is drawn and held to the commit;
// the notification goes out at the commit.
constexpr const char *kInsertLines =
    "WITH serialized AS (SELECT pg_advisory_xact_lock(5175696102)),"
    " stored AS ("
    "  INSERT INTO lines (room_id, text)"
    "  SELECT said.room_id, said.text"
    "  FROM serialized, unnest($1::bigint[], $2::bytea[]) WITH ORDINALITY AS said (room_id, text, n)"
    "  ORDER BY said.n"
    "  RETURNING id)"
    " SELECT array_agg(id ORDER BY id), pg_notify('quillo_lines', max(id)::text) FROM stored";

constexpr const char *kInsertRoom =
    "WITH created AS (INSERT INTO rooms (name) VALUES ($1) ON CONFLICT (name) DO NOTHING RETURNING id)"
    " SELECT id, pg_notify('quillo_rooms', id::text) FROM created";

std::string number(long long value)
{
    return std::to_string(value);
}

} // namespace

void createSchema(PGconn *connection)
{
    pgExec(connection, kSchemaLock);
    try {
        for (const char *statement : kSchema)
            pgExec(connection, statement);
    } catch (...) {
        pgExec(connection, kSchemaUnlock);
        throw;
    }
    pgExec(connection, kSchemaUnlock);
}

PgLineStore::PgLineStore(PgTarget target, LogFn log, PgSettings settings)
    : target_(std::move(target)), log_(std::move(log)), settings_(settings),
      retry_(settings.firstRetry, settings.longestRetry)
{
    connection_ = pgConnect(target_);
    createSchema(connection_.get());
    const PgResult identity = pgExec(connection_.get(), kIdentity);
    identity_ = bytesAt(identity.get(), 0, 0);
    log_("quillo-server: using " + describe(connection_.get()));
}

void PgLineStore::backupTo(const std::filesystem::path &)
{
    throw StoreError("a PostgreSQL database is copied with its own tools (pg_dump), not with --backup");
}

PGconn *PgLineStore::connection()
{
    if (connection_ && stillConnected(connection_.get()))
        return connection_.get();
    if (connection_) {
        // Found closed before use (the database restarted): reconnect at once.
        connection_.reset();
        log_("quillo-server: the database closed the connection; reconnecting");
    }
    if (retry_.waiting())
        throw StoreUnavailable("the database is unreachable");
    try {
        connection_ = pgConnect(target_);
    } catch (const StoreUnavailable &error) {
        const auto pause = retry_.failed();
        log_(std::string("quillo-server: ") + error.what() + "; next try in " + std::to_string(pause.count()) +
             " ms");
        throw;
    }
    if (retry_.down())
        log_("quillo-server: reconnected to the " + describe(connection_.get()));
    retry_.succeeded();
    return connection_.get();
}

PgResult PgLineStore::run(const char *sql, const std::vector<PgParam> &params)
{
    PGconn *open = connection();
    try {
        return pgExec(open, sql, params);
    } catch (const StoreUnavailable &error) {
        // A connection lost during a commit leaves its outcome unknown: the
        // says are not acknowledged, though their lines may yet show.
        log_(std::string("quillo-server: ") + error.what());
        if (PQstatus(open) != CONNECTION_OK)
            connection_.reset();
        throw;
    }
}

std::vector<StoredRoom> PgLineStore::rooms()
{
    const PgResult result = run("SELECT id, name FROM rooms ORDER BY id");
    std::vector<StoredRoom> found;
    for (int row = 0; row < PQntuples(result.get()); ++row)
        found.push_back({int8At(result.get(), row, 0), std::string(bytesAt(result.get(), row, 1))});
    return found;
}

std::optional<long long> PgLineStore::createRoom(std::string_view name)
{
    const PgResult result = run(kInsertRoom, {{name, true}});
    if (PQntuples(result.get()) == 0)
        return std::nullopt;
    return int8At(result.get(), 0, 0);
}

std::vector<long long> PgLineStore::appendLines(const std::vector<std::pair<long long, std::string_view>> &lines)
{
    std::vector<std::int64_t> rooms;
    std::vector<std::string_view> texts;
    for (const auto &[room, text] : lines) {
        rooms.push_back(room);
        texts.push_back(text);
    }
    const PgResult result = run(kInsertLines, {{binaryArray(rooms), true}, {binaryArray(texts), true}});
    const auto ids = int8ArrayAt(result.get(), 0, 0);
    return {ids.begin(), ids.end()};
}

void PgLineStore::readPaged(const char *sql, const std::optional<long long> &roomId, long long from,
                            const PageVisitor &visit)
{
    const std::string room = roomId ? number(*roomId) : std::string();
    const std::string size = number(settings_.readBatch);
    std::string key = number(from);
    while (true) {
        std::vector<PgParam> params;
        if (roomId)
            params.push_back({room});
        params.push_back({key});
        params.push_back({size});
        const PgResult page = run(sql, params);
        const int count = PQntuples(page.get());
        for (int row = 0; row < count; ++row) {
            if (!visit(page.get(), row))
                return;
        }
        if (count < settings_.readBatch)
            return;
        key = number(int8At(page.get(), count - 1, 0));
    }
}

void PgLineStore::readNewestFirst(long long roomId, const LineVisitor &visit)
{
    readPaged("SELECT id, text FROM lines WHERE room_id = $1::bigint AND id < $2::bigint"
              " ORDER BY id DESC LIMIT $3::int",
              roomId, std::numeric_limits<long long>::max(),
              [&](const PGresult *page, int row) { return visit(int8At(page, row, 0), bytesAt(page, row, 1)); });
}

void PgLineStore::readInOrder(long long roomId, const LineVisitor &visit)
{
    readPaged("SELECT id, text FROM lines WHERE room_id = $1::bigint AND id > $2::bigint ORDER BY id LIMIT $3::int",
              roomId, 0,
              [&](const PGresult *page, int row) { return visit(int8At(page, row, 0), bytesAt(page, row, 1)); });
}

void PgLineStore::readAfter(long long lineId, const FeedVisitor &visit)
{
    readPaged("SELECT id, room_id, text FROM lines WHERE id > $1::bigint ORDER BY id LIMIT $2::int", std::nullopt,
              lineId, [&](const PGresult *page, int row) {
                  visit(int8At(page, row, 0), int8At(page, row, 1), bytesAt(page, row, 2));
                  return true;
              });
}

long long PgLineStore::newestLineId()
{
    const PgResult result = run("SELECT coalesce(max(id), 0) FROM lines");
    return int8At(result.get(), 0, 0);
}

} // namespace quillo::server
