/*
 * Checks chat storage on PostgreSQL at two levels: pairs of in-process stores kept current by a
 * change feed, and whole server processes that share one database. The order of ids in the lines
 * table is the reference, so storedLines reads the table over its own connection and the
 * transcripts are compared with that. A change made through one store or server reaches the others
 * later by the feed, so checks that depend on the feed poll with eventually(). Tests that take the
 * cluster down do it through the fixture, which brings it up again for the next test.
 */
#include "eventually.h"
#include "httpclient.h"
#include "pgcase.h"
#include "pgcluster.h"
#include "serverprocess.h"

#include "store/chatstore.h"
#include "store/pg/pgfeed.h"
#include "store/pg/pglinestore.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

using namespace quillo::server;
using namespace quillo::server::test;
using namespace std::chrono_literals;

namespace {

// Long enough for a loaded machine; the tests wait for an outcome, never for a time.

// The status of a say, or 0 when no server answered.
int sayOn(std::uint16_t port, const std::string &encodedText)
{
    // An exception means that nobody answered, which is a different outcome from a refusal such as
    // 503. Sayers relies on this: it gives up on 0 but goes on after a refusal.
    try {
        // The text goes into the URL as it is, so callers write a space as + and other bytes as
        // %XX.
        return get(port, "/talk.php?room=lobby&text=" + encodedText).status;
    } catch (const std::runtime_error &) {
        return 0;
    }
}

// Where two transcripts part, for the failure message.
std::string firstDifference(const std::vector<std::string> &shown, const std::vector<std::string> &stored)
{
    std::size_t i = 0;
    // When one list is a prefix of the other, i ends as the shorter list's length, which is where
    // the extra lines begin.
    while (i < shown.size() && i < stored.size() && shown[i] == stored[i])
        ++i;
    const auto around = [i](const std::vector<std::string> &lines) {
        std::string text;
        for (std::size_t j = i > 2 ? i - 2 : 0; j < std::min(lines.size(), i + 3); ++j)
            text += " [" + lines[j] + "]";
        return text;
    };
    return "shown " + std::to_string(shown.size()) + " lines, stored " + std::to_string(stored.size()) +
           "; from line " + std::to_string(i) + ":\n shown" + around(shown) + "\n stored" + around(stored);
}

// What the database itself holds, in its order: one room's lines.
std::vector<std::string> storedLines(const std::string &database, std::string_view room)
{
    // A connection of its own goes past what the stores and servers hold in memory, so a line that
    // was shown but not committed does not appear here.
    const PgConnection connection = pgConnect({database, pgcluster::password()});
    const PgResult result =
        pgExec(connection.get(), "SELECT text FROM lines JOIN rooms ON rooms.id = lines.room_id"
                                 " WHERE rooms.name = $1 ORDER BY lines.id",
               {{room, true}});
    std::vector<std::string> texts;
    for (int row = 0; row < PQntuples(result.get()); ++row)
        texts.emplace_back(bytesAt(result.get(), row, 0));
    return texts;
}

// Adds to the database test case a cluster that can be stopped in mid-test. Tests call stopCluster
// and startCluster rather than pgcluster directly, because TearDown knows only what these two
// recorded.
class PgTest : public PgCase {
protected:
    void TearDown() override
    {
        // A test that stopped the cluster must not leave it down for the next.
        if (clusterStopped)
            pgcluster::start();
    }
    void stopCluster()
    {
        pgcluster::stop();
        clusterStopped = true;
    }
    void startCluster()
    {
        pgcluster::start();
        clusterStopped = false;
    }
    [[nodiscard]] PgTarget target() const { return {database, pgcluster::password()}; }

