/*
 * Checks the reading of request targets and of the Prefer header, and the masking of passes before
 * a target is logged. Decoding is strict: a broken percent escape gives no result rather than a
 * guess, and parseQuery then rejects the whole query. Masking goes the other way and copes with
 * any input, hiding too much rather than too little. The cases are tables of input and expected
 * result.
 */
#include "http/urlcodec.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

using namespace quillo::server;

namespace {

TEST(PercentDecode, Cases)
{
    struct Row {
        const char *name;
        std::string_view encoded;
        bool plusIsSpace;
        // No value means malformed input, which differs from an empty string: "" decodes to "",
        // but "%" to nothing.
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
    // The second room is ignored, flag without "=" gets an empty value, and the empty part between
    // the two "&" is skipped. findArg returns a pointer, so an argument that is missing (null) can
    // be told from one that is empty.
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
    // Names are matched after repeated decoding and in any case: p%2561ss becomes p%61ss, then
    // pass. What is kept stays in its original spelling, and a scheme, user and host in front are
    // dropped. In "pass=x&y=z" the y is no argument of the protocol, so it is hidden as part of
    // the pass, while "&name=" ends the value. An encoded %26name%3D inside a plainly written pass
    // does not end it.
    const Row rows[] = {
        {"/newroom.php?pass=vasko&name=a", "/newroom.php?pass=***&name=a"},
        {"/newroom.php?name=a&pass=x%20y", "/newroom.php?name=a&pass=***"},
        {"/newroom.php?p%61ss=secret&pass=again", "/newroom.php?p%61ss=***&pass=***"},
        // Any "pass=" anywhere: masking a said text too costs nothing.
        {"/talk.php?room=lobby&text=pass%3Dx", "/talk.php?room=lobby&text=pass%3D***"},
        {"/rooms.txt", "/rooms.txt"},
        // Forms that once reached the log with the pass in them.
        {"http://h?x/newroom.php?pass=s&name=r", "/newroom.php?pass=***&name=r"},
        {"/newroom.php%3Fpass=s&name=r", "/newroom.php%3Fpass=***&name=r"},
        {"/newroom.php%3fpass%3ds%26name=r", "/newroom.php%3fpass%3d***"},
        {"/newroom.php?p%2561ss%253Ds&name=r", "/newroom.php?p%2561ss%253D***&name=r"},
        {"/newroom.php?PASS=s", "/newroom.php?PASS=***"},
        {"http://user:secret@h/rooms.txt", "/rooms.txt"},
        {"https://h", "/"},
        {"/newroom.php?pass=", "/newroom.php?pass=***"},
        {"/a%", "/a%"},
        // A pass holding "&", "%", "+" or "=": the value ends only where the
        // next argument of the protocol starts, so none of it shows.
        {"/newroom.php?pass=team%26chat-2026&name=r", "/newroom.php?pass=***&name=r"},
        {"/newroom.php?pass=team&chat-2026&name=r", "/newroom.php?pass=***&name=r"},
        {"/newroom.php?pass=a%2526b&name=r", "/newroom.php?pass=***&name=r"},
        {"/newroom.php?pass=100%25+sure&name=r", "/newroom.php?pass=***&name=r"},
        {"/newroom.php?pass=100%&name=r", "/newroom.php?pass=***&name=r"},
        {"/newroom.php?pass=a=b%3Dc&name=r", "/newroom.php?pass=***&name=r"},
        {"/newroom.php?pass=x&y=z", "/newroom.php?pass=***"},
        {"/newroom.php?name=r&pass=team%26chat", "/newroom.php?name=r&pass=***"},
        {"/newroom.php?pass=a%26name%3Db&name=r", "/newroom.php?pass=***&name=r"},
        {"/newroom.php?pass=s&N%61ME=r", "/newroom.php?pass=***&N%61ME=r"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(maskPass(row.target), row.masked) << row.target;
}

TEST(PreferredWait, ReadsTheWaitPreferenceAmongOthers)
{
    struct Row {
        const char *name;
        const char *prefer;
        std::optional<unsigned> wait;
    };
    // A number too large for unsigned becomes the largest one instead of wrapping round to a short
    // wait. The caller has to bound the result itself. Text that is no plain number counts as no
    // preference, not as a wait of 0.
    const Row rows[] = {
        {"alone", "wait=30", 30},
        {"after another preference", "respond-async, wait=5", 5},
        {"with spaces and any case", "  WAIT = 7 ", 7},
        {"quoted", "wait=\"12\"", 12},
        {"with parameters of its own", "wait=3;foo=bar, return=minimal", 3},
        {"too large to hold", "wait=99999999999999999999", std::numeric_limits<unsigned>::max()},
        {"none", "return=minimal", std::nullopt},
        {"a name that only starts alike", "waiting=3", std::nullopt},
        {"no number", "wait=soon", std::nullopt},
        {"negative", "wait=-1", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto &row : rows)
        EXPECT_EQ(preferredWait(row.prefer), row.wait) << row.name;
}

} // namespace
