/*
 * Keeps room transcripts in memory as a copy of PostgreSQL tables that several servers can share,
 * and serves reads from that copy. Says and new rooms go out over writer_ under writerMutex_,
 * while a listener thread with its own connection follows notifications about other servers'
 * changes. Both paths end in addRooms and applyLines, which update the copy under applyMutex_ and
 * publish it to readers under stateMutex_. Locks are taken in that order: writerMutex_,
 * applyMutex_, stateMutex_. applied_ is the id of the newest line taken into the copy and only
 * grows.
 */
#include "pgstore.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

namespace quillo::server {

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::size_t kFirstCapacity = 4096;

// Session lock that lets only one server at a time create the tables.
constexpr const char *kSchemaLock = "SELECT pg_advisory_lock(5175696101)";
constexpr const char *kSchemaUnlock = "SELECT pg_advisory_unlock(5175696101)";

// Safe to repeat at every start thanks to IF NOT EXISTS. The UNIQUE on rooms.name is also what ON
// CONFLICT (name) in kInsertRoom relies on.
constexpr const char *kSchema[] = {
    "CREATE TABLE IF NOT EXISTS rooms ("
    " id bigserial PRIMARY KEY, name bytea NOT NULL UNIQUE)",
    "CREATE TABLE IF NOT EXISTS lines ("
    " id bigserial PRIMARY KEY, room_id bigint NOT NULL REFERENCES rooms (id), text bytea NOT NULL)",
    "CREATE INDEX IF NOT EXISTS lines_by_room ON lines (room_id, id)",
};

// One statement, so one round trip and its own transaction. The
// transaction lock is taken before any id is drawn and held to the commit:
// ids therefore grow in commit order across all servers, and "every line
// after id N" never skips a line that commits later. The notification goes
// out at the commit.
constexpr const char *kInsertLines =
    "WITH serialized AS (SELECT pg_advisory_xact_lock(5175696102)),"
    " stored AS ("
    "  INSERT INTO lines (room_id, text)"
    "  SELECT said.room_id, said.text"
    "  FROM serialized, unnest($1::bigint[], $2::bytea[]) WITH ORDINALITY AS said (room_id, text, n)"
    "  ORDER BY said.n"
    "  RETURNING id)"
    " SELECT min(id), max(id), pg_notify('quillo_lines', max(id)::text) FROM stored";

// For a name that is already taken, `created` is empty: no row comes back and no notification is
// sent. createRoom tells the two cases apart by the row count.
constexpr const char *kInsertRoom =
    "WITH created AS (INSERT INTO rooms (name) VALUES ($1) ON CONFLICT (name) DO NOTHING RETURNING id)"
    " SELECT id, pg_notify('quillo_rooms', '') FROM created";

// The range excludes $1 and includes $2, so passing applied_ as $1 neither repeats the last line
// nor skips the next.
constexpr const char *kLinesAfter =
    "SELECT id, room_id, text FROM lines WHERE id > $1::bigint AND id <= $2::bigint ORDER BY id LIMIT $3::int";

std::string millisecondsText(std::chrono::milliseconds pause)
{
    return std::to_string(pause.count()) + " ms";
}

// Appends `text` and a line end to a room's bytes.
void appendLine(std::shared_ptr<TextBuffer> &buffer, std::size_t &size, std::string_view text)
{
    // With 4090 bytes used of 4096, a 10-byte line needs 4102, so the new capacity is max(4096,
    // 4102, 8192) = 8192. Doubling keeps the copying small over many appends.
    const std::size_t needed = size + text.size() + kLineEnd.size();
    if (needed > buffer->capacity) {
        // A new, larger buffer; transcripts still being sent keep the old one.
        auto grown = std::make_shared<TextBuffer>();
        grown->capacity = std::max({kFirstCapacity, needed, buffer->capacity * 2});
        grown->bytes = std::make_unique_for_overwrite<char[]>(grown->capacity);
        if (size > 0)
            std::memcpy(grown->bytes.get(), buffer->bytes.get(), size);
        buffer = std::move(grown);
    }
    // Writes only past `size`. Published transcripts cover no more than the bytes before it, so
    // they can be read without a lock while a line is added to the same buffer.
    char *end = buffer->bytes.get() + size;
    if (!text.empty())
        std::memcpy(end, text.data(), text.size());
    std::memcpy(end + text.size(), kLineEnd.data(), kLineEnd.size());
    size = needed;
}

} // namespace