    // Changes only after the stop or start has returned. If a test ends early between the two, it
    // is still true and TearDown starts the cluster.
    bool clusterStopped = false;
};

// One server's storage on PostgreSQL: the store and the feed that keeps it
// up to date, as quillo-server --database wires them.
struct Storage {
    // The feed's callback captures this and runs catchUp on the store, so a Storage must stay
    // where it was built while the feed lives.
    explicit Storage(const PgTarget &target, StoreSettings settings = {}, PgSettings pg = {})
        : store(std::make_unique<PgLineStore>(target, ignore, pg), std::move(settings)),
          feed(target, [this](const FeedChanges &changes) { catchUp(changes); }, ignore, pg)
    {
    }
    void catchUp(const FeedChanges &changes)
    {
        // Rooms come before lines, so that a line in a newly made room is read when its room is
        // already known.
        if (changes.rooms)
            store.refreshRooms();
        if (changes.lines)
            store.catchUp(changes.newestLine);
    }
    static void ignore(std::string_view) {}

    // The order of these two members matters: the store is built before the feed that calls into
    // it, and destroyed after it. Swapped, a change could arrive for a store that does not exist.
    ChatStore store;
    PgChangeFeed feed;
};

// An unknown room gives a marker text and an existing room without lines gives "", so a comparison
// with "" also proves that the room is known.
std::string textOf(Storage &storage, std::string_view room)
{
    const auto transcript = storage.store.transcript(room);
    return transcript ? std::string(transcript->text()) : "(no such room)";
}

using PgStoreTest = PgTest;

TEST_F(PgStoreTest, SaysThroughTwoStoresLandInOneOrderEverywhere)
{
    Storage a(target());
    Storage b(target());
    ASSERT_TRUE(a.store.createRoom("second"));
    // Appending to a room that a store does not know is refused, so b must have heard of "second"
    // before its writer starts.
    ASSERT_TRUE(eventually([&] { return b.store.transcript("second") != nullptr; }));

    // Two writers at once, each in batches of random size, into two rooms.
    constexpr int kSaysEach = 300;
    const auto writer = [](ChatStore &store, const std::string &who) {
        // Seeded from the writer's name, so the two writers cut their says into different batches
        // of 1 to 20 lines.
        std::mt19937 random(std::hash<std::string>{}(who));
        int said = 0;
        while (said < kSaysEach) {
            std::vector<LineToStore> batch;
            const int size = 1 + static_cast<int>(random() % 20);
            // Says divisible by 3 go to "second", the others to "lobby". The second condition cuts
            // the last batch short, so that a writer stops at exactly 300.
            for (int i = 0; i < size && said < kSaysEach; ++i, ++said)
                batch.push_back({said % 3 == 0 ? "second" : "lobby", who + " " + std::to_string(said)});
            const auto stored = store.appendAll(batch);
            // A failed ASSERT here returns from the lambda only: that writer ends, and the test
            // still reaches both joins.
            ASSERT_EQ(stored, std::vector<bool>(batch.size(), true));
        }
    };
    std::thread first(writer, std::ref(a.store), "a");
    std::thread second(writer, std::ref(b.store), "b");
    first.join();
    second.join();

    for (const std::string room : {"lobby", "second"}) {
        SCOPED_TRACE(room);
        const auto inDatabase = storedLines(database, room);
        // Of each writer's 300 says, 100 are divisible by 3, so two writers leave 200 lines in
        // "second" and 400 in "lobby".
        ASSERT_EQ(inDatabase.size(), room == "lobby" ? 400u : 200u);
        for (Storage *storage : {&a, &b})
            ASSERT_TRUE(eventually([&] { return linesOf(textOf(*storage, room)) == inDatabase; }))
                << firstDifference(linesOf(textOf(*storage, room)), inDatabase);
        // Each writer's lines keep the order it gave them.
        std::map<std::string, int> last{{"a", -1}, {"b", -1}};
        for (const auto &line : inDatabase) {
            const auto space = line.find(' ');
            const int n = std::stoi(line.substr(space + 1));
            // The numbers have gaps within a room (0, 3, 6 in "second"; 1, 2, 4 in "lobby"), so
            // the check is that they grow, not that they follow on. Starting from -1 lets number 0
            // pass.
            EXPECT_GT(n, last[line.substr(0, space)]) << line;
            last[line.substr(0, space)] = n;
        }
    }
}

TEST_F(PgStoreTest, SameRoomMadeOnTwoStoresAtOnceIsCreatedOnce)
{
    Storage a(target());
    Storage b(target());
    constexpr int kRooms = 20;
    std::vector<int> created(kRooms, 0);
    // Each round meets here twice: first so that both threads try the same name together, then so
    // that neither moves on to the next name before the other has finished.
    std::barrier ready(2);
    const auto maker = [&](ChatStore &store) {
        for (int i = 0; i < kRooms; ++i) {
            ready.arrive_and_wait();
            if (store.createRoom("race " + std::to_string(i)))
                ++created[i]; // the barrier orders the two threads' increments
            ready.arrive_and_wait();
        }
    };
    std::thread first(maker, std::ref(a.store));
    std::thread second(maker, std::ref(b.store));
    first.join();
    second.join();
    // A 0 would mean that both stores refused the room, a 2 that both claimed to have made it.
    EXPECT_EQ(created, std::vector<int>(kRooms, 1));

    std::string expected = "lobby\r\n";
    for (int i = 0; i < kRooms; ++i)
        expected += "race " + std::to_string(i) + "\r\n";
    // The list keeps the order of creation: "race 10" follows "race 9", where sorting by name
    // would put it after "race 1". No waiting is needed, since a store knows a room once its own
    // createRoom returns, even when the answer was that it exists.
    EXPECT_EQ(a.store.roomList()->text, expected);
    EXPECT_EQ(b.store.roomList()->text, expected);
}

TEST_F(PgStoreTest, BatchesOfUnknownAndKnownRoomsAndBytesStayBytes)
{
    Storage a(target());
    Storage b(target());
    // The literal is split because a hex escape takes as many hex digits as follow, and the "a" of
    // "ay" is one. The bytes are not valid UTF-8, so a text conversion on the way would fail or
    // alter them.
    const std::string room("\xE7" "ay odas\xFD", 9);
    const std::string line("\xE7\x01 raw \xFF bytes", 14);
    ASSERT_TRUE(b.store.createRoom(room));
    ASSERT_TRUE(eventually([&] { return a.store.transcript(room) != nullptr; }));
    // The results match the batch by position: an unknown room fails its own line and leaves its
    // neighbours stored. An empty text is a line too, which is why the lobby ends with a bare CR
    // LF.
    EXPECT_EQ(a.store.appendAll({{"lobby", "1"}, {"nowhere", "2"}, {room, line}, {"lobby", ""}}),
              (std::vector<bool>{true, false, true, true}));
    EXPECT_EQ(textOf(a, "lobby"), "1\r\n\r\n");
    EXPECT_EQ(textOf(a, room), line + "\r\n");
    // The refused line must not have created its room.
    EXPECT_EQ(a.store.transcript("nowhere"), nullptr);
    EXPECT_FALSE(a.store.createRoom(room));
    EXPECT_TRUE(eventually([&] { return textOf(b, room) == line + "\r\n"; }));
}

// A room made on another server that this one has not heard of yet is
// "already exists" here too, and served from then on.
TEST_F(PgStoreTest, RoomMadeElsewhereIsServedOnceTriedHere)
{
    Storage a(target());
    const PgConnection other = pgConnect(target());
    pgExec(other.get(), "INSERT INTO rooms (name) VALUES ('quiet'::bytea)"); // announces nothing
    EXPECT_EQ(a.store.transcript("quiet"), nullptr);
    // The refused creation is what teaches this store about the room: the lookup just before found
    // nothing, and the two checks after it succeed without waiting for the feed.
    EXPECT_FALSE(a.store.createRoom("quiet"));
    EXPECT_EQ(textOf(a, "quiet"), "");
    EXPECT_EQ(a.store.roomList()->text, "lobby\r\nquiet\r\n");
}

// The history is read in bounded batches; a small batch must still load
// every line, in order, at start (the whole history, or a window read from
// the newest back) and when catching up.
TEST_F(PgStoreTest, HistoryIsReadInBatchesOfTheGivenSize)
{
    // Both ends are included: joined("early ", 0, 1) gives "early 0" and "early 1", each with CR
    // LF.
    const auto joined = [](const std::string &prefix, int from, int to, const std::string &suffix = "") {
        std::string text;
        for (int i = from; i <= to; ++i)
            text += prefix + std::to_string(i) + suffix + "\r\n";
        return text;
    };
    // Lines of 9 bytes with CR LF, then 11 and 12: a window of 40 bytes holds 4, then 3.
    struct Row {
        std::size_t window;
        std::string atStart;
        std::string afterBurst;
    };
    // The rows share one database, so their order matters: the second starts with the first row's
    // burst already stored. Its 40 bytes hold three lines of 11 bytes (33, a fourth would make
    // 44), and after its own burst three of 12 (36, a fourth would make 48).
    const Row rows[] = {
        {0, joined("early ", 0, 9), joined("early ", 0, 9) + joined("burst ", 0, 9, " 0")},
        {40, "burst 7 0\r\nburst 8 0\r\nburst 9 0\r\n", "burst 7 40\r\nburst 8 40\r\nburst 9 40\r\n"},
    };
    Storage a(target(), StoreSettings{0, 0, {}});
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(a.store.append("lobby", "early " + std::to_string(i)));
    PgSettings smallBatches;
    // Ten lines do not divide by 3, so a full load crosses several batch borders and ends on a
    // partial batch.
    smallBatches.readBatch = 3;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.window);
        Storage late(target(), StoreSettings{row.window, 0, {}}, smallBatches);
        EXPECT_EQ(textOf(late, "lobby"), row.atStart);

