/*
 * Checks how requests are answered, from small helpers for room names, passes and tags up to whole
 * GETs against a temporary store. route() decides from memory and either gives a reply or names a
 * room to load first; SyncService carries a request through to its final reply, loads and stored
 * says included. Tests that need a room out of memory fill a store, close it by leaving a scope,
 * and open it again. In each test the opened store is declared before the service that refers to
 * it, so it is destroyed after it.
 */
#include "httpclient.h"
#include "syncservice.h"
#include "tempstore.h"

#include "http/handler.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

using namespace quillo::server;
using namespace quillo::server::test;

namespace {

TEST(RoomNames, ValidAndInvalid)
{
    using namespace std::string_view_literals;
    const std::string longest(64, 'x');
    const std::string tooLong(65, 'x');
    // Names are judged as bytes: "\xE7\xFE" is not valid UTF-8 and still passes. "rooms" is
    // refused because its transcript would share the path /rooms.txt with the room list, while
    // "Rooms" differs in case and is fine. The edge of the length lies between 64 and 65.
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
    // An empty configured pass matches nothing, not even an empty one, so leaving it unset does
    // not open the door.
    EXPECT_FALSE(passMatches("", ""));
}

TEST(NoneMatch, NamesOnlyTheGivenTag)
{
    struct Row {
        const char *name;
        std::string_view header;
        bool names;
    };
    const std::string_view tag = "\"abc.7\"";
    // The tag is compared whole, quotes included, so "abc.70" and "abc.7.gz" do not count as
    // "abc.7". A W/ prefix is ignored, and * names whatever tag is current.
    const Row rows[] = {
        {"the exact tag", "\"abc.7\"", true},
        {"among others", "\"x\", \"abc.7\",\"y\"", true},
        {"weak form of the tag", "W/\"abc.7\"", true},
        {"any", "*", true},
        {"spaces and tabs around it", " \t\"abc.7\"\t ", true},
        {"an older tag", "\"abc.6\"", false},
        {"a longer tag", "\"abc.70\"", false},
        {"the tag of another coding", "\"abc.7.gz\"", false},
        {"without quotes", "abc.7", false},
        {"empty", "", false},
        {"only commas", ",,", false},
    };
    for (const auto &row : rows)
        EXPECT_EQ(noneMatchNames(row.header, tag), row.names) << row.name;
}

using Handler = TempStore;

TEST_F(Handler, AnswersNotModifiedOnlyForTheCurrentTag)
{
    const auto opened = open();
    ChatStore &store = opened->chat();
    SyncService service(store, ServiceSettings{"vasko", false});
    std::vector<LineToStore> lines;
    for (int i = 0; i < 400; ++i)
        lines.push_back({"lobby", "<Guest1> a line of chat " + std::to_string(i)});
    store.appendAll(lines);
    const auto plain = service.answer({"GET", "/lobby.txt?random=1", "", ""});
    const auto gzip = service.answer({"GET", "/lobby.txt?random=1", "gzip", ""});
    // The two codings need different tags, or the rows below that ask for one coding with the
    // other's tag could not expect a 200.
    ASSERT_NE(plain.etag, gzip.etag);
    const std::string plainTag(plain.etag), gzipTag(gzip.etag);

    struct Row {
        const char *name;
        std::string acceptEncoding;
        std::string ifNoneMatch;
        int status;
    };
    const Row rows[] = {
        {"plain, its tag", "", plainTag, 304},
        {"gzip, its tag", "gzip", gzipTag, 304},
        {"gzip asked with the plain tag", "gzip", plainTag, 200},
        {"plain asked with the gzip tag", "", gzipTag, 200},
        {"no tag", "gzip", "", 200},
        {"a made-up tag", "", "\"nothing\"", 200},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const auto reply = service.answer({"GET", "/lobby.txt?random=2", row.acceptEncoding, row.ifNoneMatch});
        EXPECT_EQ(reply.status, row.status);
        // The tag follows the coding asked for, not the tag sent. The random value also differs
        // from the first requests, so the tags must not depend on the query.
        EXPECT_EQ(reply.etag, row.acceptEncoding.empty() ? plainTag : gzipTag);
        // A 304 tells the length of the body it stands for, and no coding.
        EXPECT_EQ(reply.body.size(), (row.acceptEncoding.empty() ? plain : gzip).body.size());
        if (reply.status == 304) {
            EXPECT_EQ(reply.contentEncoding, "");
        }
    }
    const auto list = service.answer({"GET", "/rooms.txt", "", ""});
    EXPECT_EQ(service.answer({"GET", "/rooms.txt", "", std::string(list.etag)}).status, 304);

    // After a say the old tag no longer matches.
    store.append("lobby", "news");
    EXPECT_EQ(service.answer({"GET", "/lobby.txt", "", plainTag}).status, 200);
}

TEST_F(Handler, TranscriptHonoursAcceptEncoding)
{
    const auto opened = open();
    ChatStore &store = opened->chat();
    SyncService service(store, ServiceSettings{"vasko", false});
    for (int i = 0; i < 400; ++i)
        store.append("lobby", "<Guest1> a line of chat " + std::to_string(i));
    const auto plain = service.answer({"GET", "/lobby.txt?random=1", "", ""});
    const auto gzip = service.answer({"GET", "/lobby.txt?random=2", "gzip", ""});
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.body, store.transcript("lobby")->text());
    EXPECT_EQ(gzip.contentEncoding, "gzip");
    // The reply must be the very bytes the store holds for its packed form, and it is marked as
    // varying so that a cache keeps the codings apart.
    EXPECT_EQ(gzip.body, store.transcript("lobby")->gzip());
    EXPECT_TRUE(gzip.varyOnEncoding);
}

