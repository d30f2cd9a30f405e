#pragma once

#include "base/logfn.h"
#include "store/chatstore.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

namespace quillo::server {

// A room on its way into the database.
struct RoomToCreate {
    std::string name;
    std::string privateOwner; // non-empty: a private room with this account its only member
};

// A change to the team: a room's members, or a mute.
struct TeamChange {
    enum class Kind { AddMember, RemoveMember, Mute };
    Kind kind = Kind::AddMember;
    std::string actor; // the account that asks
    std::string room;  // for the members
    std::string name;  // the account added, removed or muted
    long long until = 0; // a mute's end in seconds since the epoch; 0 lifts it
};

// The newest line of `room` equal to `line` replaced by a mark naming the moderator.
struct LineRemoval {
    std::string room;
    std::string line;
    std::string moderator;
};

// Everything a request may ask the database to change.
using Write = std::variant<LineToStore, RoomToCreate, TeamChange, LineRemoval>;

enum class WriteOutcome {
    Stored,         // committed: a line stored, a room created
    UnknownRoom,    // a line for a room that does not exist; nothing stored
    RoomExists,     // a room of that name exists already; nothing created
    Unavailable,    // the database could not be reached in time; nothing stored
    OutcomeUnknown, // the database went silent during the commit and could not be asked afterwards in time
    Failed,         // the database refused the write; nothing stored
    NotChanged,     // nothing to change: no such line or account, a member already or not one
};

class AccountStore;
class TeamView;

// Where the writer carries out changes to the team, and publishes the team
// afterwards; both borrowed. Without them, team changes fail.
struct TeamDesk {
    AccountStore *store = nullptr;
    TeamView *view = nullptr;
};

// The one thread that changes the database. Requests hand their writes to it
// and wait for the outcome without holding a thread. Consecutive says are
// committed together in one transaction; a new room is a transaction of its
// own. Writes are committed, and land in their transcripts, in the order
// they were queued.
//
// Says are acknowledged by a second thread once their commit is on disk
// (ChatStore::awaitDurable), in the order committed: one wait for the disk
// covers every batch committed meanwhile, and the next batches are
// committed while it runs, as a database's group commit does.
//
// Bounded waiting: a write still queued `waitBound` after it came is told
// Unavailable without being tried, and every database call is bounded by the
// backend's own timeout (see StoreSettings::databaseTimeout, PgSettings).
class Writer {
public:
    using Done = std::function<void(WriteOutcome)>;
    using Report = LogFn;

    // A write that fails is told to `report` with the database's reason, at
    // most once per `reportEvery` while failures go on; the reports between
    // are counted in the next one.
    explicit Writer(ChatStore &store, Report report = {},
                    std::chrono::steady_clock::duration reportEvery = std::chrono::seconds(1),
                    std::chrono::steady_clock::duration waitBound = std::chrono::seconds(5), TeamDesk team = {});
    ~Writer();
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    // Queues the write; `done` runs on the writer's thread once it is
    // committed or has failed. False, and nothing queued, once stopping.
    bool submit(Write write, Done done);
    bool submit(LineToStore say, Done done) { return submit(Write(std::move(say)), std::move(done)); }
    // Carries out everything queued so far, then stops taking writes, and
    // tells `report` how the commits of lines went: how many, how large, how
    // long each took on average, which is where a say's time goes.
    void stop();

    static constexpr std::size_t kMaxBatch = 512;

private:
    struct Pending {
        Write write;
        Done done;
        std::chrono::steady_clock::time_point queued;
    };
    // A committed say, waiting for the disk before it is told its outcome.
    struct Committed {
        Done done;
        WriteOutcome outcome;
    };
    void run();
    void acknowledge();
    void commitSays(std::vector<Pending> &batch);
    // Carries out a write that is not a say, alone.
    [[nodiscard]] WriteOutcome carryOut(const Write &write);
    [[nodiscard]] WriteOutcome createRoom(const RoomToCreate &room);
    [[nodiscard]] WriteOutcome changeTeam(const TeamChange &change);
    [[nodiscard]] WriteOutcome removeLine(const LineRemoval &removal);
    void report(const std::exception &error, std::string_view what);

    ChatStore &store_;
    const Report report_;
    const std::chrono::steady_clock::duration reportEvery_;
    const std::chrono::steady_clock::duration waitBound_;
    const TeamDesk team_;
    // Both threads report; this guards the two fields below it.
    std::mutex reportMutex_;
    std::optional<std::chrono::steady_clock::time_point> lastReport_;
    std::size_t unreported_ = 0;
    long long commits_ = 0;
    long long committedLines_ = 0;
    std::chrono::steady_clock::duration committing_{};
    long long diskWaits_ = 0; // the acknowledging thread's alone
    long long acknowledged_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Pending> queue_;
    bool stopping_ = false;
    // Committed says, in commit order; guarded by mutex_.
    std::vector<Committed> committed_;
    bool commitsDone_ = false;
    std::condition_variable committedWake_;
    std::thread thread_;
    std::thread acknowledger_;
};

} // namespace quillo::server
