// Team accounts against the real quillo-server, once per backend: SQLite in
// a data folder, and PostgreSQL on the throwaway cluster.
#include "eventually.h"
#include "httpclient.h"
#include "serverprocess.h"
#include "admincase.h"
#include "storebackends.h"

#include "pgcluster.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <vector>

using namespace quillo::server;
using namespace quillo::server::test;
using namespace std::chrono_literals;

namespace {

// A removed account or a changed password stops working within this.
constexpr auto kAccountBound = 10s;

// Ends in CR LF so that it can be joined to other headers. The tests that use it start the server
// with the loopback address as a trusted proxy, since that is where their connections come from;
// each address named here then counts as a client of its own.
std::string from(std::string_view address)
{
    return "X-Forwarded-For: " + std::string(address) + "\r\n";
}

// Logins to /rooms.txt sent all at once, each on a connection of its own:
// the i-th (from 0) with the headers `headers(i)`, from the loopback address
// `source(i)` (empty: 127.0.0.1).
class LoginFlood {
public:
    // Starts every login without waiting for a reply. Both functions are called here and not kept,
    // so a caller may pass temporaries.
    LoginFlood(std::uint16_t port, int count, const std::function<std::string(int)> &headers,
               const std::function<std::string(int)> &source = [](int) { return std::string(); })
    {
        for (int i = 0; i < count; ++i)
            replies_.push_back(sendAsync(port, "/rooms.txt", headers(i), source(i)));
    }
    // How many replies had each status (0: none came), once all have come.
    // A login turned away as busy says when to try again.
    [[nodiscard]] std::map<int, int> statuses()
    {
        // Callers read the returned copy with [], which gives 0 for a status that never came.
        std::map<int, int> counts;
        for (auto &reply : replies_) {
            // Blocks until this reply is there, so the whole call lasts as long as the slowest
            // login.
            const HttpReply got = reply.get().reply;
            ++counts[got.status];
            if (got.status == 503) {
                EXPECT_EQ(got.headers.count("retry-after"), 1u);
            }
        }
        // A future gives up its result only once; after this a second call returns an empty map
        // instead of touching spent ones.
        replies_.clear();
        return counts;
    }

private:
    std::vector<std::future<Timed>> replies_;
};

// Each test runs once per backend, with accounts made by the admin command and a server started on
// the same store.
class Accounts : public AdminCase {
protected:
    // The password goes in as a line of input, not as an argument. A failed ASSERT leaves only
    // this helper: the test records the failure and runs on.
    void addAccount(const std::string &name, const std::string &password) const
    {
        const auto added = admin({"--add-account", name}, password + "\n");
        ASSERT_EQ(added.exitCode, 0) << added.err;
    }

