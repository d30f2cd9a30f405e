#pragma once

#include "base/uniquefd.h"
#include "store/pg/pglinestore.h"

#include <functional>
#include <thread>

namespace quillo::server {

// What other servers committed since the last report.
struct FeedChanges {
    bool rooms = false; // rooms were made: read the list again
    bool lines = false; // lines were committed, up to `newestLine`
    // The newest line id a notice named; the largest long long when not
    // known (at the start, after a lost connection): read all that is new.
    long long newestLine = 0;
};

// Tells what other servers commit to the database: a connection of its own
// LISTENs for new lines and rooms, and `changed` is called on the feed's
// thread with what it heard, for the store above to read them in commit
// order. `changed` throws StoreUnavailable when it cannot read them yet; it
// is then called again, with what came meanwhile added. After a lost
// connection the feed reconnects with a growing pause, logging each loss and
// the recovery, and reports that all may be new, so nothing said meanwhile
// is missed.
class PgChangeFeed {
public:
    using Changed = std::function<void(const FeedChanges &changes)>;
    // Starts following at once, on a thread of its own.
    PgChangeFeed(PgTarget target, Changed changed, LogFn log, PgSettings settings = {});
    // Stops following; the store may go after this.
    ~PgChangeFeed();
    PgChangeFeed(const PgChangeFeed &) = delete;
    PgChangeFeed &operator=(const PgChangeFeed &) = delete;

private:
    void run();
    void follow(PGconn *connection);
    // False when stopping; waits at most `pause` (forever when negative).
    bool wait(PGconn *connection, std::chrono::milliseconds pause);

    const PgTarget target_;
    const Changed changed_;
    const LogFn log_;
    const PgSettings settings_;
    UniqueFd stopFd_;
    std::thread thread_;
};

} // namespace quillo::server
