#include "httpclient.h"
#include "serverprocess.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <set>
#include <thread>

using namespace quillo::server::test;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLineNotStored =
    "The server cannot reach its database just now. The line was not stored; please say it again shortly.";
constexpr std::string_view kTooManySays =
    "Too many says are waiting for the database just now. The line was not stored; please say it again shortly.";
constexpr std::string_view kLoadsBusy =
    "The server is busy reading rooms from its database just now. Please try again shortly.";
constexpr std::string_view kNothingChanged =
    "The server cannot reach its database just now. Nothing was changed; please try again shortly.";

// Another connection that holds the database's write lock, as a backup
// tool or a stuck disk would: every write of the server waits for it.
class WriteLock {
public:
    explicit WriteLock(const std::filesystem::path &dataFolder)
    {
        if (sqlite3_open((dataFolder / "quillo.db").c_str(), &db_) != SQLITE_OK ||
            sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot take the write lock");
    }
    ~WriteLock()
    {
        release();
        sqlite3_close(db_);
    }
    void release()
    {
        if (held_)
            sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        held_ = false;
    }

private:
    sqlite3 *db_ = nullptr;
    bool held_ = true;
};

class StalledDatabase : public ::testing::Test {
protected:
    void start(std::vector<std::string> args)
    {
        server = std::make_unique<ServerProcess>(data.path(), std::move(args));
    }
    HttpReply fetch(std::string_view target) { return get(server->port(), target); }
    std::vector<std::string> transcript() { return linesOf(fetch("/lobby.txt?random=1").body); }

    TempFolder data;
    std::unique_ptr<ServerProcess> server;
};

// Writes held up by a locked database once froze every poll behind them;
// now they wait apart, get 503 within their bound, and the server recovers
// as soon as the lock goes.
TEST_F(StalledDatabase, WritesGet503InTheirBoundWhilePollsGoOn)
{
    constexpr auto bound = 1500ms;
    start({"--database-timeout", std::to_string(bound.count())});
    ASSERT_EQ(fetch("/talk.php?room=lobby&text=before").status, 200);

    auto lock = std::make_unique<WriteLock>(data.path());
    std::vector<std::future<Timed>> says;
    for (int i = 0; i < 3; ++i)
        says.push_back(sendAsync(server->port(), "/talk.php?room=lobby&text=stalled+" + std::to_string(i)));
    auto room = sendAsync(server->port(), "/newroom.php?pass=vasko&name=stalled");

    // Polls are answered while every write still waits.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(transcript(), std::vector<std::string>{"before"});
        EXPECT_EQ(fetch("/rooms.txt").body, "lobby\r\n");
        EXPECT_EQ(says.back().wait_for(0s), std::future_status::timeout) << "a write was answered before a poll";
    }

    for (auto &say : says) {
        const Timed timed = say.get();
        EXPECT_EQ(timed.reply.status, 503);
        EXPECT_EQ(timed.reply.body, kLineNotStored);
        // Queued behind another write's attempt at most: twice the bound, and the machine's slack.
        EXPECT_LT(timed.took, 2 * bound + 2s);
    }
    const Timed refusedRoom = room.get();
    EXPECT_EQ(refusedRoom.reply.status, 503);
    EXPECT_EQ(refusedRoom.reply.body, kNothingChanged);
    EXPECT_LT(refusedRoom.took, 2 * bound + 2s);

