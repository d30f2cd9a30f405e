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
    // Where the writer changes the team (members, mutes, private rooms);
    // none without accounts.
    TeamDesk team;
};

// What a request hands off instead of waiting: the writer, which carries out
// says and new rooms; the window loader, which reads rooms' windows not in
// memory; and the room waiters, where a request waits for its room to
// change. Each takes work with a callback, called on its own thread once
// the work is done; the caller must not wait for it. docs/ARCHITECTURE.md
// lists every thread of the server and the lock order.
//
// This service's threads, what each may wait on, and the locks:
//
//   writer        the Writer's committing thread: the only caller that
//                 changes the database. Waits on the database, each call
//                 bounded (SQLite's busy timeout; for PostgreSQL the
//                 connect, statement and settle bounds of PgSettings). Holds
//                 ChatStore's write lock across a commit and the matching
//                 change in memory, and takes the state lock exclusively
//                 only to publish; then, still under the write lock, wakes
//                 the waits of the rooms it changed (the RoomWaiters' lock
//                 briefly, the callbacks outside it). Takes the Writer's
//                 queue lock briefly.
//   acknowledger  the Writer's second thread: waits until committed says are
//                 on disk (PostgreSQL: a flush on a connection of its own,
//                 bounded as above; SQLite: nothing to wait for), then calls
//                 their callbacks in commit order. Takes no ChatStore lock;
//                 the Writer's queue lock briefly.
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
//                 next waiting request's deadline, then calls its wake.
//                 Takes the RoomWaiters' lock; calls outside it.
//
// Callers take ChatStore's state lock, shared and briefly, to pick up a
// published transcript or room list, and the Writer's, the WindowLoader's
// or the RoomWaiters' lock, briefly, to queue a write, a load or a wait.
//
// Lock order: ChatStore write lock, then ChatStore state lock, or then the
// RoomWaiters' lock; the Writer's report lock, then the log's. The Writer's,
// the WindowLoader's and the RoomWaiters' locks are never held while taking
// another, nor while a callback runs.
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
    TeamView *team_;
};

} // namespace quillo::server
