#pragma once

#include "chatstore.h"
#include "logwriter.h"
#include "pgconn.h"
#include "storage.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quillo::server {

// Creates the tables where they are missing, one server at a time; with
// `withLobby`, a database without rooms gets the room "lobby".
void createSchema(PGconn *connection, bool withLobby);

// Rooms and lines kept in PostgreSQL, shared by any number of servers, each
// serving the transcripts from its own memory like ChatStore.
//
// One order for every server: a say's lines are inserted under a lock that
// the database holds until the commit, so line ids grow in commit order, and
// every server applies lines strictly by id. A server learns of other
// servers' lines from LISTEN/NOTIFY and reads them by id ("everything after
// the last line I have"), which also catches up after a lost connection.
// A say is answered after its commit and after this server's transcripts
// hold it.
//
// While the database is unreachable, writes throw StoreUnavailable at once
// (no waiting on a dead connection), the transcripts stay as they were, and
// both connections are retried with a growing pause; each loss and each
// recovery is logged.
class PgStore final : public Store {
public:
    struct Settings {
        std::chrono::milliseconds firstRetry{100};
        std::chrono::milliseconds longestRetry{5000};
        // Lines read from the database per query while catching up.
        int catchUpBatch = 2000;
    };

    // Connects, creates the tables in an empty database (with the room
    // "lobby") and loads the transcripts. Throws StoreUnavailable or
    // StoreError when that fails.
    PgStore(PgTarget target, LogWriter &log, Settings settings);
    PgStore(PgTarget target, LogWriter &log) : PgStore(std::move(target), log, Settings{}) {}
    ~PgStore() override;
    PgStore(const PgStore &) = delete;
    PgStore &operator=(const PgStore &) = delete;

    [[nodiscard]] std::shared_ptr<const Transcript> transcript(std::string_view room) const override;
    [[nodiscard]] std::shared_ptr<const std::string> roomList() const override;
    std::vector<bool> appendAll(const std::vector<LineToStore> &lines) override;
    bool createRoom(std::string_view name) override;

    // The id of the newest line in this server's transcripts.
    [[nodiscard]] std::int64_t newestLine() const;

private:
    struct Room {
        std::int64_t id = 0;
        std::string name;
        std::shared_ptr<TextBuffer> buffer;
        std::size_t size = 0;
        std::shared_ptr<const Transcript> current;
    };
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    struct NewLine {
        std::int64_t id;
        std::int64_t roomId;
        std::string_view text;
    };

    PGconn *writer();
    [[noreturn]] void writerLost(const StoreUnavailable &error);
    void resolveRooms(PGconn *connection, const std::vector<std::string_view> &names);
    void addRooms(const PGresult *rooms);
    void catchUp(PGconn *connection, std::int64_t upTo);
    // With applyMutex_ held; `lines` follow the last applied line in id order.
    void applyLines(PGconn *connection, const std::vector<NewLine> &lines);
    void listen();
    void followChanges(PGconn *connection);
    bool waitForStop(std::chrono::milliseconds pause);

    const PgTarget target_;
    LogWriter &log_;
    const Settings settings_;

    // The connection for writes: says and new rooms.
    std::mutex writerMutex_;
    PgConnection writer_;
    bool writerDown_ = false;
    std::chrono::steady_clock::time_point nextWriterTry_;
    std::chrono::milliseconds writerPause_;

    // Held while lines or rooms are added to memory, so that lines land in
    // id order whichever connection read them.
    mutable std::mutex applyMutex_;
    std::int64_t applied_ = 0;
    std::unordered_map<std::int64_t, Room *> byId_;

    // Guards what readers look at: the room table and the published pointers.
    mutable std::shared_mutex stateMutex_;
    std::unordered_map<std::string, std::unique_ptr<Room>, NameHash, std::equal_to<>> rooms_;
    std::shared_ptr<const std::string> roomList_;

    int stopFd_ = -1;
    std::thread listener_;
};

} // namespace quillo::server