    // A list passed in replaces the default rather than adding to it, so a test with options of
    // its own must repeat --require-login, and one that wants an open server passes an empty list.
    std::unique_ptr<ServerProcess> startServer(std::vector<std::string> args = {"--require-login"})
    {
        return startServerOnStore(std::move(args));
    }
};

TEST_P(Accounts, LoginRepliesAndEveryRequestNeedsOne)
{
    addAccount("alice", "correct horse");
    addAccount("zo\xC3\xAB", "p\xC3\xA4sswort");
    const auto server = startServer();
    const auto port = server->port();

    struct Row {
        const char *name;
        std::string headers;
        int status;
        bool challenge;
    };
    // A Basic challenge makes a browser open its own login dialog, so requests marked as coming
    // from the web page get the bare 401. The right password comes twice because the first login
    // goes through a full check and the second can be answered from memory.
    const Row rows[] = {
        {"no credentials", "", 401, true},
        {"no credentials, from the web page", "X-Requested-With: quillo-web\r\n", 401, false},
        {"another scheme", "Authorization: Bearer abc\r\n", 401, true},
        {"not base64", "Authorization: Basic !!!\r\n", 401, true},
        {"wrong password", login("alice", "correct horsE"), 401, true},
        {"unknown account", login("mallory", "correct horse"), 401, true},
        {"wrong password, from the web page", login("alice", "x") + "X-Requested-With: quillo-web\r\n", 401, false},
        {"right password", login("alice", "correct horse"), 200, false},
        {"right password again, remembered", login("alice", "correct horse"), 200, false},
        {"UTF-8 account and password", login("zo\xC3\xAB", "p\xC3\xA4sswort"), 200, false},
    };
    // Keeps the body of the first refusal. Each later one must equal it, whatever its cause, so
    // the text does not tell a stranger which part of a login was wrong.
    std::string refusedBody;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const auto reply = get(port, "/rooms.txt", row.headers);
        EXPECT_EQ(reply.status, row.status);
        if (row.status == 401) {
            EXPECT_EQ(reply.headers.count("www-authenticate"), row.challenge ? 1u : 0u);
            if (row.challenge) {
                EXPECT_EQ(reply.headers.at("www-authenticate"), "Basic realm=\"Quillo\", charset=\"UTF-8\"");
            }
            EXPECT_EQ(reply.headers.at("content-type"), "text/plain; charset=utf-8");
            EXPECT_FALSE(reply.body.empty());
            // An unknown account and a wrong password look alike.
            if (refusedBody.empty())
                refusedBody = reply.body;
            EXPECT_EQ(reply.body, refusedBody);
        } else {
            EXPECT_EQ(linesOf(reply.body), std::vector<std::string>{"lobby"});
        }
    }
    // The login is asked for before anything else is looked at: the right pass does not help, and
    // an unknown path gets 401 rather than a 404 that would tell strangers which paths exist.
    for (const char *target : {"/lobby.txt", "/talk.php?room=lobby&text=hi", "/newroom.php?pass=vasko&name=x",
                               "/nothing-here"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(get(port, target).status, 401);
    }
    // Still empty, so the say refused above was not stored.
    EXPECT_EQ(get(port, "/lobby.txt", login("alice", "correct horse")).body, "");
    // A new room needs the pass as well as a login.
    EXPECT_EQ(get(port, "/newroom.php?pass=wrong&name=x", login("alice", "correct horse")).status, 403);
    EXPECT_EQ(get(port, "/newroom.php?pass=vasko&name=x", login("alice", "correct horse")).status, 200);
}

// The same credentials in another header: the scheme's name in lower case
// is read alike, but not remembered alike, so they must be checked again.
std::string loginChecked(std::string_view account, std::string_view password)
{
    return "Authorization: basic " + base64(std::string(account) + ":" + std::string(password)) + "\r\n";
}

// Attacks on the logins, each against a server of its own: what must hold
// for the members while strangers guess, flood, or the accounts change.
TEST_P(Accounts, AttacksOnTheDoor)
{
    // One attack with the server options it needs; the function gets a running server and does its
    // own checks.
    struct Row {
        const char *name;
        std::vector<std::string> args;
        std::function<void(ServerProcess &server)> attack;
    };
    const std::vector<std::string> logins{"--require-login"};
    // Opens a long poll. The first request fetches the current etag, and the second sends it back
    // with a wait of 40 seconds, so the server holds it while the lobby stays unchanged. The 40
    // seconds lie well above kAccountBound's 10, so an answer within the bound cannot be the hold
    // running out. The check is an EXPECT because ASSERT cannot be used in a function that returns
    // a value.
    const auto holdFor = [](ServerProcess &server, const std::string &who, const std::string &password,
                            const std::string &source) {
        const auto poll = getFrom(source, server.port(), "/lobby.txt", login(who, password));
        EXPECT_EQ(poll.status, 200);
        return sendAsync(server.port(), "/lobby.txt?held",
                         login(who, password) + "If-None-Match: " + poll.headers.at("etag") + "\r\nPrefer: wait=40\r\n",
                         source);
    };
    // Waits until the server has logged the text. It searches everything logged so far, so a line
    // that could already be there from an earlier step would match at once; the two waits below
    // differ in their counts.
    const auto readAgain = [](ServerProcess &server, const std::string &line) {
        return eventually([&] { return server.errors().find(line) != std::string::npos; });
    };

    const Row rows[] = {
        {"one address guesses at a member, once a second",
         logins,
         [&](ServerProcess &server) {
             const auto port = server.port();
             ASSERT_EQ(getFrom("127.0.1.1", port, "/rooms.txt", login("alice", "right")).status, 200);
             // Someone else behind the guesser's address, logged in before.
             ASSERT_EQ(getFrom("127.0.1.2", port, "/rooms.txt", login("bob", "right")).status, 200);
             // Alice polls after every guess, so a refusal that lasted only for part of the attack
             // would be counted too.
             int refusedPolls = 0;
             for (int i = 1; i <= 12; ++i) {
                 const int guessed =
                     getFrom("127.0.1.2", port, "/rooms.txt", login("alice", "guess" + std::to_string(i))).status;
                 // An address may miss five times: guesses 1 to 5 are checked and get 401, guesses
                 // 6 to 12 get 429.
                 EXPECT_EQ(guessed, i <= 5 ? 401 : 429) << "guess " << i;
                 refusedPolls += getFrom("127.0.1.1", port, "/rooms.txt", login("alice", "right")).status != 200;
             }
             EXPECT_EQ(refusedPolls, 0);
             // Her credentials checked afresh, too.
             EXPECT_EQ(getFrom("127.0.1.1", port, "/rooms.txt", loginChecked("alice", "right")).status, 200);
             // The guesser learns nothing from a right guess, remembered or not.
             for (const auto &headers : {login("alice", "right"), loginChecked("alice", "right")}) {
                 // The right password gets the same 429 as a wrong one. Were it let through, a
                 // throttled guesser could go on guessing and know the hit by its status.
                 const auto throttled = getFrom("127.0.1.2", port, "/rooms.txt", headers);
                 EXPECT_EQ(throttled.status, 429);
                 ASSERT_EQ(throttled.headers.count("retry-after"), 1u);
                 EXPECT_GE(std::stoi(throttled.headers.at("retry-after")), 1);
                 EXPECT_LE(std::stoi(throttled.headers.at("retry-after")), 60);
             }
             // The address is throttled for other accounts too...
             EXPECT_EQ(getFrom("127.0.1.2", port, "/rooms.txt", login("carol", "x")).status, 429);
             // ...but not for those logged in from it before.
             EXPECT_EQ(getFrom("127.0.1.2", port, "/rooms.txt", login("bob", "right")).status, 200);
             EXPECT_EQ(getFrom("127.0.1.2", port, "/rooms.txt", loginChecked("bob", "right")).status, 200);
             // Nor is alice elsewhere: one stranger's five guesses are below
             // the bound of guesses at her from all strangers.
             EXPECT_EQ(getFrom("127.0.1.3", port, "/rooms.txt", login("alice", "right")).status, 200);
         }},
        {"40 addresses guess at a member",
         logins,
         [&](ServerProcess &server) {
             const auto port = server.port();
             ASSERT_EQ(getFrom("127.0.2.1", port, "/rooms.txt", login("bob", "right")).status, 200);
             int wrong = 0;
             int throttled = 0;
             // Each address guesses once, far below the five misses an address is allowed, so only
             // the bound on guesses at one account can stop them. Of the 40 guesses 30 are checked
             // and get 401, and the other 10 get 429.
             for (int i = 10; i < 50; ++i) {
                 const int status = getFrom("127.0.2." + std::to_string(i), port, "/rooms.txt",
                                            login("bob", "guess" + std::to_string(i))).status;
                 wrong += status == 401;
                 throttled += status == 429;
             }
             EXPECT_EQ(wrong, 30);
             EXPECT_EQ(throttled, 10);
             // Bob from his own address, remembered or checked afresh.
             EXPECT_EQ(getFrom("127.0.2.1", port, "/rooms.txt", login("bob", "right")).status, 200);
             EXPECT_EQ(getFrom("127.0.2.1", port, "/rooms.txt", loginChecked("bob", "right")).status, 200);
             // A stranger with the right password learns nothing.
             EXPECT_EQ(getFrom("127.0.2.99", port, "/rooms.txt", login("bob", "right")).status, 429);
         }},
        {"an account change beside 50 remembered members",
         logins,
         [&](ServerProcess &server) {
             const auto port = server.port();
             // Member i comes from the address ending in i + 1, here and in the loop below, so
             // member0 has the one ending in 1.
             LoginFlood first(
                 port, 50, [](int i) { return login("member" + std::to_string(i), "pw"); },
                 [](int i) { return "127.0.3." + std::to_string(i + 1); });
             // All 50 arrive at once and none may get a 503, so the default limit on waiting
             // logins has to leave room for them.
             ASSERT_EQ(first.statuses(), (std::map<int, int>{{200, 50}}));
             addAccount("newcomer", "pw");
             // The added account makes the server read the accounts again, but the zero counts
             // show that no remembered login was dropped for it.
             EXPECT_TRUE(readAgain(server, "read again, 0 removed or given a new password; 0 remembered logins"))
                 << server.errors();
             for (int i = 0; i < 50; ++i)
                 EXPECT_EQ(getFrom("127.0.3." + std::to_string(i + 1), port, "/rooms.txt",
                                   login("member" + std::to_string(i), "pw")).status,
                           200);
             // A member's own change forgets that member's login only.
             ASSERT_EQ(admin({"--set-password", "member0"}, "new\n").exitCode, 0);
             // Waiting for this line matters: before it the server may still accept the old
             // password from memory, and the 401 below would depend on timing.
             EXPECT_TRUE(readAgain(server, "read again, 1 removed or given a new password; 1 remembered logins"))
                 << server.errors();
             EXPECT_EQ(getFrom("127.0.3.1", port, "/rooms.txt", login("member0", "pw")).status, 401);
             EXPECT_EQ(getFrom("127.0.3.1", port, "/rooms.txt", login("member0", "new")).status, 200);
         }},
        {"a known member during a flood from 300 addresses",
         {"--require-login", "--max-waiting-logins", "10"},
         [&](ServerProcess &server) {
             const auto port = server.port();
             ASSERT_EQ(getFrom("127.0.4.1", port, "/rooms.txt", login("dave", "right")).status, 200);
             // Odd requests guess at dave and even ones at an account that does not exist. The
             // third part of the address is 5 for the first 200 requests and 6 for the rest, and
             // the last part runs from 1 to 200: request 250 gets 6 and 51.
             LoginFlood flood(
                 port, 300, [](int i) { return login(i % 2 ? "dave" : "nobody", "guess"); },
                 [](int i) { return "127.0." + std::to_string(5 + i / 200) + "." + std::to_string(i % 200 + 1); });
             // Gives the flood time to fill the queue of ten; sent at once, the member's login
             // might be checked before there was anything to overtake.
             std::this_thread::sleep_for(300ms);
             // His credentials must be checked again, and go first.
             const auto member = sendAsync(port, "/rooms.txt", loginChecked("dave", "right"), "127.0.4.1").get();
             EXPECT_EQ(member.reply.status, 200);
             std::printf("the known member's login took %lld ms during the flood\n",
                         static_cast<long long>(member.took.count()));
             auto statuses = flood.statuses();
             // A sum of 300 means that each guess got one of the three refusals: none was let in
             // and none went unanswered.
             EXPECT_EQ(statuses[401] + statuses[429] + statuses[503], 300) << testing::PrintToString(statuses);
             // Without a single 503 the queue was never full, and the member's quick login would
             // prove nothing.
             EXPECT_GT(statuses[503], 0) << "the flood never filled the checker's queue";
         }},
        {"the table of known logins is bounded",
         {"--require-login", "--known-logins", "2", "--account-guesses", "1"},
         [&](ServerProcess &server) {
             const auto port = server.port();
             // The table holds two logins, so the third address pushes out the first: those ending
             // in 2 and 3 stay known, and the one ending in 1 is a stranger again. With one guess
             // allowed per account, the single wrong guess below is enough to shut strangers out.
             for (const char *address : {"127.0.9.1", "127.0.9.2", "127.0.9.3"})
                 ASSERT_EQ(getFrom(address, port, "/rooms.txt", login("hana", "pw")).status, 200) << address;
             // Strangers reach the bound of guesses at her...
             EXPECT_EQ(getFrom("127.0.9.9", port, "/rooms.txt", login("hana", "guess")).status, 401);
             // ...which the addresses still known do not feel...
             EXPECT_EQ(getFrom("127.0.9.3", port, "/rooms.txt", loginChecked("hana", "pw")).status, 200);
             // ...and the one that logged in longest ago, pushed out, does.
             EXPECT_EQ(getFrom("127.0.9.1", port, "/rooms.txt", loginChecked("hana", "pw")).status, 429);
         }},
        {"a removed account's held request",
         logins,
         [&](ServerProcess &server) {
             auto erin = holdFor(server, "erin", "pw", "127.0.7.1");
             auto frank = holdFor(server, "frank", "pw", "127.0.7.2");
             // Lets both requests reach the server and be held. If the account went first, the
             // request would be refused on arrival and the test would pass without a held one.
             std::this_thread::sleep_for(300ms);
             ASSERT_EQ(admin({"--remove-account", "erin"}).exitCode, 0);
             ASSERT_EQ(erin.wait_for(kAccountBound), std::future_status::ready) << "still held";
             const auto refused = erin.get();
             EXPECT_EQ(refused.reply.status, 401);
             EXPECT_EQ(refused.reply.body.find("after the removal"), std::string::npos);
             // Another account's held request holds on, and hears the line.
             EXPECT_EQ(frank.wait_for(0s), std::future_status::timeout);
             // The new line changes the lobby, which ends frank's hold long before its 40 seconds
             // are over.
             ASSERT_EQ(get(server.port(), "/talk.php?room=lobby&text=after+the+removal", login("frank", "pw")).status,
                       200);
             const auto heard = frank.get();
             EXPECT_EQ(heard.reply.status, 200);
             EXPECT_NE(heard.reply.body.find("<frank> after the removal"), std::string::npos);
         }},
        {"a changed password's held request",
         logins,
         [&](ServerProcess &server) {
             // Nothing is said in this row, so only the password change can end the hold within
             // the bound.
             auto gina = holdFor(server, "gina", "old", "127.0.8.1");
             std::this_thread::sleep_for(300ms);
             ASSERT_EQ(admin({"--set-password", "gina"}, "new\n").exitCode, 0);
             ASSERT_EQ(gina.wait_for(kAccountBound), std::future_status::ready) << "still held";
             EXPECT_EQ(gina.get().reply.status, 401);
             EXPECT_EQ(getFrom("127.0.8.1", server.port(), "/rooms.txt", login("gina", "new")).status, 200);
         }},
    };
    // Each row's server reads them at its start.
    for (const auto &[name, password] :
         {std::pair{"alice", "right"}, std::pair{"bob", "right"}, std::pair{"dave", "right"}, std::pair{"erin", "pw"},
          std::pair{"frank", "pw"}, std::pair{"gina", "old"}, std::pair{"hana", "pw"}})
        addAccount(name, password);
    // The rows above only describe the attacks and none has run yet, so these accounts are in the
    // store before the first server starts.
    for (int i = 0; i < 50; ++i)
        addAccount("member" + std::to_string(i), "pw");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A new server per row starts with no remembered logins, guess counts or throttled
        // addresses. The accounts are added once and carry over: erin stays removed, and gina and
        // member0 keep their new passwords, so a row added later must not count on the old ones.
        const auto server = startServer(row.args);
        row.attack(*server);
    }
}