        std::vector<LineToStore> burst;
        // The window size at the end tells the two rows' bursts apart, so leftovers of the first
        // cannot pass for the second.
        for (int i = 0; i < 10; ++i)
            burst.push_back({"lobby", "burst " + std::to_string(i) + " " + std::to_string(row.window)});
        a.store.appendAll(burst);
        EXPECT_TRUE(eventually([&] { return textOf(late, "lobby") == row.afterBurst; })) << textOf(late, "lobby");
    }
}

// Tags are the database's: a copy of its lines put in place of the table (as
// a restored dump would be) never repeats a tag that named other text.
TEST_F(PgStoreTest, TagsAgreeAcrossStoresAndChangeWhenTheDatabaseIsReplaced)
{
    std::string tag;
    {
        // This block closes both stores, and with them their connections, before the table is
        // swapped below.
        Storage a(target());
        Storage b(target());
        ASSERT_TRUE(a.store.append("lobby", "one"));
        ASSERT_TRUE(a.store.append("lobby", "two"));
        ASSERT_TRUE(eventually([&] { return textOf(b, "lobby") == "one\r\ntwo\r\n"; }));
        tag = a.store.transcript("lobby")->etag(Coding::Identity);
        EXPECT_EQ(b.store.transcript("lobby")->etag(Coding::Identity), tag);
        EXPECT_EQ(a.store.roomList()->etag, b.store.roomList()->etag);
    }
    // The restore holds the first line only; the next say takes the id that
    // "two" had.
    const PgConnection connection = pgConnect(target());
    pgExec(connection.get(), "ALTER TABLE lines RENAME TO lines_before");
    // Renaming a table leaves the names of its indexes alone, and those are unique within a
    // schema, so this frees the name for the new table.
    pgExec(connection.get(), "ALTER INDEX lines_by_room RENAME TO lines_before_by_room");
    pgExec(connection.get(), "CREATE TABLE lines (id bigserial PRIMARY KEY, room_id bigint NOT NULL REFERENCES rooms (id),"
                             " text bytea NOT NULL)");
    pgExec(connection.get(), "INSERT INTO lines SELECT * FROM lines_before WHERE id = (SELECT min(id) FROM lines_before)");
    // The rows were copied with their ids, which does not advance the new table's sequence. With
    // "one" as id 1, the next line gets 2, the id that "two" had. The sequence is looked up
    // because the renamed table still owns the usual name.
    pgExec(connection.get(), "SELECT setval(pg_get_serial_sequence('lines', 'id'), max(id)) FROM lines");
    Storage restored(target());
    ASSERT_TRUE(restored.store.append("lobby", "other"));
    EXPECT_EQ(textOf(restored, "lobby"), "one\r\nother\r\n");
    // Both transcripts have two lines and end at the same id, so a tag made from ids or counts
    // alone would repeat here.
    EXPECT_NE(restored.store.transcript("lobby")->etag(Coding::Identity), tag);
}

