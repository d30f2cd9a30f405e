// The chat store over every backend: each case runs on SQLite and on
// PostgreSQL (see storebackends.h).
#include "storebackends.h"

#include "app/maintenance.h"
#include "store/chatstore.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace quillo::server;
using namespace quillo::server::test;

namespace {

using Store = StoreCase;

std::string textOf(ChatStore &store, std::string_view room)
{
    const auto transcript = store.transcript(room);
    return transcript ? std::string(transcript->text()) : "(no such room)";
}

// A transcript being sent must not change while later says grow the room,
// even when the growth moves the room to a bigger buffer or the window
// slides past it.
TEST_P(Store, PublishedTranscriptNeverChanges)
{
    for (const std::size_t window : {std::size_t(0), std::size_t(64)}) {
        SCOPED_TRACE(window);
        location = freshLocation();
        const auto opened = open({window, 0, {}});
        ChatStore &store = opened->chat();
        ASSERT_TRUE(store.append("lobby", "first"));
        const auto early = store.transcript("lobby");
        // In batches, to spare the disk a flush per line.
        for (int i = 0; i < 1000; i += 20) {
            std::vector<LineToStore> batch;
            for (int j = i; j < i + 20; ++j)
                batch.push_back({"lobby", "line " + std::to_string(j)});
            store.appendAll(batch);
        }
        EXPECT_EQ(early->text(), "first\r\n");
        const auto late = store.transcript("lobby");
        if (window == 0) {
            EXPECT_TRUE(late->text().starts_with("first\r\nline 0\r\n"));
        } else {
            EXPECT_LE(late->text().size(), window);
        }
        EXPECT_TRUE(late->text().ends_with("line 999\r\n"));
        EXPECT_FALSE(store.append("nowhere", "x"));
    }
}

// The window holds the newest whole lines within its bytes (CR LF counted);
// a line longer than the window stands alone. The same window comes back
// when it is read from the database, after a start or after it was dropped
// from memory.
TEST_P(Store, WindowHoldsTheNewestWholeLines)
{
    constexpr std::size_t kWindow = 20;
    struct Row {
        const char *name;
        std::vector<std::string> said;
        std::string window;
    };
    const Row rows[] = {
        {"empty room", {}, ""},
        {"everything fits", {"abc", "def"}, "abc\r\ndef\r\n"},
        {"the oldest line just fits", {"aaaaaaaa", "bbbbbbbb"}, "aaaaaaaa\r\nbbbbbbbb\r\n"},
        {"one byte more and it goes", {"aaaaaaaaa", "bbbbbbbb"}, "bbbbbbbb\r\n"},
        {"a line that just fits the window alone", {"abc", std::string(18, 'x')}, std::string(18, 'x') + "\r\n"},
        {"a line longer than the window is sent alone", {"abc", std::string(50, 'x')}, std::string(50, 'x') + "\r\n"},
        {"a short line after a long one pushes it out", {std::string(50, 'x'), "abc"}, "abc\r\n"},
        {"several old lines go at once", {"a", "b", "c", "d", std::string(14, 'e')},
         "d\r\n" + std::string(14, 'e') + "\r\n"},
        {"empty lines count their line end", {"", "", "", "", "", "", "", "", "", "", ""},
         "\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        location = freshLocation();
        std::string tag;
        {
            const auto opened = open({kWindow, 0, {}});
            // Held in memory from the start, extended say by say.
            EXPECT_EQ(textOf(opened->chat(), "lobby"), "");
            for (const auto &line : row.said)
                ASSERT_TRUE(opened->chat().append("lobby", line));
            EXPECT_EQ(textOf(opened->chat(), "lobby"), row.window);
            tag = opened->chat().transcript("lobby")->etag(Coding::Identity);
        }
        // Read from the database alone.
        const auto reopened = open({kWindow, 0, {}});
        EXPECT_EQ(textOf(reopened->chat(), "lobby"), row.window);
        // The same text of the same shared database: the same tag.
        if (shared()) {
            EXPECT_EQ(reopened->chat().transcript("lobby")->etag(Coding::Identity), tag);
        }
    }
    // Lines that left the window stay stored: 0 shows the whole history,
    // and the export gives it too.
    location = freshLocation();
    std::string history;
    {
        const auto opened = open({kWindow, 0, {}});
        for (char c = 'a'; c <= 'j'; ++c) {
            ASSERT_TRUE(opened->chat().append("lobby", std::string(1, c)));
            history += std::string(1, c) + "\r\n";
        }
        EXPECT_EQ(textOf(opened->chat(), "lobby"), history.substr(history.size() - 18));
    }
    EXPECT_EQ(textOf(open({0, 0, {}})->chat(), "lobby"), history);
    std::string exported;
    exportRoom(location, "lobby", [&](std::string_view bytes) { exported += bytes; });
    EXPECT_EQ(exported, history);
    EXPECT_THROW(exportRoom(location, "nowhere", [](std::string_view) {}), NoSuchRoom);
}

TEST_P(Store, CompressedFormsInflateToTheText)
{
    const auto opened = open();
    ChatStore &store = opened->chat();
    std::vector<LineToStore> lines;
    for (int i = 0; i < 300; ++i)
        lines.push_back({"lobby", "<Guest42> something said " + std::to_string(i)});
    store.appendAll(lines);
    const auto transcript = store.transcript("lobby");
    for (const auto compressed : {transcript->gzip(), transcript->deflate()}) {
        std::string out(transcript->text().size(), '\0');
        z_stream stream{};
        inflateInit2(&stream, 15 + 32);
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(compressed.data()));
        stream.avail_in = static_cast<uInt>(compressed.size());
        stream.next_out = reinterpret_cast<Bytef *>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
        inflateEnd(&stream);
        EXPECT_EQ(out, transcript->text());
        EXPECT_LT(compressed.size(), out.size() / 3);
    }
    // Made once per transcript: the same bytes every time.
    EXPECT_EQ(transcript->gzip().data(), transcript->gzip().data());
}

TEST_P(Store, ReopenedStoreHasRoomsAndLinesInOrderAndBytesStayBytes)
{
    const std::string room("\xE7" "ay odas\xFD", 9);
    const std::string line("\xE7\x01 raw \xFF bytes", 14);
    {
        const auto opened = open();
        ChatStore &store = opened->chat();
        ASSERT_TRUE(store.createRoom("two words"));
        ASSERT_FALSE(store.createRoom("two words"));
        ASSERT_TRUE(store.createRoom(room));
        store.append(room, line);
        store.append("lobby", "");
        store.append("lobby", "after an empty line");
    }
    const auto opened = open();
    ChatStore &store = opened->chat();
    EXPECT_EQ(store.roomList()->text, "lobby\r\ntwo words\r\n" + room + "\r\n");
    EXPECT_EQ(textOf(store, room), line + "\r\n");
    EXPECT_EQ(textOf(store, "lobby"), "\r\nafter an empty line\r\n");
    EXPECT_EQ(store.transcript("nowhere"), nullptr);
    EXPECT_FALSE(store.findTranscript("nowhere").known);
}

// One commit for a batch: an unknown room in the middle costs only its own line.
TEST_P(Store, BatchStoresEveryLineOfAKnownRoomInOrder)
{
    const auto opened = open();
    ChatStore &store = opened->chat();
    ASSERT_TRUE(store.createRoom("b"));
    const std::vector<LineToStore> batch = {{"lobby", "1"}, {"nowhere", "x"}, {"b", "2"}, {"lobby", "3"}};
    EXPECT_EQ(store.appendAll(batch), (std::vector<bool>{true, false, true, true}));
    EXPECT_EQ(textOf(store, "lobby"), "1\r\n3\r\n");
    EXPECT_EQ(textOf(store, "b"), "2\r\n");
}

// A tag names one text only: it changes with every say to the room, and
// with the window, since that changes the text. A start on the same
// database gives the same text the same tag only where other servers may
// share the database; a data folder's server draws a new one.
TEST_P(Store, EtagChangesWithEverySayAndNamesOneText)
{
    std::set<std::string> seen;
    std::string lastTag;
    std::string listTag;
    {
        const auto opened = open();
        ChatStore &store = opened->chat();
        ASSERT_TRUE(store.createRoom("other"));
        for (int i = 0; i < 3; ++i) {
            const auto transcript = store.transcript("lobby");
            for (const auto coding : {Coding::Identity, Coding::Gzip, Coding::Deflate})
                EXPECT_TRUE(seen.insert(std::string(transcript->etag(coding))).second);
            ASSERT_TRUE(store.append("lobby", "line " + std::to_string(i)));
        }
        // A say elsewhere leaves the room's text, and so its tag, alone.
        lastTag = store.transcript("lobby")->etag(Coding::Identity);
        ASSERT_TRUE(store.append("other", "elsewhere"));
        EXPECT_EQ(store.transcript("lobby")->etag(Coding::Identity), lastTag);
        listTag = store.roomList()->etag;
        EXPECT_NE(listTag, "");
    }
    const auto reopened = open();
    EXPECT_EQ(textOf(reopened->chat(), "lobby"), "line 0\r\nline 1\r\nline 2\r\n");
    const std::string again(reopened->chat().transcript("lobby")->etag(Coding::Identity));
    EXPECT_FALSE(seen.contains(again));
    EXPECT_EQ(again == lastTag, shared());
    EXPECT_EQ(reopened->chat().roomList()->etag == listTag, shared());
    // Another window, another text: never the same tag.
    const auto narrow = shared() ? open({10, 0, {}}) : nullptr;
    if (narrow) {
        EXPECT_EQ(textOf(narrow->chat(), "lobby"), "line 2\r\n");
        EXPECT_NE(narrow->chat().transcript("lobby")->etag(Coding::Identity), lastTag);
    }
    ASSERT_TRUE(reopened->chat().createRoom("third"));
    EXPECT_NE(reopened->chat().roomList()->etag, listTag);
}

// A start reads no window; a room's window is read when it is first asked
// for, and then served from memory.
TEST_P(Store, WindowsAreReadOnFirstRequestNotAtStart)
{
    {
        const auto opened = open();
        for (int room = 0; room < 20; ++room) {
            const std::string name = "room " + std::to_string(room);
            ASSERT_TRUE(opened->chat().createRoom(name));
            opened->chat().appendAll({{name, name + " first"}, {name, name + " second"}});
        }
    }
    const auto opened = open();
    ChatStore &store = opened->chat();
    EXPECT_EQ(store.loadedRooms(), 0u);
    const auto found = store.findTranscript("room 7");
    EXPECT_TRUE(found.known);
    EXPECT_EQ(found.transcript, nullptr);
    // A say to a room not in memory is stored without reading its window.
    ASSERT_TRUE(store.append("room 7", "room 7 third"));
    EXPECT_EQ(store.loadedRooms(), 0u);
    EXPECT_EQ(textOf(store, "room 7"), "room 7 first\r\nroom 7 second\r\nroom 7 third\r\n");
    EXPECT_EQ(store.loadedRooms(), 1u);
    EXPECT_EQ(store.findTranscript("room 7").transcript, store.transcript("room 7"));
}

// Within the memory budget, the windows polled longest ago go first; one
// read again from the database is the same text under the same tag.
TEST_P(Store, WindowsStayWithinTheBudgetLeastRecentlyPolledFirst)
{
    constexpr std::size_t kWindow = 8192;
    constexpr int kRooms = 12;
    const std::string line(1000, 'x');
    {
        const auto opened = open({kWindow, 0, {}});
        for (int room = 0; room < kRooms; ++room) {
            const std::string name = "room " + std::to_string(room);
            ASSERT_TRUE(opened->chat().createRoom(name));
            std::vector<LineToStore> lines(7, LineToStore{name, line});
            opened->chat().appendAll(lines);
        }
    }
    // Room for about four windows of 7 KB.
    constexpr std::size_t kBudget = 4 * 9000;
    StoreSettings settings{kWindow, kBudget, {}};
    settings.recentlyPolled = {};
    const auto opened = open(settings);
    ChatStore &store = opened->chat();
    std::map<std::string, std::string> tags;
    for (int room = 0; room < kRooms; ++room) {
        const std::string name = "room " + std::to_string(room);
        const auto transcript = store.transcript(name);
        ASSERT_EQ(transcript->text().size(), 7 * 1002u);
        tags[name] = transcript->etag(Coding::Identity);
        // Polled a little apart, so that the order of polls is clear.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_LE(store.windowBytes(), kBudget) << name;
    }
    EXPECT_GE(store.loadedRooms(), 2u);
    EXPECT_LT(store.loadedRooms(), 5u);
    // The newest polls are held, the oldest were dropped.
    EXPECT_NE(store.findTranscript("room 11").transcript, nullptr);
    EXPECT_EQ(store.findTranscript("room 0").transcript, nullptr);
    // Polling an old room again makes it the newest; a room polled since
    // stays while one not polled goes.
    EXPECT_EQ(store.transcript("room 0")->etag(Coding::Identity), tags["room 0"]);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_NE(store.findTranscript("room 11").transcript, nullptr);
    EXPECT_EQ(store.transcript("room 1")->etag(Coding::Identity), tags["room 1"]);
    EXPECT_NE(store.findTranscript("room 0").transcript, nullptr);
    EXPECT_LE(store.windowBytes(), kBudget);
    // A say to a dropped room reaches its window when it is read again.
    ASSERT_TRUE(store.append("room 5", "late"));
    EXPECT_TRUE(textOf(store, "room 5").ends_with("late\r\n"));
}

// A window larger than the whole budget is still served, alone.
TEST_P(Store, WindowLargerThanTheBudgetIsServedAlone)
{
    StoreSettings settings{0, 1024, {}};
    settings.recentlyPolled = {};
    const auto opened = open(settings);
    ChatStore &store = opened->chat();
    ASSERT_TRUE(store.createRoom("big"));
    store.appendAll(std::vector<LineToStore>(10, LineToStore{"big", std::string(500, 'b')}));
    store.append("lobby", "small");
    EXPECT_EQ(textOf(store, "big").size(), 10 * 502u);
    EXPECT_EQ(store.loadedRooms(), 1u);
    EXPECT_EQ(textOf(store, "lobby"), "small\r\n");
    EXPECT_EQ(store.loadedRooms(), 1u);
}

// Lines of 4,000 characters of four bytes each are kept whole by every
// backend, in memory and read back from the database.
TEST_P(Store, LongLinesOfAnyScriptAreKeptWhole)
{
    std::vector<LineToStore> lines;
    for (const std::string_view character : {"a", "\xD0\xB6", "\xE6\xBC\xA2", "\xF0\x9F\x98\x80"}) {
        std::string line = "<Guest1> ";
        for (int i = 0; i < 4000; ++i)
            line += character;
        lines.push_back({"lobby", line});
    }
    std::string expected;
    for (const auto &line : lines)
        expected += line.line + "\r\n";
    {
        const auto opened = open();
        opened->chat().appendAll(lines);
        EXPECT_EQ(textOf(opened->chat(), "lobby"), expected);
    }
    const auto reopened = open();
    EXPECT_EQ(textOf(reopened->chat(), "lobby"), expected);
}

// Loads of cold rooms once dropped the window of a room being polled, and
// that room's polls then waited for loads of their own. A window polled
// recently stays; the cold room's load is refused instead, and succeeds
// once the busy room has gone quiet.
TEST_P(Store, LoadsOfColdRoomsNeverDropARecentlyPolledWindow)
{
    const std::string line(1000, 'x');
    {
        const auto opened = open({8192, 0, {}});
        for (const char *name : {"busy", "cold 1", "cold 2"}) {
            opened->chat().createRoom(name);
            opened->chat().appendAll(std::vector<LineToStore>(7, LineToStore{name, line}));
        }
    }
    // Room for one window of 7 KB, not two.
    StoreSettings settings{8192, 12000, {}};
    settings.recentlyPolled = std::chrono::milliseconds(400);
    const auto opened = open(settings);
    ChatStore &store = opened->chat();
    const auto busy = store.transcript("busy");
    ASSERT_NE(busy, nullptr);
    EXPECT_THROW(static_cast<void>(store.transcript("cold 1")), WindowMemoryFull);
    EXPECT_EQ(store.findTranscript("busy").transcript, busy);
    EXPECT_EQ(store.findTranscript("cold 1").transcript, nullptr);
    EXPECT_EQ(store.loadedRooms(), 1u);
    // Quiet for longer than the bound: the busy room's window may go.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto cold = store.transcript("cold 2");
    ASSERT_NE(cold, nullptr);
    EXPECT_EQ(cold->text().size(), 7 * 1002u);
    EXPECT_EQ(store.findTranscript("busy").transcript, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Backends, Store, ::testing::ValuesIn(kBackends), backendName);

} // namespace
