#include "store/pg/pglinestore.h"

#include <algorithm>
#include <limits>
#include <random>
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
    // How many of a room's lines were replaced (a removed line): part of
    // its transcript's tag. Added after the first version.
    "ALTER TABLE rooms ADD COLUMN IF NOT EXISTS edits bigint NOT NULL DEFAULT 0",
    // The identity (see LineStore::identity()): drawn once, kept for good.
    "CREATE TABLE IF NOT EXISTS store_identity (token text NOT NULL)",
    "INSERT INTO store_identity (token) SELECT left(md5(random()::text || clock_timestamp()::text), 16)"
    " WHERE NOT EXISTS (SELECT 1 FROM store_identity)",
    // Each server's last batch of lines: its number and the lines' ids,
    // written in the batch's own transaction.
    "CREATE TABLE IF NOT EXISTS line_batches ("
    " writer bigint PRIMARY KEY, batch bigint NOT NULL, ids bigint[] NOT NULL)",
    // One row per server, written by the commits that wait for the disk.
    "CREATE TABLE IF NOT EXISTS flushes (writer bigint PRIMARY KEY, count bigint NOT NULL)",
};

// The drawn token, and the lines table's own id: a dump restored into any
// database makes the table anew, so its restored lines, whose ids may
// repeat ids that served other text before, get a new identity.
constexpr const char *kIdentity =
    "SELECT min(token) || '-' || 'lines'::regclass::oid::text FROM store_identity";

// One statement, so one round trip and its own transaction. The
// transaction lock is taken before any id is drawn and held to the commit;
// the notification goes out at the commit.
//
// The commit does not wait for the disk (synchronous_commit off for this
// transaction alone), so the lock is not held through a disk flush and the
// next commit, here or on another server, need not wait for it; the says
// are acknowledged only after kFlush, whose commit does wait, and the
// database writes its log in order, so that flush covers this commit too.
constexpr const char *kInsertLines =
    "WITH serialized AS (SELECT pg_advisory_xact_lock(5175696102)),"
    " unflushed AS (SELECT set_config('synchronous_commit', 'off', true)),"
    " stored AS ("
    "  INSERT INTO lines (room_id, text)"
    "  SELECT said.room_id, said.text"
    "  FROM serialized, unflushed, unnest($1::bigint[], $2::bytea[]) WITH ORDINALITY AS said (room_id, text, n)"
    "  ORDER BY said.n"
    "  RETURNING id),"
    " batch AS (SELECT array_agg(id ORDER BY id) AS ids, max(id) AS newest FROM stored),"
    " marked AS ("
    "  INSERT INTO line_batches (writer, batch, ids) SELECT $3::bigint, $4::bigint, ids FROM batch"
    "  ON CONFLICT (writer) DO UPDATE SET batch = excluded.batch, ids = excluded.ids)"
    " SELECT ids, pg_notify('quillo_lines', newest::text) FROM batch";

constexpr const char *kInsertLinesName = "quillo_insert_lines";

// A commit that waits for the disk: it writes a row of its own, since a
// transaction that writes nothing has nothing to flush, and a row of this
// server's alone, so that no commit of lines waits for its lock.
constexpr const char *kFlush = "INSERT INTO flushes (writer, count) VALUES ($1::bigint, 1)"
                               " ON CONFLICT (writer) DO UPDATE SET count = flushes.count + 1";

constexpr const char *kInsertRoom =
    "WITH created AS (INSERT INTO rooms (name) VALUES ($1) ON CONFLICT (name) DO NOTHING RETURNING id)"
    " SELECT id, pg_notify('quillo_rooms', id::text) FROM created";

std::string number(long long value)
{
    return std::to_string(value);
}

long long drawWriterToken()
{
    std::random_device device;
    return static_cast<long long>(((static_cast<unsigned long long>(device()) << 32) ^ device()) >> 1);
}

