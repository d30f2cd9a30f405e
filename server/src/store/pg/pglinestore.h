#pragma once

#include "base/logfn.h"
#include "store/linestore.h"
#include "store/pg/backoff.h"
#include "store/pg/pgconn.h"

#include <chrono>
#include <functional>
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
};

// Rooms and lines in PostgreSQL, shared by any number of servers.
//
// One order for all of them: lines are inserted under a lock that the
// database holds until the commit, so line ids grow in commit order, and
// "every line after id N" never skips a line that commits later. Each commit
// of lines is announced on the channel "quillo_lines" (its newest id), each
// new room on "quillo_rooms"; PgChangeFeed listens.
//
// While the database is unreachable every call throws StoreUnavailable: the
// connection is retried at the next call, but no sooner than a pause that
// doubles with each failure. Losses and recoveries go to `log`.
class PgLineStore final : public LineStore {
public:
    // Connects and creates the tables. Throws StoreUnavailable or StoreError.
    PgLineStore(PgTarget target, LogFn log, PgSettings settings = {});

    [[nodiscard]] std::vector<StoredRoom> rooms() override;
    [[nodiscard]] std::optional<long long> createRoom(std::string_view name) override;
    [[nodiscard]] std::vector<long long> appendLines(
        const std::vector<std::pair<long long, std::string_view>> &lines) override;
    void readNewestFirst(long long roomId, const LineVisitor &visit) override;
    void readInOrder(long long roomId, const LineVisitor &visit) override;
    void readAfter(long long lineId, const FeedVisitor &visit) override;
    [[nodiscard]] long long newestLineId() override;
    [[nodiscard]] std::string identity() override { return identity_; }
    void backupTo(const std::filesystem::path &file) override;

private:
    PGconn *connection();
    PgResult run(const char *sql, const std::vector<PgParam> &params = {});
    // Walks a query's rows a page of `readBatch` at a time. Its parameters:
    // the room id when given, then the key to go on from (`from`, then the
    // first column of each page's last row), then the page size. False from
    // `visit` ends the walk.
    using PageVisitor = std::function<bool(const PGresult *page, int row)>;
    void readPaged(const char *sql, const std::optional<long long> &roomId, long long from, const PageVisitor &visit);

    const PgTarget target_;
    const LogFn log_;
    const PgSettings settings_;
    PgConnection connection_;
    Backoff retry_;
    std::string identity_;
};

} // namespace quillo::server