    lock.reset();
    EXPECT_EQ(fetch("/talk.php?room=lobby&text=after").status, 200);
    EXPECT_EQ(fetch("/newroom.php?pass=vasko&name=later").status, 200);
    EXPECT_EQ(transcript(), (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(fetch("/rooms.txt").body, "lobby\r\nlater\r\n");
    // The log is written by a thread of its own: wait for the line.
    const std::string reason = " not stored: cannot start storing lines: database is locked";
    for (int i = 0; i < 500 && server->errors().find(reason) == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(server->errors().find(reason), std::string::npos) << server->errors();
}

// 150 waiting says once held every place the per-address limit allows, and
// polls from the same address (every client, behind a proxy) were closed
// unanswered. Writes now wait within a limit of their own.
TEST_F(StalledDatabase, WaitingWritesLeavePlaceForPolls)
{
    constexpr int perAddress = 6;
    constexpr int waitingWrites = 2;
    start({"--database-timeout", "8000", "--max-per-address", std::to_string(perAddress), "--max-waiting-writes",
           std::to_string(waitingWrites)});
    auto lock = std::make_unique<WriteLock>(data.path());
    std::vector<std::future<Timed>> says;
    for (int i = 0; i < perAddress; ++i)
        says.push_back(sendAsync(server->port(), "/talk.php?room=lobby&text=say+" + std::to_string(i)));

    // The says beyond the limit are refused at once, long before the bound.
    std::this_thread::sleep_for(1s);
    int refused = 0;
    for (auto &say : says) {
        if (say.wait_for(0s) == std::future_status::ready) {
            EXPECT_EQ(say.get().reply.body, kTooManySays);
            ++refused;
        }
    }
    EXPECT_EQ(refused, perAddress - waitingWrites);
    for (int i = 0; i < perAddress - waitingWrites; ++i)
        EXPECT_EQ(fetch("/lobby.txt?random=1").status, 200);

    lock.reset();
    for (auto &say : says) {
        if (!say.valid())
            continue;
        const Timed timed = say.get();
        EXPECT_EQ(timed.reply.status, 200) << timed.reply.body;
    }
    EXPECT_EQ(transcript().size(), static_cast<std::size_t>(waitingWrites));
}

// Polls of rooms whose windows were not in memory once queued behind a
// stalled write for as long as the database stayed locked, and took every
// place the per-address limit allows. Loads now wait within a limit and a
// bound of their own, and polls of rooms in memory go on meanwhile.
TEST_F(StalledDatabase, WindowLoadsWaitWithinTheirBoundWhilePollsGoOn)
{
    constexpr auto loadBound = 500ms;
    constexpr int waitingLoads = 4;
    start({});
    for (int room = 0; room < 12; ++room) {
        const std::string name = "r" + std::to_string(room);
        ASSERT_EQ(fetch("/newroom.php?pass=vasko&name=" + name).status, 200);
        ASSERT_EQ(fetch("/talk.php?room=" + name + "&text=hello").status, 200);
    }
    // A new start reads no window until its room is polled.
    server.reset();
    start({"--database-timeout", "8000", "--load-timeout", std::to_string(loadBound.count()), "--max-waiting-loads",
           std::to_string(waitingLoads)});
    ASSERT_EQ(transcript(), std::vector<std::string>{});

    auto lock = std::make_unique<WriteLock>(data.path());
    auto stalledSay = sendAsync(server->port(), "/talk.php?room=lobby&text=stalled");
    std::this_thread::sleep_for(300ms); // the writer holds the store while it waits for the lock
    std::vector<std::future<Timed>> loads;
    for (int room = 0; room < 12; ++room)
        loads.push_back(sendAsync(server->port(), "/r" + std::to_string(room) + ".txt"));

    std::chrono::steady_clock::duration slowestPoll{};
    for (int i = 0; i < 10; ++i) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(fetch("/lobby.txt?random=" + std::to_string(i)).status, 200);
        slowestPoll = std::max(slowestPoll, std::chrono::steady_clock::now() - started);
    }
    EXPECT_LT(slowestPoll, 2s);
    int busy = 0;
    std::chrono::milliseconds slowestLoad{};
    for (auto &load : loads) {
        const Timed timed = load.get();
        EXPECT_EQ(timed.reply.status, 503);
        EXPECT_EQ(timed.reply.body, kLoadsBusy);
        EXPECT_LT(timed.took, loadBound + 2s);
        busy += timed.took < loadBound;
        slowestLoad = std::max(slowestLoad, timed.took);
    }
    std::printf("window loads behind a held write lock: slowest poll of a loaded room %lld ms; 12 loads answered "
                "503, %d at once past the cap of %d, the slowest after %lld ms (bound %lld ms)\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowestPoll).count()),
                busy, waitingLoads, static_cast<long long>(slowestLoad.count()),
                static_cast<long long>(loadBound.count()));
    // Those beyond the limit were answered at once; the others at their bound.
    EXPECT_GE(busy, 12 - waitingLoads);

    lock.reset();
    EXPECT_EQ(stalledSay.get().reply.status, 200);
    EXPECT_EQ(fetch("/r3.txt").body, "hello\r\n");
}

struct StopCase {
    const char *name;
    int databaseTimeoutMs;
    // When the lock goes, counted from SIGTERM; never when negative.
    int releaseAfterMs;
};

class StopWithWaitingSays : public StalledDatabase, public ::testing::WithParamInterface<StopCase> {};

// SIGTERM while says waited on a held write lock: the daemon once resumed
// their connections and stopped before the replies went out, so stored
// lines went unanswered. Each say now gets the reply that tells its fate.
TEST_P(StopWithWaitingSays, EachSayGetsTheReplyThatMatchesTheDatabase)
{
    start({"--database-timeout", std::to_string(GetParam().databaseTimeoutMs)});
    auto lock = std::make_unique<WriteLock>(data.path());
    std::vector<std::future<Timed>> says;
    for (int i = 0; i < 3; ++i)
        says.push_back(sendAsync(server->port(), "/talk.php?room=lobby&text=waiting+" + std::to_string(i)));
    std::this_thread::sleep_for(300ms);
    auto stopped = std::async(std::launch::async, [&] { return server->stop(SIGTERM); });
    const bool released = GetParam().releaseAfterMs >= 0;
    if (released) {
        std::this_thread::sleep_for(std::chrono::milliseconds(GetParam().releaseAfterMs));
        lock->release();
    }

    std::vector<HttpReply> replies;
    for (auto &say : says)
        replies.push_back(say.get().reply);
    EXPECT_EQ(stopped.get(), 0);
    lock.reset();

    start({});
    const auto stored = transcript();
    const std::set<std::string> storedSet(stored.begin(), stored.end());
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const bool isStored = storedSet.count("waiting " + std::to_string(i)) == 1;
        EXPECT_EQ(isStored, released);
        if (isStored) {
            EXPECT_EQ(replies[i].status, 200) << replies[i].body;
        } else {
            EXPECT_EQ(replies[i].status, 503);
            EXPECT_EQ(replies[i].body, kLineNotStored);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Stop, StopWithWaitingSays,
                         // The stop lets requests run for 3 s first; the
                         // first case commits after that, while the writer
                         // is being stopped.
                         ::testing::Values(StopCase{"LockReleasedAfterTheDrain", 6000, 3500},
                                           StopCase{"LockHeldPastTheBound", 1500, -1}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
