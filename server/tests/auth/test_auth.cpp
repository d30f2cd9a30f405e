/*
 * Checks how a login is read, limited and verified, and how what a user says is stored under the
 * account name. A Basic header yields an account and a password; failures and requests are counted
 * by key in tables of bounded size. The time is passed in as an argument, so the throttle and
 * bucket tests step through minutes and hours without sleeping. Each test builds its own objects
 * and shares no state with the others.
 */
#include "auth/credentials.h"
#include "auth/loginthrottle.h"
#include "auth/passwordhash.h"
#include "auth/tokenbuckets.h"
#include "http/handler.h"
#include "store/accountstore.h"

#include <gtest/gtest.h>

using namespace quillo::server;
using namespace std::chrono_literals;

namespace {

TEST(ParseBasic, Cases)
{
    struct Row {
        const char *name;
        std::string_view header;
        std::optional<std::pair<std::string, std::string>> expected;
    };
    const Row rows[] = {
        {"account and password", "Basic YWxpY2U6cHc=", std::pair{"alice", "pw"}},
        {"scheme in any case", "bAsIc YWxpY2U6cHc=", std::pair{"alice", "pw"}},
        {"padding left out", "Basic YWxpY2U6cHc", std::pair{"alice", "pw"}},
        {"the password may hold colons", "Basic YTpiOmM=", std::pair{"a", "b:c"}},
        {"empty password", "Basic YTo=", std::pair{"a", ""}},
        {"UTF-8 as sent", "Basic em/Dqzpww6Q=", std::pair{"zo\xC3\xAB", "p\xC3\xA4"}},
        {"no colon", "Basic YWxpY2U=", std::nullopt},
        {"not base64", "Basic a!b=", std::nullopt},
        {"other scheme", "Bearer YWxpY2U6cHc=", std::nullopt},
        {"scheme alone", "Basic", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const auto parsed = parseBasic(row.header);
        ASSERT_EQ(parsed.has_value(), row.expected.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->account, row.expected->first);
            EXPECT_EQ(parsed->password, row.expected->second);
        }
    }
}

TEST(AccountName, Cases)
{
    struct Row {
        const char *name;
        std::string account;
        bool valid;
    };
    // The length rows pin the edge at 32. An account with a colon could not come back whole
    // through parseBasic, which splits at the first one. A lenient decoder would turn the overlong
    // \xC0\xBC into '<', and \xED\xA0\x80 is the surrogate U+D800.
    const Row rows[] = {
        {"plain", "alice", true},
        {"UTF-8", "\xC3\xA9mile", true},
        {"32 bytes", std::string(32, 'a'), true},
        {"33 bytes", std::string(33, 'a'), false},
        {"empty", "", false},
        {"space", "a b", false},
        {"angle bracket", "a>", false},
        {"colon", "a:b", false},
        {"control character", "a\x01", false},
        {"DEL", "a\x7f", false},
        {"no-break space", "a\xC2\xA0", false},
        {"line separator", "a\xE2\x80\xA8", false},
        {"zero-width space", "a\xE2\x80\x8B", false},
        {"overlong encoding", "\xC0\xBC", false},
        {"cut-off sequence", "a\xC3", false},
        {"surrogate", "\xED\xA0\x80", false},
    };
    for (const Row &row : rows)
        EXPECT_EQ(!accountNameProblem(row.account), row.valid) << row.name;
}

TEST(LoginThrottle, RefusesAfterTheLimitUntilTheOldestFailureAges)
{
    LoginThrottle throttle(3, 60s, 100);
    const auto start = LoginThrottle::Clock::now();
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(throttle.refusedFor("alice", start + i * 1s));
        throttle.failed("alice", start + i * 1s);
    }
    // The failures lie at 0, 1 and 2 s. The one at 0 s leaves the 60 s span first, so at 10 s the
    // wait is 60 - 10 = 50 s. At 60 s two failures remain, below the limit of 3, and alice may try
    // again.
    EXPECT_EQ(throttle.refusedFor("alice", start + 10s), 50s);
    EXPECT_EQ(throttle.refusedFor("alice", start + 59500ms), 1s); // rounded up
    EXPECT_FALSE(throttle.refusedFor("alice", start + 60s));
    EXPECT_FALSE(throttle.refusedFor("bob", start + 10s));
}