// A room whose window is not in memory is answered once the loader has
// read it; the request thread itself never reads the database.
TEST_F(Handler, WindowNotInMemoryIsLoadedThenAnswered)
{
    {
        // The room is filled in a scope of its own: closing the store and opening it again leaves
        // the lines in the database but the window out of memory.
        const auto opened = open();
        ASSERT_TRUE(opened->chat().createRoom("quiet"));
        opened->chat().append("quiet", "stored before the start");
    }
    const auto opened = open();
    ChatStore &store = opened->chat();
    const ServiceSettings settings{"vasko", false};
    // route() alone shows the first half of the work: it names the room to load instead of reading
    // it. An unknown room asks for no load, so made-up names cost the loader nothing.
    const Routed routed = route({"GET", "/quiet.txt?random=1", "", ""}, store, settings);
    ASSERT_TRUE(routed.load);
    EXPECT_EQ(*routed.load, "quiet");
    EXPECT_FALSE(route({"GET", "/nowhere.txt", "", ""}, store, settings).load);

    SyncService service(store, settings);
    const auto reply = service.answer({"GET", "/quiet.txt?random=2", "", ""});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "stored before the start\r\n");
    // The load done for the service left the window in memory, so route() now answers by itself,
    // and the tag just handed out gives a 304.
    const auto again = route({"GET", "/quiet.txt?random=3", "", std::string(reply.etag)}, store, settings);
    EXPECT_FALSE(again.load);
    EXPECT_EQ(again.reply.status, 304);
    EXPECT_EQ(service.answer({"GET", "/nowhere.txt", "", ""}).status, 404);
}

// Says take the writer's road, as in the daemon.
TEST_F(Handler, SayIsStoredThroughTheWriter)
{
    const auto opened = open();
    SyncService service(opened->chat(), ServiceSettings{"vasko", false});
    // %0D decodes to a carriage return, which is stored as a space; kept as it is, it could split
    // one say into two lines. The last check also shows that the two refused says added nothing to
    // the lobby.
    EXPECT_EQ(service.answer({"GET", "/talk.php?room=lobby&text=hi%0Dthere", "", ""}).status, 200);
    EXPECT_EQ(service.answer({"GET", "/talk.php?room=nowhere&text=x", "", ""}).status, 404);
    EXPECT_EQ(service.answer({"GET", "/talk.php?room=lobby", "", ""}).status, 400);
    EXPECT_EQ(service.answer({"GET", "/lobby.txt", "", ""}).body, "hi there\r\n");
}