// The lock belongs to the session, not to a transaction, so it has to be released on the error
// path too. The lobby is added only when there is no room at all.
void createSchema(PGconn *connection, bool withLobby)
{
    pgExec(connection, kSchemaLock);
    try {
        for (const char *statement : kSchema)
            pgExec(connection, statement);
        if (withLobby)
            pgExec(connection, "INSERT INTO rooms (name) SELECT 'lobby'::bytea WHERE NOT EXISTS (SELECT 1 FROM rooms)");
    } catch (...) {
        pgExec(connection, kSchemaUnlock);
        throw;
    }
    pgExec(connection, kSchemaUnlock);
}

// Loads everything before returning, so the first reader finds complete transcripts; a database
// that cannot be reached makes the constructor throw. The listener starts last because it uses the
// members set up here, stopFd_ among them.
PgStore::PgStore(PgTarget target, LogWriter &log, Settings settings)
    : target_(std::move(target)), log_(log), settings_(settings), writerPause_(settings.firstRetry)
{
    writer_ = pgConnect(target_);
    PGconn *connection = writer_.get();
    createSchema(connection, true);
    {
        std::lock_guard apply(applyMutex_);
        addRooms(pgExec(connection, "SELECT id, name FROM rooms ORDER BY id").get());
    }
    catchUp(connection, std::numeric_limits<std::int64_t>::max());
    log_.write("quillo-server: using " + describe(connection) + ", " + std::to_string(rooms_.size()) +
               " rooms up to line " + std::to_string(applied_));

    stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0)
        throw StoreError(std::string("cannot create an eventfd: ") + std::strerror(errno));
    listener_ = std::thread([this] { listen(); });
}

PgStore::~PgStore()
{
    // The eventfd is never read, so it stays readable after this one write and stops the listener
    // in either of its waits. A connection attempt or statement already running is not
    // interrupted; join waits for it.
    const std::uint64_t one = 1;
    if (stopFd_ >= 0 && ::write(stopFd_, &one, sizeof one) < 0)
        log_.write("quillo-server: cannot signal the database listener to stop");
    if (listener_.joinable())
        listener_.join();
    if (stopFd_ >= 0)
        ::close(stopFd_);
}

// The lock covers only the lookup and the copying of the pointer. The caller keeps a fixed
// snapshot, however many lines follow, or gets nullptr for an unknown room.
std::shared_ptr<const Transcript> PgStore::transcript(std::string_view room) const
{
    std::shared_lock lock(stateMutex_);
    const auto it = rooms_.find(room);
    return it == rooms_.end() ? nullptr : it->second->current;
}

std::shared_ptr<const std::string> PgStore::roomList() const
{
    std::shared_lock lock(stateMutex_);
    return roomList_;
}

// Takes applyMutex_, so it waits for a batch being applied and must not be called with that mutex
// held.
std::int64_t PgStore::newestLine() const
{
    std::lock_guard apply(applyMutex_);
    return applied_;
}

// Call with writerMutex_ held. Returns a working connection or throws StoreUnavailable. After a
// failed attempt, calls fail at once until nextWriterTry_, so that requests do not each wait for a
// connection timeout.
PGconn *PgStore::writer()
{
    if (writer_ && stillConnected(writer_.get()))
        return writer_.get();
    if (writer_) {
        // Found closed before use (the database restarted): reconnect at once.
        writer_.reset();
        log_.write("quillo-server: the database closed the connection for writes; reconnecting");
    }
    const auto now = std::chrono::steady_clock::now();
    if (writerDown_ && now < nextWriterTry_)
        throw StoreUnavailable("the database is unreachable");
    try {
        writer_ = pgConnect(target_);
    } catch (const StoreUnavailable &error) {
        writerDown_ = true;
        // The pause counts from the start of the attempt, as `now` was read before it. With a
        // first retry of 100 ms and a longest of 1000 ms, the pauses are 100, 200, 400, 800, then
        // 1000 ms.
        nextWriterTry_ = now + writerPause_;
        log_.write(std::string("quillo-server: ") + error.what() + "; next try in " + millisecondsText(writerPause_));
        writerPause_ = std::min(writerPause_ * 2, settings_.longestRetry);
        throw;
    }
    if (writerDown_)
        log_.write("quillo-server: reconnected to the " + describe(writer_.get()) + " for writes");
    writerDown_ = false;
    writerPause_ = settings_.firstRetry;
    return writer_.get();
}

