#pragma once

#include "base/logfn.h"
#include "store/chatstore.h"
#include "store/roomwaiters.h"
#include "store/windowloader.h"
#include "store/writer.h"

#include <chrono>

namespace quillo::server {

struct StoreServiceSettings {
    // Hears the writer's failures and its figures at the end.
    LogFn log;
    // A write still queued this long behind a stalled database is answered
    // Unavailable without being tried.
    std::chrono::milliseconds writeWait{5000};
    // A request waits at most this long for its room's window to be read.
    std::chrono::milliseconds loadWait{5000};
    // How many requests may wait for their room to change.
    RoomWaitersSettings waiting;
};

// What a request hands off instead of waiting: the writer, which carries out
// says and new rooms; the window loader, which reads rooms' windows not in
// memory; and the room waiters, where a request waits for its room to
// change. The HTTP layer suspends a connection, hands its work here, and is
// called back to resume it.
//
// The server's threads, what each may wait on, and the locks:
//
//   main          waits for SIGINT/SIGTERM (sigwait), then stops the daemon
//                 (and with it this service), the change feed and the store,
//                 in that order.
//   HTTP pool     libmicrohttpd's threads (--threads): parse requests and
//                 answer them from memory. They wait on nothing but the
//                 sockets: never on a database, a disk or the writer. A write
//                 (a say, a new room) suspends its connection and goes to the
//                 writer's queue; the writer resumes the connection with the
//                 reply. A transcript whose window is not in memory goes the
//                 same way to the window loader, and one that may wait for a
//                 change to the room waiters. Locks taken: ChatStore's state
//                 lock, shared and briefly, to pick up a published transcript
//                 or room list; the Writer's, the WindowLoader's or the
//                 RoomWaiters' lock, briefly, to queue a write, a load or a
//                 wait; the daemon's incoming lock, briefly, as a connection
//                 starts and ends waiting for a request's headers or being
//                 sent a reply; the Lingerer's lock, briefly, as a
//                 connection closes with its peer's bytes unread.
//   header watch  the HttpDaemon's own thread: waits on its clock until the
//                 oldest connection still sending its headers is overdue
//                 (--header-timeout), then shuts its socket down for the pool
//                 to close. Takes the daemon's incoming lock.
//   writer        the Writer's committing thread: the only caller that
//                 changes the database. Waits on the database, each call
//                 bounded (SQLite's busy timeout; for PostgreSQL the
//                 connect, statement and settle bounds of PgSettings). Holds
//                 ChatStore's write lock across a commit and the matching
//                 change in memory, and takes the state lock exclusively
//                 only to publish; then, still under the write lock, wakes
//                 the waits of the rooms it changed (the RoomWaiters' lock
//                 briefly, the resumes outside it). Takes the Writer's queue
//                 lock briefly.
//   acknowledger  the Writer's second thread: waits until committed says are
//                 on disk (PostgreSQL: a flush on a connection of its own,
//                 bounded as above; SQLite: nothing to wait for), then
//                 resumes their connections in commit order. Takes no
//                 ChatStore lock; the Writer's queue lock briefly.
//   window loader the WindowLoader's thread: reads a room's window from the
//                 database on its first request, or after the memory budget
//                 dropped it, with the same bounds as the writer, under
//                 ChatStore's write lock (so behind a stalled write), then
//                 publishes it like a write.
//   load watch    the WindowLoader's second thread: waits on its clock and
//                 answers each load still unanswered at its bound
//                 (--load-timeout), whatever the loading thread waits on.
//                 Takes the WindowLoader's lock briefly.
//   wait timer    the RoomWaiters' thread: waits on its clock until the
//                 next waiting request's deadline, then resumes it. Takes
//                 the RoomWaiters' lock; resumes outside it.
//   change feed   PostgreSQL only (PgChangeFeed): waits on its own LISTEN
//                 connection, then has ChatStore read what other servers
//                 committed, under the same write lock as the writer, on the
//                 store's connection, with the same bounds, and wakes the
//                 waits of the rooms that got lines, as the writer does.
//   login checker the Authenticator's one thread (auth/authenticator.h),
//                 with --require-login: checks a password against its hash
//                 (tens of milliseconds) for a login whose connection waits
//                 suspended, then resumes it; runs in the idle scheduling
//                 class (nice 10 where refused), so that a burst of logins
//                 takes only the CPU that polls leave; every few seconds
//                 reads the accounts' version from the store (its own connection,
//                 bounded as above). Takes its queue lock and its
//                 remembered-logins lock (exclusively, to add or forget)
//                 briefly, never both at once; the HTTP pool takes the
//                 latter shared to find remembered credentials, and the
//                 throttle's and the say buckets' locks briefly.
//   lingerer      the HttpDaemon's Lingerer (http/lingerer.h): waits on the
//                 sockets of closed connections whose peers may still be
//                 sending, reading and dropping their bytes for at most 2 s,
//                 so that a reply is not lost to a reset. Takes its own lock
//                 only, briefly, to take new sockets.
//   log writer    LogWriter's thread (the app's): waits on standard error;
//                 the others only queue lines for it.
//
// Lock order: ChatStore write lock, then ChatStore state lock, or then the
// RoomWaiters' lock; the Writer's report lock, then the log's. The Writer's,
// the WindowLoader's and the RoomWaiters' locks, the daemon's incoming lock
// and the log's lock are never held while taking another, nor while a
// connection is resumed.
class StoreService {
public:
    StoreService(ChatStore &store, StoreServiceSettings settings);
    ~StoreService();
    StoreService(const StoreService &) = delete;
    StoreService &operator=(const StoreService &) = delete;

    [[nodiscard]] ChatStore &store() { return store_; }
    [[nodiscard]] const ChatStore &store() const { return store_; }
    [[nodiscard]] Writer &writer() { return writer_; }
    [[nodiscard]] WindowLoader &loader() { return loader_; }
    [[nodiscard]] RoomWaiters &waiters() { return waiters_; }

    // Wakes every waiting request, carries out every queued write and load,
    // calling each back, then takes no more work.
    void stop();

private:
    ChatStore &store_;
    RoomWaiters waiters_;
    Writer writer_;
    WindowLoader loader_;
};

} // namespace quillo::server