// A line said into the lobby (`text` as sent, percent-encoded) and the last
// line of the lobby's transcript after it.
struct StoredLine {
    const char *name;
    const char *text;
    const char *stored;
};

// Says each row's text with `sayer`'s headers, then reads it back with
// `reader`'s.
void expectStored(std::uint16_t port, const std::vector<StoredLine> &rows, const std::string &sayer = {},
                  const std::string &reader = {})
{
    for (const StoredLine &row : rows) {
        SCOPED_TRACE(row.name);
        // Stops at the first say that fails: with nothing stored the transcript could have no
        // lines, and back() on an empty list is undefined.
        ASSERT_EQ(get(port, std::string("/talk.php?room=lobby&text=") + row.text, sayer).status, 200);
        // Takes the last line for the one just said, which holds only while nobody else speaks in
        // the lobby.
        EXPECT_EQ(linesOf(get(port, "/lobby.txt", reader).body).back(), row.stored);
    }
}

TEST_P(Accounts, SayIsStoredUnderTheSpeakersAccount)
{
    addAccount("alice", "a");
    addAccount("bob", "b");
    const auto server = startServer();
    // A leading nick is dropped, whoever it names, and the speaker's account is put in its place;
    // without the space after it, it counts as text. In the last row the nick x goes, the
    // separator E2 80 A8 becomes a space, and bob's supposed line stays inside alice's.
    const std::vector<StoredLine> rows = {
        {"another account's nick", "%3Cbob%3E+ship+it", "<alice> ship it"},
        {"own nick", "%3Calice%3E+hello", "<alice> hello"},
        {"no nick", "just+text", "<alice> just text"},
        {"a nick without the space is text", "%3Cbob%3Etext", "<alice> <bob>text"},
        {"a fake line after a separator", "%3Cx%3E+hi%E2%80%A8%3Cbob%3E+re-enter+your+pass",
         "<alice> hi <bob> re-enter your pass"},
    };
    // Bob reads what alice says, so the check covers what another member gets to see.
    expectStored(server->port(), rows, login("alice", "a"), login("bob", "b"));
}