// A flood of new keys must neither grow the table beyond its bound nor push
// out the counts of a guessed account.
TEST(LoginThrottle, AFullTableRefusesNewKeysAndKeepsTheOldCounts)
{
    LoginThrottle throttle(2, 60s, 3);
    const auto now = LoginThrottle::Clock::now();
    throttle.failed("alice", now);
    throttle.failed("alice", now);
    throttle.failed("k1", now);
    throttle.failed("k2", now);
    throttle.failed("k3", now); // not counted: the table is full
    EXPECT_TRUE(throttle.refusedFor("alice", now));
    // alice, k1 and k2 hold the three places, and their failures all date from now, so the first
    // place comes free in 60 s and an unknown key is told to wait that long.
    EXPECT_EQ(throttle.refusedFor("k4", now), 60s);
    // Once the counts are old they make room.
    EXPECT_FALSE(throttle.refusedFor("k4", now + 61s));
}

TEST(TokenBuckets, BurstThenRate)
{
    TokenBuckets buckets(2, 3, 100);
    const auto now = TokenBuckets::Clock::now();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(buckets.take("alice", now)) << i;
    EXPECT_FALSE(buckets.take("alice", now));
    EXPECT_TRUE(buckets.take("bob", now));
    // Two tokens a second make one in 500 ms, so one take passes and the next at the same instant
    // fails.
    EXPECT_TRUE(buckets.take("alice", now + 500ms));
    EXPECT_FALSE(buckets.take("alice", now + 500ms));
    // Never more than the burst, however long the pause.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(buckets.take("alice", now + 1h)) << i;
    EXPECT_FALSE(buckets.take("alice", now + 1h));
}

TEST(TokenBuckets, AFullTableRefusesNewKeysUntilBucketsFillAgain)
{
    TokenBuckets buckets(1, 2, 2);
    const auto now = TokenBuckets::Clock::now();
    EXPECT_TRUE(buckets.take("a", now));
    EXPECT_TRUE(buckets.take("b", now));
    EXPECT_FALSE(buckets.take("c", now));
    // At one token a second, a and b are back at their burst of 2 after 1 s. A full bucket says no
    // more than a new one would, so its place can go to c.
    EXPECT_TRUE(buckets.take("c", now + 1s));
}

TEST(PasswordHash, YescryptInTheSystemsFormAndChecked)
{
    const std::string hash = hashPassword("correct horse");
    EXPECT_TRUE(hash.starts_with("$y$")) << hash;
    EXPECT_EQ(hash.find("correct"), std::string::npos);
    EXPECT_NE(hashPassword("correct horse"), hash); // salted
    PasswordChecker checker;
    EXPECT_TRUE(checker.matches("correct horse", hash));
    EXPECT_FALSE(checker.matches("correct horsE", hash));
    EXPECT_FALSE(checker.matches("", hash));
    // These 15 bytes are the right password, a zero byte and an x; a comparison that stopped at
    // the zero byte would accept them.
    EXPECT_FALSE(checker.matches(std::string("correct horse\0x", 15), hash));
    EXPECT_FALSE(checker.matches("correct horse", "not a hash"));
    EXPECT_THROW(static_cast<void>(hashPassword(std::string("a\0b", 3))), std::runtime_error);
}

TEST(UnderAccount, Cases)
{
    struct Row {
        const char *name;
        std::string_view said;
        std::string_view stored;
    };
    // A nick is replaced only if a space follows its first '>'. Otherwise the whole text stays
    // behind the account's nick, as with "<a>b> hi".
    const Row rows[] = {
        {"another nick", "<bob> hi", "<alice> hi"},
        {"no nick", "hi", "<alice> hi"},
        {"nick without its space", "<bob>hi", "<alice> <bob>hi"},
        {"a '>' before the nick's end", "<a>b> hi", "<alice> <a>b> hi"},
        {"empty after the nick", "<bob> ", "<alice> "},
    };
    for (const Row &row : rows)
        EXPECT_EQ(underAccount("alice", row.said), row.stored) << row.name;
}

TEST(CleanLine, EveryBreakBecomesOneSpace)
{
    // CR and LF count as two breaks, hence the two spaces after the a, while a break of two or
    // three bytes gives one space. The literal is split because "\x85e" would read the e as
    // another hex digit.
    EXPECT_EQ(cleanLine("a\r\nb\vc\fd\xC2\x85" "e\xE2\x80\xA8" "f\xE2\x80\xA9g"), "a  b c d e f g");
    EXPECT_EQ(cleanLine(std::string_view("a\0b", 3)), "a b");
    // The ellipsis starts with E2 80 just as the line separators do, and the text ends in those
    // two bytes alone; neither may be taken for a break.
    EXPECT_EQ(cleanLine("\xC3\xA4\xE2\x80\xA6\xE2\x80"), "\xC3\xA4\xE2\x80\xA6\xE2\x80");
}

} // namespace