// A cold room whose window would drop a room polled within the minute is
// answered 503 with a reason; the busy room's polls go on from memory.
TEST_F(Handler, ColdRoomPastTheWindowBudgetGets503)
{
    {
        const auto opened = open();
        for (const char *name : {"busy", "cold"}) {
            opened->chat().createRoom(name);
            // Seven lines of 1,000 bytes give each room at least 7,000. One room fits within the
            // 12000 set below, but both need at least 14,000, so loading the second would mean
            // dropping the first.
            opened->chat().appendAll(std::vector<LineToStore>(7, LineToStore{name, std::string(1000, 'x')}));
        }
    }
    const auto opened = open({8192, 12000, {}});
    SyncService service(opened->chat(), ServiceSettings{"vasko", false});
    // The order matters: this poll loads the busy room and marks it as recently used. Were the
    // cold room asked for first, it would be the one kept.
    EXPECT_EQ(service.answer({"GET", "/busy.txt?random=1", "", ""}).status, 200);
    const auto cold = service.answer({"GET", "/cold.txt?random=1", "", ""});
    EXPECT_EQ(cold.status, 503);
    EXPECT_NE(cold.body.find("busy rooms in memory"), std::string_view::npos) << cold.body;
    // Asking route() directly proves that the refused load did not push the busy room out: a
    // dropped window would show up here as a load.
    const Routed busy = route({"GET", "/busy.txt?random=2", "", ""}, opened->chat(), ServiceSettings{"vasko", false});
    EXPECT_FALSE(busy.load);
    EXPECT_EQ(busy.reply.status, 200);
}

// Repeats a whole character, which may be several bytes, so times counts characters and not bytes.
std::string repeated(std::string_view character, std::size_t times)
{
    std::string text;
    for (std::size_t i = 0; i < times; ++i)
        text += character;
    return text;
}

// Says of up to 4,000 characters are stored whole in any script, each byte
// percent-encoded as a browser may send it; one character more is refused
// with a 414 that names the limit. Non-Latin says were once cut off at
// about 2,600 bytes.
TEST_F(Handler, LongSaysUpToTheLimitAreStoredWholeInAnyScript)
{
    const auto opened = open();
    SyncService service(opened->chat(), ServiceSettings{"vasko", false});
    struct Row {
        const char *name;
        std::string_view character;
    };
    const Row rows[] = {
        {"Latin, one byte", "a"},
        {"Cyrillic, two bytes", "\xD0\xB6"},
        {"CJK, three bytes", "\xE6\xBC\xA2"},
        {"emoji, four bytes", "\xF0\x9F\x98\x80"},
    };
    std::string expected;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The nick in front does not count towards the limit: the line holds it plus the full
        // number of characters and is still accepted.
        const std::string line = "<Guest1> " + repeated(row.character, kMaxSayCharacters);
        const auto target = "/talk.php?room=lobby&text=" + percentEncoded(line);
        // An emoji takes four bytes, or 12 characters once encoded, so 4,000 of them make a target
        // of over 48,000 bytes. It must fit the target limit, or the 414 for length in bytes would
        // come before the say is counted.
        ASSERT_LE(target.size(), kMaxRequestTarget);
        EXPECT_EQ(service.answer({"GET", target, "", ""}).status, 200);
        expected += line + "\r\n";

        const auto tooLong = service.answer(
            {"GET", "/talk.php?room=lobby&text=" + percentEncoded(line + std::string(row.character)), "", ""});
        EXPECT_EQ(tooLong.status, 414);
        EXPECT_NE(tooLong.body.find("4000 characters"), std::string_view::npos) << tooLong.body;
    }
    // expected holds just the accepted lines, so a refused say that was stored, even cut short,
    // would show up here.
    EXPECT_EQ(service.answer({"GET", "/lobby.txt", "", ""}).body, expected);
}

TEST_F(Handler, TargetsLongerThanServedGet414)
{
    const auto opened = open();
    SyncService service(opened->chat(), ServiceSettings{"vasko", false});
    // The padding alone reaches the limit, so with any path in front the target is too long. The
    // reason depends on the path: a say is told the limit in characters, a poll the limit in
    // bytes.
    const std::string padding(kMaxRequestTarget, 'a');
    const auto say = service.answer({"GET", "/talk.php?room=lobby&text=" + padding, "", ""});
    EXPECT_EQ(say.status, 414);
    EXPECT_NE(say.body.find("4000 characters"), std::string_view::npos) << say.body;
    const auto poll = service.answer({"GET", "/lobby.txt?random=" + padding, "", ""});
    EXPECT_EQ(poll.status, 414);
    EXPECT_NE(poll.body.find(std::to_string(kMaxRequestTarget) + " bytes"), std::string_view::npos) << poll.body;
    EXPECT_EQ(service.answer({"GET", "/lobby.txt", "", ""}).body, "");
}

} // namespace