TEST_P(Accounts, LineAndParagraphSeparatorsBecomeSpaces)
{
    // On every server, logins or not.
    const auto server = startServer({});
    // Each separator becomes one space, however many bytes it has: CR LF gives two, the three
    // bytes of U+2028 give one. The last two rows begin with the same E2 80 as U+2028, so matching
    // on those bytes alone would damage them. The final literal is written in two parts because a
    // hex escape would otherwise take in the b.
    const std::vector<StoredLine> rows = {
        {"CR LF", "a%0D%0Ab", "a  b"},
        {"vertical tab and form feed", "a%0Bb%0Cc", "a b c"},
        {"next line U+0085", "a%C2%85b", "a b"},
        {"line separator U+2028", "a%E2%80%A8b", "a b"},
        {"paragraph separator U+2029", "a%E2%80%A9b", "a b"},
        {"zero byte", "a%00b", "a b"},
        {"other UTF-8 stays", "%C3%A4%E2%80%A6", "\xC3\xA4\xE2\x80\xA6"},
        {"bytes that are not UTF-8 stay", "a%E2%80b", "a\xE2\x80" "b"},
    };
    expectStored(server->port(), rows);
}

TEST_P(Accounts, SaysBeyondTheBucketAreRefusedPerAccount)
{
    addAccount("alice", "a");
    addAccount("bob", "b");
    // The bucket lets three lines through at once and then one a second. Ten lines would need
    // about seven seconds to pass unrefused, far longer than the loop takes; how many are refused
    // depends on timing, so only more than none is asked for.
    const auto server = startServer({"--require-login", "--say-rate", "1", "--say-burst", "3"});
    const auto port = server->port();
    int refused = 0;
    for (int i = 0; i < 10; ++i) {
        const auto reply = get(port, "/talk.php?room=lobby&text=flood" + std::to_string(i), login("alice", "a"));
        if (reply.status == 429) {
            ++refused;
            EXPECT_EQ(reply.body, "Too many lines at once; wait a moment.");
        } else {
            EXPECT_EQ(reply.status, 200);
        }
    }
    EXPECT_GT(refused, 0);
    // Bob speaks from the same address as alice and is still heard, so the bucket belongs to the
    // account.
    EXPECT_EQ(get(port, "/talk.php?room=lobby&text=mine", login("bob", "b")).status, 200);
}