// The quillo-server program on PostgreSQL, on free loopback ports.
class PgServers : public PgTest {
protected:
    // The password travels in the environment, since the server refuses one on its command line.
    // Extra arguments follow --database.
    std::unique_ptr<ServerProcess> startServer(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args{"--database", database};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<ServerProcess>(unused.path(), args, Environment{{"PGPASSWORD", pgcluster::password()}});
    }
    // The room goes into the path as given, so bytes outside ASCII must be percent-encoded by the
    // caller.
    static std::vector<std::string> transcript(const ServerProcess &server, std::string_view room = "lobby")
    {
        return linesOf(get(server.port(), "/" + std::string(room) + ".txt?random=1").body);
    }
    static int say(const ServerProcess &server, const std::string &encodedText)
    {
        return sayOn(server.port(), encodedText);
    }
    // The log comes from another process and may lag behind its replies, hence the polling. The
    // whole log so far is searched, so an earlier message with the same text counts too.
    static bool logShows(const ServerProcess &server, std::string_view text)
    {
        return eventually([&] { return server.errors().find(text) != std::string::npos; });
    }

    TempFolder unused; // --data, which a server on PostgreSQL does not touch
};

TEST_F(PgServers, LineSaidOnOneServerShowsOnTheOtherInTheSameOrder)
{
    const auto a = startServer();
    const auto b = startServer();
    ASSERT_EQ(say(*a, "from+a"), 200);
    ASSERT_EQ(say(*b, "from+b"), 200);
    // The size is checked as well, because two transcripts that are both still empty would also be
    // equal.
    EXPECT_TRUE(eventually([&] { return transcript(*a).size() == 2 && transcript(*a) == transcript(*b); }))
        << ::testing::PrintToString(transcript(*a)) << ::testing::PrintToString(transcript(*b));
    EXPECT_EQ(transcript(*b), (std::vector<std::string>{"from a", "from b"}));

    // A line said elsewhere changes the tag too: a revalidating poll on b gets it.
    const std::string tag = get(b->port(), "/lobby.txt?random=2").headers["etag"];
    ASSERT_FALSE(tag.empty());
    EXPECT_EQ(get(b->port(), "/lobby.txt?random=3", "If-None-Match: " + tag + "\r\n").status, 304);
    ASSERT_EQ(say(*a, "again+from+a"), 200);
    EXPECT_TRUE(eventually([&] {
        // The old tag is sent each time, so b answers 304 until the new line has reached it.
        const auto reply = get(b->port(), "/lobby.txt?random=4", "If-None-Match: " + tag + "\r\n");
        return reply.status == 200 && reply.body.ends_with("again from a\r\n");
    }));
    EXPECT_EQ(get(a->port(), "/newroom.php?pass=vasko&name=shared").status, 200);
    // Asked at once, without waiting for the feed: the answer must be right even if b has not
    // heard of the room yet.
    EXPECT_EQ(get(b->port(), "/newroom.php?pass=vasko&name=shared").body, "Room shared already exists.");
    EXPECT_TRUE(eventually([&] { return get(b->port(), "/rooms.txt").body == "lobby\r\nshared\r\n"; }));

    // The servers' tags agree: a client revalidates on either.
    ASSERT_TRUE(eventually([&] { return transcript(*a) == transcript(*b); }));
    const std::string fromA = get(a->port(), "/lobby.txt?random=5").headers["etag"];
    EXPECT_EQ(get(b->port(), "/lobby.txt?random=6", "If-None-Match: " + fromA + "\r\n").status, 304);
    const std::string listFromB = get(b->port(), "/rooms.txt").headers["etag"];
    EXPECT_EQ(get(a->port(), "/rooms.txt", "If-None-Match: " + listFromB + "\r\n").status, 304);
}