// Always ends in the throw, which is why createRoom needs no return after its handler. The
// connection is dropped only if libpq itself reports it broken; writer() then opens a new one.
void PgStore::writerLost(const StoreUnavailable &error)
{
    log_.write(std::string("quillo-server: ") + error.what());
    if (writer_ && PQstatus(writer_.get()) != CONNECTION_OK)
        writer_.reset();
    throw error;
}

// The result has one entry per input line, false where the room does not exist even in the
// database. All other lines are stored in one statement, so either all of them are committed or
// none.
std::vector<bool> PgStore::appendAll(const std::vector<LineToStore> &lines)
{
    std::vector<bool> stored(lines.size(), false);
    std::lock_guard write(writerMutex_);
    PGconn *connection = writer();
    try {
        const auto roomIds = [&] {
            std::vector<std::int64_t> ids;
            std::vector<std::string_view> unknown;
            std::shared_lock lock(stateMutex_);
            for (const auto &say : lines) {
                const auto it = rooms_.find(say.room);
                // 0 stands for an unknown room; ids drawn from a bigserial start at 1.
                ids.push_back(it == rooms_.end() ? 0 : it->second->id);
                if (it == rooms_.end())
                    unknown.push_back(say.room);
            }
            return std::pair(ids, unknown);
        };
        auto [ids, unknown] = roomIds();
        if (!unknown.empty()) {
            // Perhaps made on another server a moment ago.
            resolveRooms(connection, unknown);
            ids = roomIds().first;
        }

        std::vector<std::int64_t> targets;
        std::vector<std::string_view> texts;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (ids[i] == 0)
                continue;
            stored[i] = true;
            targets.push_back(ids[i]);
            texts.push_back(lines[i].line);
        }
        if (targets.empty())
            return stored;
        const PgResult result =
            pgExec(connection, kInsertLines, {{binaryArray(targets), true}, {binaryArray(texts), true}});
        // Committed. Bring this server's transcripts up to the new lines
        // before the says are answered: straight from memory when no other
        // server's lines came in between, else read back in order.
        const std::int64_t first = int8At(result.get(), 0, 0);
        const std::int64_t newest = int8At(result.get(), 0, 1);
        bool applied = false;
        {
            std::lock_guard apply(applyMutex_);
            // With applied_ at 41, three lines stored as 42 to 44 pass both tests: 41 + 1 = 42 and
            // 44 - 42 + 1 = 3. Had another server taken 42, ours would start at 43 and the first
            // test would fail. It also fails if the listener has already applied our lines;
            // catchUp then finds nothing left to do.
            if (applied_ + 1 == first && newest - first + 1 == static_cast<std::int64_t>(targets.size())) {
                std::vector<NewLine> ours;
                for (std::size_t i = 0; i < targets.size(); ++i)
                    ours.push_back({first + static_cast<std::int64_t>(i), targets[i], texts[i]});
                applyLines(connection, ours);
                applied = true;
            }
        }
        if (!applied)
            catchUp(connection, newest);
    } catch (const StoreUnavailable &error) {
        // A connection lost during the commit leaves its outcome unknown:
        // the says are not acknowledged, though their lines may yet show.
        writerLost(error);
    }
    return stored;
}

// The first look in memory spares a round trip for known names. If two servers create the same
// name at once, the database decides and only one of them gets true.
bool PgStore::createRoom(std::string_view name)
{
    {
        std::shared_lock lock(stateMutex_);
        if (rooms_.contains(name))
            return false;
    }
    std::lock_guard write(writerMutex_);
    PGconn *connection = writer();
    try {
        const PgResult result = pgExec(connection, kInsertRoom, {{name, true}});
        const bool created = PQntuples(result.get()) == 1;
        // Done even when the insert added nothing: the room then exists through another server,
        // and this one should know it too.
        resolveRooms(connection, {name});
        return created;
    } catch (const StoreUnavailable &error) {
        writerLost(error);
    }
}

