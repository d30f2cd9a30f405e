#pragma once

#include "base/uniquefd.h"
#include "store/chatstore.h"
#include "store/pg/pglinestore.h"

#include <thread>

namespace quillo::server {

// Keeps a ChatStore on PostgreSQL up to date with what other servers commit:
// a connection of its own LISTENs for new lines and rooms and has the store
// read them, in commit order. After a lost connection it reconnects with a
// growing pause, logging each loss and the recovery, and catches up by line
// id, so nothing said meanwhile is missed.
class PgChangeFeed {
public:
    // Starts following at once, on a thread of its own.
    PgChangeFeed(PgTarget target, ChatStore &store, LogFn log, PgSettings settings = {});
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
    ChatStore &store_;
    const LogFn log_;
    const PgSettings settings_;
    UniqueFd stopFd_;
    std::thread thread_;
};

} // namespace quillo::server