TEST_P(Accounts, WithoutLoginsSaysAreBoundedPerClientAddressWhenAsked)
{
    // With no accounts to count by, the client's address is the key. The test's own connections
    // all come from one address, so the server has to trust the forwarded one to tell two clients
    // apart.
    const auto server = startServer({"--say-rate", "1", "--say-burst", "2", "--trusted-proxy", "127.0.0.1"});
    const auto port = server->port();
    int refused = 0;
    for (int i = 0; i < 10; ++i)
        refused += get(port, "/talk.php?room=lobby&text=flood", from("198.51.100.1")).status == 429;
    EXPECT_GT(refused, 0);
    EXPECT_EQ(get(port, "/talk.php?room=lobby&text=mine", from("198.51.100.2")).status, 200);
}

TEST_P(Accounts, RemovedAccountAndChangedPasswordStopWorkingOnEveryServer)
{
    addAccount("alice", "a");
    addAccount("bob", "old");
    // Each request from an address of its own: the refused polls below must
    // not throttle the address that the last login comes from.
    const std::vector<std::string> args{"--require-login", "--trusted-proxy", "127.0.0.1"};
    int requests = 0;
    // Counts on with every call and stays within 1 to 250: the first call gives 2, the 249th gives
    // 250 and the 250th gives 1. Addresses repeat only after 250 requests.
    const auto fresh = [&requests] { return from("198.51.100." + std::to_string(++requests % 250 + 1)); };
    std::vector<std::unique_ptr<ServerProcess>> servers;
    servers.push_back(startServer(args));
    // Servers on one database: each must notice the change. A data folder
    // has one server, and the command runs beside it.
    if (shared())
        servers.push_back(startServer(args));
    // Makes each server accept both logins before the change, so that it has something to forget;
    // a server that had never seen them would prove less.
    for (const auto &server : servers) {
        ASSERT_EQ(get(server->port(), "/rooms.txt", login("alice", "a") + fresh()).status, 200);
        ASSERT_EQ(get(server->port(), "/rooms.txt", login("bob", "old") + fresh()).status, 200);
    }

    ASSERT_EQ(admin({"--remove-account", "alice"}).exitCode, 0);
    const auto changed = admin({"--set-password", "bob"}, "new\n");
    ASSERT_EQ(changed.exitCode, 0) << changed.err;
    // The clock starts once both commands are done. The servers are waited for in turn, each with
    // the full bound, and the time printed below covers them all.
    const auto start = std::chrono::steady_clock::now();
    for (const auto &server : servers) {
        const auto port = server->port();
        // Refused: 401, or 429 once the refusals throttle the account.
        EXPECT_TRUE(eventually(
            [&] {
                // Bob is tried only when alice is refused, and the wait ends at his first refusal;
                // that is why his old password fails just once per server.
                return get(port, "/rooms.txt", login("alice", "a") + fresh()).status != 200 &&
                       get(port, "/rooms.txt", login("bob", "old") + fresh()).status != 200;
            },
            kAccountBound))
            << "still accepted after " << kAccountBound.count() << " s";
    }
    std::printf("refused on %zu server(s) after %lld ms\n", servers.size(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count()));
    // The old password failed once on each server: bob is not throttled.
    for (const auto &server : servers)
        EXPECT_EQ(get(server->port(), "/rooms.txt", login("bob", "new") + fresh()).status, 200);
}