// Names the database does not have are simply absent from the result and stay unknown.
void PgStore::resolveRooms(PGconn *connection, const std::vector<std::string_view> &names)
{
    const PgResult rooms = pgExec(connection, "SELECT id, name FROM rooms WHERE name = ANY ($1::bytea[])",
                                  {{binaryArray(names), true}});
    std::lock_guard apply(applyMutex_);
    addRooms(rooms.get());
}

// Call with applyMutex_ held and stateMutex_ free. Rows for known ids are skipped, so passing the
// full table again is harmless. byId_ keeps bare pointers to rooms that rooms_ owns.
void PgStore::addRooms(const PGresult *rooms)
{
    std::vector<std::unique_ptr<Room>> added;
    for (int row = 0; row < PQntuples(rooms); ++row) {
        const std::int64_t id = int8At(rooms, row, 0);
        if (byId_.contains(id))
            continue;
        auto room = std::make_unique<Room>();
        room->id = id;
        room->name = std::string(bytesAt(rooms, row, 1));
        room->buffer = std::make_shared<TextBuffer>();
        room->current = std::make_shared<const Transcript>(room->buffer, 0);
        byId_.emplace(id, room.get());
        added.push_back(std::move(room));
    }
    if (added.empty())
        return;

    // Rooms can arrive out of id order (made on two servers at once); the
    // list is always in the order of creation.
    std::vector<const Room *> ordered;
    for (const auto &[id, room] : byId_)
        ordered.push_back(room);
    std::sort(ordered.begin(), ordered.end(), [](const Room *a, const Room *b) { return a->id < b->id; });
    auto list = std::make_shared<std::string>();
    // The list is built as a new string and swapped in below, so a reader that holds the old one
    // is not disturbed.
    for (const Room *room : ordered) {
        list->append(room->name);
        list->append(kLineEnd);
    }

    std::unique_lock lock(stateMutex_);
    for (auto &room : added) {
        std::string name = room->name;
        rooms_.emplace(std::move(name), std::move(room));
    }
    roomList_ = std::move(list);
}

// Holds applyMutex_ over all batches, so lines from the writer and the listener cannot interleave.
// The lock also makes a repeated call harmless: it starts from whatever applied_ has become.
void PgStore::catchUp(PGconn *connection, std::int64_t upTo)
{
    std::lock_guard apply(applyMutex_);
    while (applied_ < upTo) {
        const PgResult result = pgExec(connection, kLinesAfter,
                                       {{std::to_string(applied_)}, {std::to_string(upTo)},
                                        {std::to_string(settings_.catchUpBatch)}});
        const int count = PQntuples(result.get());
        std::vector<NewLine> lines;
        for (int row = 0; row < count; ++row)
            lines.push_back({int8At(result.get(), row, 0), int8At(result.get(), row, 1), bytesAt(result.get(), row, 2)});
        applyLines(connection, lines);
        if (count < settings_.catchUpBatch)
            break;
    }
}

// Call with applyMutex_ held, stateMutex_ free and the lines in ascending id order, since applied_
// takes each id in turn.
void PgStore::applyLines(PGconn *connection, const std::vector<NewLine> &lines)
{
    std::vector<Room *> changed;
    for (const auto &line : lines) {
        auto it = byId_.find(line.roomId);
        if (it == byId_.end()) {
            // A line can arrive before the notification of its room has been handled, so the rooms
            // are read again before it is placed.
            addRooms(pgExec(connection, "SELECT id, name FROM rooms ORDER BY id").get());
            it = byId_.find(line.roomId);
        }
        if (it != byId_.end()) {
            Room &room = *it->second;
            appendLine(room.buffer, room.size, line.text);
            if (std::find(changed.begin(), changed.end(), &room) == changed.end())
                changed.push_back(&room);
        }
        applied_ = line.id;
    }
    // The new transcripts are made before the exclusive lock is taken; readers wait only while
    // pointers are swapped, and see a batch's changes together.
    std::vector<std::shared_ptr<const Transcript>> next;
    for (const Room *room : changed)
        next.push_back(std::make_shared<const Transcript>(room->buffer, room->size));
    std::unique_lock lock(stateMutex_);
    for (std::size_t i = 0; i < changed.size(); ++i)
        changed[i]->current = std::move(next[i]);
}

