#include "chatstore.h"
#include "handler.h"
#include "logwriter.h"
#include "saywriter.h"
#include "urlcodec.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

using namespace quillo::server;

namespace {

TEST(PercentDecode, Cases)
{
    struct Row {
        const char *name;
        std::string_view encoded;
        bool plusIsSpace;
        std::optional<std::string> decoded;
    };
    const Row rows[] = {
        {"client say form", "%3CGuest%35%3E+hi+all", true, "<Guest5> hi all"},
        {"plus stays in a path", "a+b", false, "a+b"},
        {"zero byte survives", "a%00b", true, std::string("a\0b", 3)},
        {"lower-case hex", "%e7%2f", true, "\xE7/"},
        {"high bytes as sent", "\xE7\xFF", true, "\xE7\xFF"},
        {"empty", "", true, ""},
        {"not hex", "%zz", true, std::nullopt},
        {"one digit at the end", "ab%4", true, std::nullopt},
        {"lone percent", "%", true, std::nullopt},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(percentDecode(row.encoded, row.plusIsSpace), row.decoded);
    }
}

TEST(ParseQuery, FirstValueWinsAndMalformedPartsSpoilTheWhole)
{
    const auto args = parseQuery("room=my%20room&text=a+b&room=other&flag&&x=");
    ASSERT_TRUE(args);
    EXPECT_EQ(*findArg(*args, "room"), "my room");
    EXPECT_EQ(*findArg(*args, "text"), "a b");
    EXPECT_EQ(*findArg(*args, "flag"), "");
    EXPECT_EQ(*findArg(*args, "x"), "");
    EXPECT_EQ(findArg(*args, "missing"), nullptr);
    EXPECT_FALSE(parseQuery("room=lobby&text=%G1"));
}

TEST(MaskPass, HidesEveryPassValue)
{
    struct Row {
        const char *target;
        const char *masked;
    };
    const Row rows[] = {
        {"/newroom.php?pass=vasko&name=a", "/newroom.php?pass=***&name=a"},
        {"/newroom.php?name=a&pass=x%20y", "/newroom.php?name=a&pass=***"},
        {"/newroom.php?p%61ss=secret&pass=again", "/newroom.php?p%61ss=***&pass=***"},
        {"/talk.php?room=lobby&text=pass%3Dx", "/talk.php?room=lobby&text=pass%3Dx"},
        {"/rooms.txt", "/rooms.txt"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(maskPass(row.target), row.masked) << row.target;
}

TEST(RoomNames, ValidAndInvalid)
{
    using namespace std::string_view_literals;
    const std::string longest(64, 'x');
    const std::string tooLong(65, 'x');
    const std::string_view good[] = {"lobby", "my room", "a", "\xE7\xFE", "Rooms", "...", "x.txt", longest};
    const std::string_view bad[] = {"", ".", "..", "rooms", "a/b", "a\\b", "tab\there", "del\x7f", "nul\0x"sv, tooLong};
    for (const auto name : good)
        EXPECT_FALSE(roomNameProblem(name)) << name;
    for (const auto name : bad)
        EXPECT_TRUE(roomNameProblem(name)) << name;
}

TEST(PassMatches, OnlyTheExactPass)
{
    EXPECT_TRUE(passMatches("vasko", "vasko"));
    for (const std::string_view wrong : {"", "vask", "vaskoo", "Vasko", "vaskovasko"})
        EXPECT_FALSE(passMatches(wrong, "vasko")) << wrong;
    EXPECT_FALSE(passMatches("", ""));
}

class Store : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillo-store-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        folder = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    std::filesystem::path folder;
};

// A transcript being sent must not change while later says grow the room,
// even when the growth moves the room to a bigger buffer.
TEST_F(Store, PublishedTranscriptNeverChanges)
{
    ChatStore store(folder / "data");
    ASSERT_TRUE(store.append("lobby", "first"));
    const auto early = store.transcript("lobby");
    for (int i = 0; i < 2000; ++i)
        ASSERT_TRUE(store.append("lobby", "line " + std::to_string(i)));
    EXPECT_EQ(early->text(), "first\r\n");
    const auto late = store.transcript("lobby");
    EXPECT_TRUE(late->text().starts_with("first\r\nline 0\r\n"));
    EXPECT_TRUE(late->text().ends_with("line 1999\r\n"));
    EXPECT_FALSE(store.append("nowhere", "x"));
}

TEST_F(Store, CompressedFormsInflateToTheText)
{
    ChatStore store(folder);
    for (int i = 0; i < 300; ++i)
        store.append("lobby", "<Guest42> something said " + std::to_string(i));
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

TEST_F(Store, ReopenedStoreHasRoomsAndLinesInOrder)
{
    {
        ChatStore store(folder);
        ASSERT_TRUE(store.createRoom("two words"));
        ASSERT_FALSE(store.createRoom("two words"));
        store.append("two words", std::string("\xE7\x01 bytes", 8));
        store.append("lobby", "");
        store.append("lobby", "after an empty line");
        // A second store on the same folder would serve a stale copy.
        EXPECT_THROW(ChatStore{folder}, StoreError);
    }
    ChatStore store(folder);
    EXPECT_EQ(*store.roomList(), "lobby\r\ntwo words\r\n");
    EXPECT_EQ(store.transcript("two words")->text(), std::string("\xE7\x01 bytes\r\n", 10));
    EXPECT_EQ(store.transcript("lobby")->text(), "\r\nafter an empty line\r\n");
    EXPECT_EQ(store.transcript("nowhere"), nullptr);
}

// One commit for a batch: an unknown room in the middle costs only its own line.
TEST_F(Store, BatchStoresEveryLineOfAKnownRoomInOrder)
{
    ChatStore store(folder);
    ASSERT_TRUE(store.createRoom("b"));
    const std::vector<LineToStore> batch = {{"lobby", "1"}, {"nowhere", "x"}, {"b", "2"}, {"lobby", "3"}};
    EXPECT_EQ(store.appendAll(batch), (std::vector<bool>{true, false, true, true}));
    EXPECT_EQ(store.transcript("lobby")->text(), "1\r\n3\r\n");
    EXPECT_EQ(store.transcript("b")->text(), "2\r\n");
}

TEST_F(Store, SayWriterReportsEachOutcomeAndStopsTakingSays)
{
    ChatStore store(folder);
    std::mutex mutex;
    std::vector<std::pair<std::string, SayOutcome>> outcomes;
    {
        SayWriter writer(store);
        for (int i = 0; i < 300; ++i) {
            const std::string room = i % 100 == 99 ? "nowhere" : "lobby";
            ASSERT_TRUE(writer.submit({room, std::to_string(i)}, [&, i](SayOutcome outcome) {
                std::lock_guard lock(mutex);
                outcomes.emplace_back(std::to_string(i), outcome);
            }));
        }
        writer.stop();
        EXPECT_FALSE(writer.submit({"lobby", "late"}, [](SayOutcome) { FAIL() << "a refused say was answered"; }));
    }
    ASSERT_EQ(outcomes.size(), 300u);
    std::string expected;
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(outcomes[i].first, std::to_string(i)); // told in the order queued
        EXPECT_EQ(outcomes[i].second, i % 100 == 99 ? SayOutcome::UnknownRoom : SayOutcome::Stored);
        if (i % 100 != 99)
            expected += std::to_string(i) + "\r\n";
    }
    EXPECT_EQ(store.transcript("lobby")->text(), expected);
}

TEST_F(Store, HandlerTranscriptHonoursAcceptEncoding)
{
    ChatStore store(folder);
    const ServiceSettings settings{"vasko", false};
    for (int i = 0; i < 400; ++i)
        store.append("lobby", "<Guest1> a line of chat " + std::to_string(i));
    const auto plain = handle({"GET", "/lobby.txt?random=1", ""}, store, settings);
    const auto gzip = handle({"GET", "/lobby.txt?random=2", "gzip"}, store, settings);
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, store.transcript("lobby")->text());
    EXPECT_EQ(gzip.contentEncoding, "gzip");
    EXPECT_EQ(gzip.body, store.transcript("lobby")->gzip());
    EXPECT_TRUE(gzip.varyOnEncoding);
}

// Serving threads log every request; a log pipe that nobody drains must
// cost lines, never a stalled request.
TEST(LogWriter, StalledReaderDropsLinesInsteadOfBlocking)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string received;
    std::thread reader;
    {
        LogWriter log(fds[1], 8192);
        // Far more than the pipe and the backlog hold, with nobody reading yet.
        for (int i = 0; i < 100000; ++i)
            log.write("GET /lobby.txt 200 " + std::to_string(i));
        reader = std::thread([&] {
            char chunk[4096];
            ssize_t n;
            while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0)
                received.append(chunk, static_cast<std::size_t>(n));
        });
    }
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);

    std::istringstream lines(received);
    std::string line;
    int previous = -1;
    int kept = 0;
    bool dropNoted = false;
    const std::regex request(R"(GET /lobby.txt 200 (\d+))");
    while (std::getline(lines, line)) {
        std::smatch match;
        if (std::regex_match(line, match, request)) {
            EXPECT_GT(std::stoi(match[1]), previous);
            previous = std::stoi(match[1]);
            ++kept;
        } else {
            EXPECT_NE(line.find("log lines dropped"), std::string::npos) << line;
            dropNoted = true;
        }
    }
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, 100000);
    EXPECT_TRUE(dropNoted);
}

} // namespace