// A request waiting on one server for its room to change is answered by a
// line said through another, which reaches it by the change feed.
TEST_F(PgServers, WaitingRequestIsAnsweredByASayOnAnotherServer)
{
    const auto a = startServer();
    const auto b = startServer();
    ASSERT_EQ(say(*a, "first"), 200);
    // Without this wait the tag could be that of the transcript before "first", and the arrival of
    // that line would answer the held request too early.
    ASSERT_TRUE(eventually([&] { return transcript(*b).size() == 1; }));
    const std::string tag = get(b->port(), "/lobby.txt?random=1").headers["etag"];
    auto waiting = sendAsync(b->port(), "/lobby.txt?random=2", "If-None-Match: " + tag + "\r\nPrefer: wait=30\r\n");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "answered before anything was said";

    ASSERT_EQ(say(*a, "from+a"), 200);
    // Ten seconds is well under the 30 that the request may wait, so being ready by then means
    // that the line woke it, not the end of its wait.
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    Timed woken = waiting.get();
    EXPECT_EQ(woken.reply.status, 200);
    EXPECT_EQ(woken.reply.body, "first\r\nfrom a\r\n");
    EXPECT_EQ(woken.reply.headers["preference-applied"], "wait=30");
}

TEST_F(PgServers, LostDatabaseGives503KeepsTranscriptsAndRecovers)
{
    const auto server = startServer();
    ASSERT_EQ(say(*server, "before"), 200);

    // Polled before: its window is in memory, and is served while the database is away.
    EXPECT_EQ(transcript(*server), std::vector<std::string>{"before"});
    stopCluster();
    const auto refused = get(server->port(), "/talk.php?room=lobby&text=while+down");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body,
              "The server cannot reach its database just now. The line was not stored; please say it again shortly.");
    EXPECT_EQ(get(server->port(), "/newroom.php?pass=vasko&name=new").status, 503);
    EXPECT_EQ(transcript(*server), std::vector<std::string>{"before"});
    EXPECT_EQ(get(server->port(), "/rooms.txt").body, "lobby\r\n");
    EXPECT_TRUE(logShows(*server, "quillo-server: database change feed: ")) << server->errors();

    startCluster();
    // Says may still be refused while the database starts up. The polling ends at the first 200
    // and refused says are not stored, so "after" appears exactly once below.
    EXPECT_TRUE(eventually([&] { return say(*server, "after") == 200; }));
    EXPECT_EQ(transcript(*server), (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(storedLines(database, "lobby"), (std::vector<std::string>{"before", "after"}));
    EXPECT_TRUE(logShows(*server, "following the database's changes again"));
}

// Sayers on two servers, each recording the lines that got their 200.
class Sayers {
public:
    Sayers(const std::vector<const ServerProcess *> &servers, int perServer)
    {
        // Sized before any thread starts: growing it later would move the
        // lists that running threads write into.
        acknowledged_.resize(servers.size() * perServer);
        for (std::size_t s = 0; s < acknowledged_.size(); ++s) {
            // The sayers take the servers in turn: with two servers and two sayers each, 0 and 2
            // talk to the first, 1 and 3 to the second. The port is copied, so a thread does not
            // touch a ServerProcess that a test is stopping.
            threads_.emplace_back([this, s, port = servers[s % servers.size()]->port()] {
                for (int i = 0; !stop_; ++i) {
                    const std::string text = "s" + std::to_string(s) + "+" + std::to_string(i);
                    const int status = sayOn(port, text);
                    // Recorded only once the 200 has arrived. A line whose reply was lost may be
                    // stored and yet be missing here, so tests check that recorded lines are
                    // stored, not the reverse.
                    if (status == 200) {
                        std::lock_guard lock(mutex_);
                        acknowledged_[s].push_back("s" + std::to_string(s) + " " + std::to_string(i));
                    } else if (status == 0) {
                        return;
                    } else {
                        // A refused text is not sent again: the next round uses the next number,
                        // so a line found twice in the database was not said twice by a sayer.
                        std::this_thread::sleep_for(20ms);
                    }
                }
            });
        }
    }
    // Joins the threads also when a failed ASSERT leaves the test early; destroying a thread that
    // is still joinable would end the whole program.
    ~Sayers() { finish(); }
    // Each thread first completes the request it is in, so the recorded lines no longer change
    // after this returns. A second call finds nothing left to join.
    void finish()
    {
        stop_ = true;
        for (auto &thread : threads_)
            if (thread.joinable())
                thread.join();
    }
    std::size_t count()
    {
        std::lock_guard lock(mutex_);
        std::size_t total = 0;
        for (const auto &said : acknowledged_)
            total += said.size();
        return total;
    }
    // Grouped by sayer, not in the order of the room, so callers look lines up instead of
    // comparing whole lists.
    std::vector<std::string> all()
    {
        std::lock_guard lock(mutex_);
        std::vector<std::string> result;
        for (const auto &said : acknowledged_)
            result.insert(result.end(), said.begin(), said.end());
        return result;
    }

private:
    // Guards acknowledged_, and is not held during a request, so the sayers do talk at the same
    // time.
    std::mutex mutex_;
    std::vector<std::vector<std::string>> acknowledged_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// A restart of the database (as for an upgrade) in the middle of says on
// two servers: every acknowledged line is stored once and shown by both.
TEST_F(PgServers, DatabaseRestartLosesNoAcknowledgedLine)
{
    const auto a = startServer();
    const auto b = startServer();
    Sayers sayers({a.get(), b.get()}, 2);
    ASSERT_TRUE(eventually([&] { return sayers.count() >= 100; }));
    stopCluster();
    const std::size_t beforeRestart = sayers.count();
    startCluster();
    // Another hundred lines can only come from servers that found their way back to the database
    // by themselves.
    ASSERT_TRUE(eventually([&] { return sayers.count() >= beforeRestart + 100; }));
    sayers.finish();

    const auto stored = storedLines(database, "lobby");
    // A multiset keeps duplicates, so a line that a server stored again after losing its
    // connection would count 2 and fail.
    const std::multiset<std::string> once(stored.begin(), stored.end());
    for (const auto &line : sayers.all())
        ASSERT_EQ(once.count(line), 1u) << line;
    EXPECT_TRUE(eventually([&] { return transcript(*a) == stored && transcript(*b) == stored; }));
}

TEST_F(PgServers, KilledServerLosesNothingAcknowledgedAndTheOtherGoesOn)
{
    auto a = startServer();
    const auto b = startServer();
    Sayers sayers({a.get(), b.get()}, 2);
    ASSERT_TRUE(eventually([&] { return sayers.count() >= 200; }));
    EXPECT_EQ(a->stop(SIGKILL), 128 + SIGKILL);
    // Counted after the kill, so the hundred more have to come from the sayers on b.
    const std::size_t atKill = sayers.count();
    // b's sayers go on; a's stopped when their server went away.
    ASSERT_TRUE(eventually([&] { return sayers.count() >= atKill + 100; }));
    sayers.finish();

    const auto stored = storedLines(database, "lobby");
    const std::set<std::string> present(stored.begin(), stored.end());
    for (const auto &line : sayers.all())
        ASSERT_TRUE(present.count(line)) << line;
    EXPECT_TRUE(eventually([&] { return transcript(*b) == stored; }));
    const auto restarted = startServer();
    // Checked without waiting: a new server must have the stored history when it starts to answer.
    EXPECT_EQ(transcript(*restarted), stored);
}

TEST_F(PgServers, PasswordComesFromTheEnvironmentOrAFileNeverTheCommandLine)
{
    const std::string secret = "wr0ng-s3cret";
    const auto inUrl = runServer({"--database", "postgresql://quillo:" + secret + "@localhost/quillo"});
    EXPECT_EQ(inUrl.exitCode, 2);
    EXPECT_NE(inUrl.err.find("holds a password; put it in PGPASSWORD"), std::string::npos) << inUrl.err;
    // The refusal must not repeat the password, since error output often ends up in logs.
    EXPECT_EQ(inUrl.err.find(secret), std::string::npos);
    const auto inKeywords = runServer({"--database", "dbname=quillo password=" + secret});
    EXPECT_EQ(inKeywords.exitCode, 2);

    // Here the command line is in order and the database itself refuses the login, which has an
    // exit code of its own: 4, not 2.
    const auto wrong = runServer({"--listen", "127.0.0.1:0", "--database", database}, {{"PGPASSWORD", secret}});
    EXPECT_EQ(wrong.exitCode, 4);
    EXPECT_NE(wrong.err.find("password authentication failed"), std::string::npos) << wrong.err;
    EXPECT_EQ(wrong.err.find(secret), std::string::npos) << wrong.err;

    // The file wins over the environment.
    const auto fromFile = std::make_unique<ServerProcess>(
        unused.path(), std::vector<std::string>{"--database", database, "--database-password-file", pgcluster::passwordFile()},
        Environment{{"PGPASSWORD", secret}});
    EXPECT_EQ(sayOn(fromFile->port(), "hi"), 200);
    EXPECT_EQ(fromFile->errors().find(pgcluster::password()), std::string::npos);
}

TEST_F(PgServers, MigrationCopiesEveryRoomAndLineInOrderOnce)
{
    TempFolder data;
    const std::string bytes = "%E7%01+raw+%FF";
    {
        ServerProcess sqlite(data.path());
        ASSERT_EQ(get(sqlite.port(), "/newroom.php?pass=vasko&name=%E7ay").status, 200);
        for (int i = 0; i < 50; ++i)
            ASSERT_EQ(sayOn(sqlite.port(), "line+" + std::to_string(i)), 200);
        ASSERT_EQ(get(sqlite.port(), "/talk.php?room=%E7ay&text=" + bytes).status, 200);
        // Copied while a server still has the folder open.
        const auto copied = runServer({"--data", data.path().string(), "--migrate-to", database},
                                      {{"PGPASSWORD", pgcluster::password()}});
        ASSERT_EQ(copied.exitCode, 0) << copied.err;
        // The two rooms are the lobby, which exists from the start, and the one made above; the
        // lines are 50 in the lobby and 1 in the other.
        EXPECT_NE(copied.out.find("migrated 2 rooms and 51 lines"), std::string::npos) << copied.out;
    }
    const auto server = startServer();
    EXPECT_EQ(get(server->port(), "/rooms.txt").body, "lobby\r\n\xE7" "ay\r\n");
    const auto lobby = transcript(*server);
    ASSERT_EQ(lobby.size(), 50u);
    EXPECT_EQ(lobby.back(), "line 49");
    // The eight bytes are E7, 01, a space, "raw", a space and FF: what the percent-encoded say
    // stands for, unchanged by the copy.
    EXPECT_EQ(transcript(*server, "%E7ay"), std::vector<std::string>{std::string("\xE7\x01 raw \xFF", 8)});
    // New lines continue after the copied ones.
    ASSERT_EQ(sayOn(server->port(), "after"), 200);
    EXPECT_EQ(transcript(*server).back(), "after");

    const Environment withPassword{{"PGPASSWORD", pgcluster::password()}};
    const auto exported = runServer({"--database", database, "--export", "lobby"}, withPassword);
    EXPECT_EQ(exported.exitCode, 0) << exported.err;
    // The 50 copied lines and the one said since.
    EXPECT_EQ(linesOf(exported.out).size(), 51u);
    EXPECT_TRUE(exported.out.ends_with("line 49\r\nafter\r\n"));
    EXPECT_EQ(runServer({"--database", database, "--export", "nowhere"}, withPassword).exitCode, 5);

    // The target now holds 50 + 1 copied lines and "after", the 52 of the message. A second copy
    // must be refused as a whole, or the lines would be there twice.
    const auto again = runServer({"--data", data.path().string(), "--migrate-to", database},
                                 {{"PGPASSWORD", pgcluster::password()}});
    EXPECT_EQ(again.exitCode, 6);
    EXPECT_NE(again.err.find("the target database is not empty (2 rooms, 52 lines): nothing was copied"),
              std::string::npos)
        << again.err;
}

} // namespace