// Body of the listener thread. Any failure drops the connection and starts over after a pause;
// since each round reads from applied_ onwards, changes made during an outage are picked up too.
void PgStore::listen()
{
    auto pause = settings_.firstRetry;
    bool lost = false;
    while (true) {
        try {
            const PgConnection connection = pgConnect(target_);
            pgExec(connection.get(), "LISTEN quillo_lines");
            pgExec(connection.get(), "LISTEN quillo_rooms");
            // Listening first, then reading: nothing committed in between is missed.
            {
                const PgResult rooms = pgExec(connection.get(), "SELECT id, name FROM rooms ORDER BY id");
                std::lock_guard apply(applyMutex_);
                addRooms(rooms.get());
            }
            catchUp(connection.get(), std::numeric_limits<std::int64_t>::max());
            if (lost)
                log_.write("quillo-server: following the database's changes again, caught up to line " +
                           std::to_string(newestLine()));
            lost = false;
            // Reset only after a complete catch-up, so a database that accepts connections but
            // fails soon after is still retried at growing intervals.
            pause = settings_.firstRetry;
            followChanges(connection.get());
            return; // stopping
        } catch (const std::exception &error) {
            log_.write(std::string("quillo-server: database change feed: ") + error.what() + "; next try in " +
                       millisecondsText(pause));
            lost = true;
        }
        if (waitForStop(pause))
            return;
        pause = std::min(pause * 2, settings_.longestRetry);
    }
}

// Returns only when stopping; a lost connection leaves by exception, and listen() reconnects.
void PgStore::followChanges(PGconn *connection)
{
    while (true) {
        // Statements read whatever notifications arrive meanwhile into
        // libpq's queue, where the socket no longer shows them: empty the
        // queue before every wait.
        bool roomsChanged = false;
        std::int64_t newest = 0;
        while (const PgNotification notice{PQnotifies(connection)}) {
            const std::string_view payload = notice->extra;
            if (std::string_view(notice->relname) == "quillo_rooms") {
                roomsChanged = true;
            } else {
                std::int64_t id = 0;
                std::from_chars(payload.data(), payload.data() + payload.size(), id);
                // Several notices lead to one read: payloads 52, 50 and 57 give 57, and catchUp
                // fetches everything up to it. A payload that is not a number leaves `id` at 0 and
                // changes nothing.
                newest = std::max(newest, id);
            }
        }
        if (roomsChanged) {
            const PgResult rooms = pgExec(connection, "SELECT id, name FROM rooms ORDER BY id");
            std::lock_guard apply(applyMutex_);
            addRooms(rooms.get());
        }
        // This server's own says were applied before they were answered;
        // only other servers' lines need reading.
        if (newest > newestLine())
            catchUp(connection, newest);
        // The statements above may have queued more notices, so the queue is checked again; only a
        // round that found none goes on to wait.
        if (roomsChanged || newest > 0)
            continue;

        pollfd fds[2] = {{PQsocket(connection), POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            throw StoreError(std::string("poll failed: ") + std::strerror(errno));
        }
        if (fds[1].revents)
            return;
        // Moves what arrived on the socket into libpq's queue, which the next round empties.
        if (PQconsumeInput(connection) == 0 || PQstatus(connection) != CONNECTION_OK)
            throw StoreUnavailable("lost the database: " + errorText(connection));
    }
}

// True once stopping was requested, false when the pause ran out. An interrupted poll also gives
// false, which merely brings the next attempt forward.
bool PgStore::waitForStop(std::chrono::milliseconds pause)
{
    pollfd stop{stopFd_, POLLIN, 0};
    return ::poll(&stop, 1, static_cast<int>(pause.count())) > 0;
}

} // namespace quillo::server