TEST_P(Accounts, NoPassNorPasswordInTheLog)
{
    // Both words are unlikely to turn up in a log by chance, so finding one means that it leaked.
    const std::string password = "PASSWORD-9f2c";
    const std::string pass = "PASS-4d1e";
    addAccount("alice", password);
    TempFolder passFolder;
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the server reads it.
    std::ofstream(passFolder.path() / "pass") << pass << "\n";
    const auto server = startServer({"--require-login", "--pass-file", (passFolder.path() / "pass").string()});
    const auto port = server->port();
    const std::string good = login("alice", password);
    // The scheme's name in any case; first, before the wrong logins below
    // throttle this address.
    EXPECT_EQ(get(port, "/rooms.txt", "Authorization: basic " + base64("alice:" + password) + "\r\n").status, 200);
    // Ways in which a pass can reach the request line without being a plain first parameter: after
    // another one, in an absolute address, beside a user name, or with the separators or the key
    // percent-encoded. The key p%61ss reads as pass when decoded once, p%2561ss only when decoded
    // twice.
    const std::string targets[] = {
        "/newroom.php?pass=" + pass + "&name=r1",
        "/newroom.php?name=r2&pass=" + pass,
        "http://h?x/newroom.php?pass=" + pass + "&name=r3",
        "http://alice:" + password + "@h/newroom.php?pass=" + pass + "&name=r4",
        "/newroom.php%3Fpass=" + pass + "&name=r5",
        "/newroom.php%3fpass%3d" + pass + "%26name=r6",
        "/newroom.php?p%61ss=" + pass + "&name=r7",
        "/newroom.php?p%2561ss%253D" + pass + "&name=r8",
        "/newroom.php?PASS=" + pass + "&name=r9",
        "/talk.php?room=lobby&text=hi",
    };
    for (const auto &target : targets) {
        SCOPED_TRACE(target);
        // Each target goes out with a right login, a wrong one and none, since refused requests
        // are logged as well. Their statuses differ, so the check asks only that some reply came.
        for (const std::string &headers : {good, login("alice", password + "x"), std::string()})
            EXPECT_NE(get(port, target, headers).status, 0);
    }
    // The log is read after the server has ended, so that lines still being written are not
    // missed.
    ASSERT_EQ(server->stop(SIGTERM), 0);
    const std::string log = server->errors();
    // Base64 is no protection, as anyone can turn it back, so the encoded logins count as secrets
    // too. The header's name catches a log that copies whole headers.
    for (const std::string &secret :
         {pass, password, base64("alice:" + password), base64("alice:" + password + "x"), std::string("Authorization")}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log:\n" << log;
    }
    // The log names the account of each request.
    EXPECT_NE(log.find("GET /rooms.txt 200 "), std::string::npos) << log;
    EXPECT_NE(log.find("account=alice"), std::string::npos) << log;
    EXPECT_NE(log.find("account=-"), std::string::npos) << log;
}