bool boolAt(const PGresult *result, int row, int column)
{
    return PQgetlength(result, row, column) == 1 && PQgetvalue(result, row, column)[0] != 0;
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
    : target_(std::move(target)), log_(std::move(log)), settings_(settings), writerToken_(drawWriterToken()),
      retry_(settings.firstRetry, settings.longestRetry)
{
    connection_ = pgConnect(target_, settings_.callTimeout);
    createSchema(connection_.get());
    prepare(connection_.get());
    const PgResult identity = pgExec(connection_.get(), kIdentity);
    identity_ = bytesAt(identity.get(), 0, 0);
    log_("quillo-server: using " + describe(connection_.get()));
}

void PgLineStore::backupTo(const std::filesystem::path &)
{
    throw StoreError("a PostgreSQL database is copied with its own tools (pg_dump), not with --backup");
}

void PgLineStore::prepare(PGconn *open)
{
    pgExec(open, ("SET statement_timeout = " + number(settings_.callTimeout.count())).c_str(), {}, deadline());
    pgPrepare(open, kInsertLinesName, kInsertLines, deadline());
}

std::chrono::steady_clock::time_point PgLineStore::deadline() const
{
    return std::chrono::steady_clock::now() + settings_.callTimeout + settings_.callTimeout / 4;
}

PGconn *PgLineStore::connection()
{
    PGconn *open = connect();
    if (!unsettled_)
        return open;
    const std::size_t lines = unsettled_->lines;
    try {
        const bool stored = settle(open).has_value();
        log_("quillo-server: " + number(static_cast<long long>(lines)) +
             " said lines whose commit went unanswered were " + (stored ? "stored" : "not stored") +
             ", as the database shows now");
    } catch (const StoreOutcomeUnknown &error) {
        // Nothing is written while an earlier batch is open: its record would be overwritten.
        throw StoreUnavailable(error.what());
    }
    return open;
}

PGconn *PgLineStore::connect()
{
    if (connection_ && stillConnected(connection_.get()))
        return connection_.get();
    if (connection_) {
        // Found closed before use (the database restarted): reconnect at once.
        lostBackend_ = PQbackendPID(connection_.get());
        connection_.reset();
        log_("quillo-server: the database closed the connection; reconnecting");
    }
    if (retry_.waiting())
        throw StoreUnavailable("the database is unreachable");
    try {
        connection_ = pgConnect(target_, settings_.callTimeout);
        prepare(connection_.get());
    } catch (const StoreUnavailable &error) {
        connection_.reset();
        const auto pause = retry_.failed();
        log_(std::string("quillo-server: ") + error.what() + "; next try in " + std::to_string(pause.count()) +
             " ms");
        throw StoreUnavailable(error.what());
    }
    if (retry_.down())
        log_("quillo-server: reconnected to the " + describe(connection_.get()));
    retry_.succeeded();
    return connection_.get();
}

PgResult PgLineStore::run(const char *sql, const std::vector<PgParam> &params, bool write, bool prepared)
{
    PGconn *open = connection();
    try {
        return prepared ? pgExecPrepared(open, sql, params, deadline()) : pgExec(open, sql, params, deadline());
    } catch (const StoreUnavailable &error) {
        log_(std::string("quillo-server: ") + error.what());
        const bool unanswered = dynamic_cast<const StoreOutcomeUnknown *>(&error) != nullptr;
        if (unanswered || PQstatus(open) != CONNECTION_OK) {
            // Mid-statement or broken: this connection is done with.
            lostBackend_ = PQbackendPID(open);
            connection_.reset();
        }
        if (unanswered && !write)
            throw StoreUnavailable(error.what());
        throw;
    }
}

bool PgLineStore::endBackend(PGconn *open, int pid)
{
    if (pid == 0)
        return true;
    const auto wait = std::max<long long>(1, settings_.callTimeout.count() / 2);
    const PgResult ended = pgExec(open,
                                  "SELECT pg_terminate_backend($1::int, $2::bigint)"
                                  " OR NOT EXISTS (SELECT 1 FROM pg_stat_activity WHERE pid = $1::int)",
                                  {{number(pid)}, {number(wait)}}, deadline());
    return boolAt(ended.get(), 0, 0);
}

std::optional<std::vector<long long>> PgLineStore::settle(PGconn *open)
{
    try {
        // The old backend may hold the statement still, unread or waiting
        // for the lock: ended first, it can no longer commit after we look.
        if (!endBackend(open, unsettled_->backendPid))
            throw StoreOutcomeUnknown("the database still runs the commit of the lost connection");
        const PgResult found = pgExec(open, "SELECT batch, ids FROM line_batches WHERE writer = $1::bigint",
                                      {{number(writerToken_)}}, deadline());
        const bool stored = PQntuples(found.get()) == 1 && int8At(found.get(), 0, 0) == unsettled_->batch;
        unsettled_.reset();
        if (!stored)
            return std::nullopt;
        const auto ids = int8ArrayAt(found.get(), 0, 1);
        return std::vector<long long>(ids.begin(), ids.end());
    } catch (const StoreError &error) {
        if (PQstatus(open) != CONNECTION_OK || dynamic_cast<const StoreOutcomeUnknown *>(&error))
            connection_.reset();
        throw StoreOutcomeUnknown(std::string("cannot find out whether the lines were stored: ") + error.what());
    }
}

std::optional<long long> PgLineStore::settleRoom(std::string_view name)
{
    try {
        PGconn *open = connection();
        if (!endBackend(open, lostBackend_))
            throw StoreOutcomeUnknown("the database still runs the statement of the lost connection");
        const PgResult found = pgExec(open, "SELECT id FROM rooms WHERE name = $1", {{name, true}}, deadline());
        if (PQntuples(found.get()) == 0)
            return std::nullopt;
        return int8At(found.get(), 0, 0);
    } catch (const StoreError &error) {
        throw StoreOutcomeUnknown(std::string("cannot find out whether the room was created: ") + error.what());
    }
}

std::vector<StoredRoom> PgLineStore::rooms()
{
    const PgResult result = run("SELECT id, name, edits FROM rooms ORDER BY id");
    std::vector<StoredRoom> found;
    for (int row = 0; row < PQntuples(result.get()); ++row)
        found.push_back({int8At(result.get(), row, 0), std::string(bytesAt(result.get(), row, 1)),
                         int8At(result.get(), row, 2)});
    return found;
}

std::optional<long long> PgLineStore::replaceLine(long long roomId, std::string_view text, std::string_view mark)
{
    // One statement: the line, the room's count of edits and the notice to
    // the other servers change together. The old row version stays in the
    // table's file until a vacuum reuses its space, and in the database's
    // write-ahead log and archives: no row holds the text.
    const PgResult result =
        run("WITH target AS (SELECT id FROM lines WHERE room_id = $1::bigint AND text = $2"
            "  ORDER BY id DESC LIMIT 1),"
            " changed AS (UPDATE lines SET text = $3 FROM target WHERE lines.id = target.id RETURNING lines.id),"
            " counted AS (UPDATE rooms SET edits = edits + 1 WHERE id = $1::bigint AND EXISTS (SELECT 1 FROM changed)),"
            " told AS (SELECT pg_notify('quillo_rooms', '') WHERE EXISTS (SELECT 1 FROM changed))"
            " SELECT changed.id FROM changed LEFT JOIN told ON true",
            {{number(roomId)}, {text, true}, {mark, true}}, true);
    if (PQntuples(result.get()) == 0)
        return std::nullopt;
    return int8At(result.get(), 0, 0);
}

std::optional<long long> PgLineStore::createRoom(std::string_view name)
{
    PgResult result;
    try {
        result = run(kInsertRoom, {{name, true}}, true);
    } catch (const StoreOutcomeUnknown &) {
        // Asked at once on a new connection: a room that exists now was made
        // by this statement, or by another server just before, and either way
        // the name is taken as asked.
        if (const auto id = settleRoom(name))
            return *id;
        throw StoreUnavailable("the connection to the database broke before the room was created");
    }
    if (PQntuples(result.get()) == 0)
        return std::nullopt;
    return int8At(result.get(), 0, 0);
}

void PgLineStore::awaitDurable()
{
    // On a connection of its own, so that commits of lines go on meanwhile.
    try {
        if (!flushConnection_ || !stillConnected(flushConnection_.get())) {
            flushConnection_.reset();
            flushConnection_ = pgConnect(target_, settings_.callTimeout);
            pgExec(flushConnection_.get(), ("SET statement_timeout = " + number(settings_.callTimeout.count())).c_str(),
                   {}, deadline());
        }
        pgExec(flushConnection_.get(), kFlush, {{number(writerToken_)}}, deadline());
    } catch (const StoreError &error) {
        flushConnection_.reset();
        throw StoreOutcomeUnknown(std::string("cannot make sure that the lines reached the disk: ") + error.what());
    }
}

std::vector<long long> PgLineStore::appendLines(const std::vector<std::pair<long long, std::string_view>> &lines)
{
    std::vector<std::int64_t> rooms;
    std::vector<std::string_view> texts;
    for (const auto &[room, text] : lines) {
        rooms.push_back(room);
        texts.push_back(text);
    }
    const long long batch = ++batch_;
    PgResult result;
    try {
        result = run(kInsertLinesName,
                     {{binaryArray(rooms), true}, {binaryArray(texts), true}, {number(writerToken_)}, {number(batch)}},
                     true, true);
    } catch (const StoreOutcomeUnknown &) {
        unsettled_ = Unsettled{batch, lostBackend_, lines.size()};
        // Asked at once on a new connection, so that a commit whose answer
        // was lost on the way is acknowledged, not called lost.
        PGconn *open = nullptr;
        try {
            open = connect();
        } catch (const StoreUnavailable &error) {
            throw StoreOutcomeUnknown(error.what());
        }
        if (auto stored = settle(open))
            return std::move(*stored);
        throw StoreUnavailable("the connection to the database broke before the lines were committed");
    }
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
