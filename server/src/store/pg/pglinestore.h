#pragma once

#include "base/logfn.h"
#include "store/linestore.h"
#include "store/pg/backoff.h"
#include "store/pg/pgconn.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

namespace quillo::server {

// Creates the tables where they are missing, one server at a time.
void createSchema(PGconn *connection);

struct PgSettings {
    // Pauses between attempts to reach a lost database: doubling from the
    // first to the longest.
    std::chrono::milliseconds firstRetry{100};
    std::chrono::milliseconds longestRetry{5000};
    // Lines read per statement when walking the history or catching up.
    int readBatch = 2000;
    // Every call's bound: connecting, and each statement (the database's
    // statement_timeout; the client gives up a quarter later, when the
    // database itself is silent). A commit cut off by the bound is settled
    // within the same bound again.
    std::chrono::milliseconds callTimeout{5000};
};

// Rooms and lines in PostgreSQL, shared by any number of servers.
//
// One order for all of them: lines are inserted under a lock that the
// database holds until the commit, so line ids grow in commit order, and
// "every line after id N" never skips a line that commits later. The commit
// does not wait for the disk, so that the lock is held briefly;
// awaitDurable() waits, on a connection of its own, for every commit made
// before it. Other servers may show a line a few milliseconds before it is
// on disk; no say is acknowledged before. Each commit
// of lines is announced on the channel "quillo_lines" (its newest id), each
// new room on "quillo_rooms"; PgChangeFeed listens.
//
// While the database is unreachable every call throws StoreUnavailable: the
// connection is retried at the next call, but no sooner than a pause that
// doubles with each failure. Losses and recoveries go to `log`.
//
// A commit whose answer never came (the connection broke, or the database
// went silent) is settled before anything else is written: each batch of
// lines also records this store's token and the batch's number in
// line_batches, in the same transaction; on a new connection the old
// backend is ended first, so that it can no longer commit, and then the
// token tells whether the batch was stored. Until that is known the lines
// are neither acknowledged nor called lost (StoreOutcomeUnknown).
class PgLineStore final : public LineStore {
public:
    // Connects and creates the tables. Throws StoreUnavailable or StoreError.
    PgLineStore(PgTarget target, LogFn log, PgSettings settings = {});

    [[nodiscard]] std::vector<StoredRoom> rooms() override;
    [[nodiscard]] std::optional<long long> createRoom(std::string_view name) override;
    [[nodiscard]] std::vector<long long> appendLines(
        const std::vector<std::pair<long long, std::string_view>> &lines) override;
    void awaitDurable() override;
    [[nodiscard]] std::optional<long long> replaceLine(long long roomId, std::string_view text,
                                                       std::string_view mark) override;
    void readNewestFirst(long long roomId, const LineVisitor &visit) override;
    void readInOrder(long long roomId, const LineVisitor &visit) override;
    void readAfter(long long lineId, const FeedVisitor &visit) override;
    [[nodiscard]] long long newestLineId() override;
    [[nodiscard]] std::string identity() override { return identity_; }
    void backupTo(const std::filesystem::path &file) override;

private:
    struct Unsettled {
        long long batch = 0;
        int backendPid = 0;
        std::size_t lines = 0;
    };

    // A working connection, with any unsettled batch settled first.
    PGconn *connection();
    // A working connection, as it is.
    PGconn *connect();
    // Sets the bound and prepares the statements on a new connection.
    void prepare(PGconn *open);
    // Runs a statement (SQL, or the name of a prepared one) within the call
    // bound. A write whose outcome is open throws StoreOutcomeUnknown, a
    // read StoreUnavailable.
    PgResult run(const char *sql, const std::vector<PgParam> &params = {}, bool write = false, bool prepared = false);
    [[nodiscard]] std::chrono::steady_clock::time_point deadline() const;
    // Whether the backend of a lost connection is gone, ending it if not.
    [[nodiscard]] bool endBackend(PGconn *open, int pid);
    // The ids of the unsettled batch if it was stored, nullopt if not.
    // Throws StoreOutcomeUnknown while that cannot be found out.
    [[nodiscard]] std::optional<std::vector<long long>> settle(PGconn *open);
    // The room's id if a room of that name exists; StoreOutcomeUnknown while
    // the backend that created it may still run.
    [[nodiscard]] std::optional<long long> settleRoom(std::string_view name);
    // Walks a query's rows a page of `readBatch` at a time. Its parameters:
    // the room id when given, then the key to go on from (`from`, then the
    // first column of each page's last row), then the page size. False from
    // `visit` ends the walk.
    using PageVisitor = std::function<bool(const PGresult *page, int row)>;
    void readPaged(const char *sql, const std::optional<long long> &roomId, long long from, const PageVisitor &visit);

    const PgTarget target_;
    const LogFn log_;
    const PgSettings settings_;
    const long long writerToken_;
    long long batch_ = 0;
    std::optional<Unsettled> unsettled_;
    int lostBackend_ = 0;
    PgConnection connection_;
    // awaitDurable()'s own, used by that caller alone.
    PgConnection flushConnection_;
    Backoff retry_;
    std::string identity_;
};

} // namespace quillo::server