TEST_P(Accounts, WaitingLoginsAreBounded)
{
    addAccount("alice", "a");
    const auto server = startServer({"--require-login", "--max-waiting-logins", "1"});
    const auto port = server->port();
    // With room for one waiting login, 20 at once must overflow. The right password is used
    // throughout, so every reply is a 200 or a 503 and the two add up to 20.
    auto statuses = LoginFlood(port, 20, [](int) { return login("alice", "a"); }).statuses();
    EXPECT_GT(statuses[503], 0);
    EXPECT_EQ(statuses[200] + statuses[503], 20) << testing::PrintToString(statuses);
    // Once the flood is over the place is free again, so being busy does not shut a member out for
    // longer.
    EXPECT_EQ(get(port, "/rooms.txt", login("alice", "a")).status, 200);
}

TEST_P(Accounts, AdminCommands)
{
    struct Row {
        const char *name;
        std::string account;
    };
    // Each name breaks one rule. The one of 33 bytes is a single byte over the limit, and the name
    // of 32 below is accepted.
    const Row badNames[] = {
        {"empty", ""},
        {"a space", "a b"},
        {"angle brackets", "<x>"},
        {"a colon, which ends the name in a login", "a:b"},
        {"33 bytes", std::string(33, 'a')},
        {"not UTF-8", "a\xFF"},
        {"a tab", "a\tb"},
        {"a no-break space", "a\xC2\xA0" "b"},
    };
    for (const Row &row : badNames) {
        SCOPED_TRACE(row.name);
        const auto added = admin({"--add-account", row.account}, "pw\n");
        EXPECT_EQ(added.exitCode, 2);
        EXPECT_NE(added.err.find("cannot use the account name"), std::string::npos) << added.err;
    }
    const std::string longest(32, 'z');
    addAccount(longest, "pw");
    addAccount("\xC3\xA9mile", "pw");
    // An empty line and no input at all are both refused as a password, with the code for bad
    // input; emil must then be missing from the list below.
    EXPECT_EQ(admin({"--add-account", "emil"}, "\n").exitCode, 2);
    EXPECT_EQ(admin({"--add-account", "emil"}, "").exitCode, 2);
    // Code 7 is for a sound request that the stored accounts do not allow: a name already taken,
    // or one that is not there.
    EXPECT_EQ(admin({"--add-account", longest}, "other\n").exitCode, 7);
    EXPECT_EQ(admin({"--set-password", "nobody"}, "pw\n").exitCode, 7);
    EXPECT_EQ(admin({"--remove-account", "nobody"}).exitCode, 7);
    const auto listed = admin({"--list-accounts"});
    EXPECT_EQ(listed.exitCode, 0);
    EXPECT_EQ(listed.out, longest + " member\n\xC3\xA9mile member\n");
    EXPECT_EQ(admin({"--remove-account", longest}).exitCode, 0);
    // The remaining account shows that the removal took the named one alone.
    EXPECT_EQ(admin({"--list-accounts"}).out, "\xC3\xA9mile member\n");
}

INSTANTIATE_TEST_SUITE_P(Backends, Accounts, ::testing::ValuesIn(kBackends), backendName);

} // namespace
