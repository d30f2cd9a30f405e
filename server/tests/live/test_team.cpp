// A team's rooms against the real quillo-server, once per backend: roles,
// private rooms and their members, removed lines, mutes and the audit trail.
#include "eventually.h"
#include "httpclient.h"
#include "serverprocess.h"
#include "admincase.h"
#include "storebackends.h"

#include "pgcluster.h"
#include "store/pg/pgconn.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

using namespace quillo::server;
using namespace quillo::server::test;
using namespace std::chrono_literals;

namespace {

// A change made beside a server (an admin command, another server) holds
// within this.
constexpr auto kChangeBound = 10s;

// An empty part is found at position 0 of every text, so a table row with the body "" passes
// whatever the reply holds.
bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

// mem: a member, and the maker of the private room "ops"; out: a member
// who is not in it; mod: a moderator; adm: an admin; neither is in "ops".
class Team : public AdminCase {
protected:
    // Makes the four accounts through the admin command, before a test starts its server. The
    // password is the name plus "-pw", which is the rule as() relies on to log in. mem and out are
    // given no role and count as plain members.
    void addTeam()
    {
        // The second argument of admin() carries the password as a line of its own, "mem-pw\n" for
        // mem.
        for (const char *name : {"mem", "out", "mod", "adm"})
            ASSERT_EQ(admin({"--add-account", name}, std::string(name) + "-pw\n").exitCode, 0);
        ASSERT_EQ(admin({"--set-role", "mod", "moderator"}).exitCode, 0);
        ASSERT_EQ(admin({"--set-role", "adm", "admin"}).exitCode, 0);
    }
    // Starts a server that demands logins, on the store of the backend under test. Tests that need
    // requests without a login start theirs in another way.
    std::unique_ptr<ServerProcess> startServer(std::vector<std::string> args = {})
    {
        // The common options go in front of the caller's, so {"--mute-minute", "1000"} ends up
        // after --require-login and --say-rate 0.
        args.insert(args.begin(), {"--require-login", "--say-rate", "0"});
        return startServerOnStore(std::move(args));
    }
    // Sends one GET logged in as the named account. The extra headers are appended straight after
    // the login header, so each line in them must end with \r\n.
    static HttpReply as(const ServerProcess &server, const std::string &who, std::string_view target,
                        const std::string &headers = {})
    {
        return get(server.port(), target, login(who, who + "-pw") + headers);
    }
};

// One server serves the whole table, so each row starts from the state the rows above left. A new
// row that changes members, lines or mutes has to undo its change or stand where no later row
// minds: out is added to ops, leaves again, and only then is its read a 404 once more.
TEST_P(Team, EachEndpointAsMemberModeratorAdminAndOutsider)
{
    addTeam();
    const auto server = startServer();
    // Making the private room also makes mem its first member; the rows below expect the member
    // list to be just "mem\r\n".
    ASSERT_EQ(as(*server, "mem", "/newroom.php?pass=vasko&name=ops&private=1").status, 200);
    ASSERT_EQ(as(*server, "mem", "/talk.php?room=ops&text=plans").status, 200);
    // This is the line the moderator removes further down, where it is named in full as "<out>
    // spam", with the speaker's name in front.
    ASSERT_EQ(as(*server, "out", "/talk.php?room=lobby&text=spam").status, 200);

    struct Row {
        const char *what;
        std::string who; // empty: no login at all
        std::string target;
        int status;
        std::string body; // a part of the body; for a 200 list, "!x" says x is not in it
    };
    // In order: the rows that change something change what the later rows see.
    const std::vector<Row> rows = {
        {"no login at all", "", "/members.php?room=ops", 401, ""},
        {"the maker lists the private room", "mem", "/rooms.txt", 200, "ops\r\n"},
        {"the private list marks it", "mem", "/rooms.txt?private=1", 200, "ops\r\n"},
        {"an outsider's list leaves it out", "out", "/rooms.txt", 200, "!ops"},
        {"an outsider's private list is empty", "out", "/rooms.txt?private=1", 200, "!ops"},
        {"a moderator outside does not see it", "mod", "/rooms.txt", 200, "!ops"},
        {"an admin sees every room", "adm", "/rooms.txt", 200, "ops\r\n"},
        {"a member reads it", "mem", "/ops.txt", 200, "<mem> plans"},
        {"an outsider's read is a missing room", "out", "/ops.txt", 404, "No such room."},
        {"a moderator's read is a missing room", "mod", "/ops.txt", 404, "No such room."},
        {"an admin reads it", "adm", "/ops.txt", 200, "<mem> plans"},
        {"an outsider's say is a missing room", "out", "/talk.php?room=ops&text=hi", 404, "No such room."},
        {"an outsider's members is a missing room", "out", "/members.php?room=ops", 404, "No such room."},
        {"an outsider cannot add itself", "out", "/members.php?room=ops&add=out", 404, "No such room."},
        {"an outsider's removal is a missing room", "out", "/members.php?room=ops&remove=mem", 404,
         "No such room."},
        {"the maker is the only member", "mem", "/members.php?room=ops", 200, "mem\r\n"},
        {"an admin lists the members", "adm", "/members.php?room=ops", 200, "mem\r\n"},
        {"a public room has no members", "mem", "/members.php?room=lobby", 400, "is public"},
        {"add and remove at once", "mem", "/members.php?room=ops&add=out&remove=mem", 400, "not both"},
        {"no such account", "mem", "/members.php?room=ops&add=nobody", 404, "No such account: nobody."},
        {"a member adds one", "mem", "/members.php?room=ops&add=out", 200, "out added to ops."},
        {"twice", "mem", "/members.php?room=ops&add=out", 409, "already"},
        {"the new member reads", "out", "/ops.txt", 200, "<mem> plans"},
        {"and lists it", "out", "/rooms.txt", 200, "ops\r\n"},
        {"a member may not remove another", "out", "/members.php?room=ops&remove=mem", 403, "Only moderators"},
        {"a member leaves", "out", "/members.php?room=ops&remove=out", 200, "out removed from ops."},
        {"then reads a missing room", "out", "/ops.txt", 404, "No such room."},
        {"and lists it no more", "out", "/rooms.txt?private=1", 200, "!ops"},
        {"removing a non-member", "adm", "/members.php?room=ops&remove=out", 404, "out is not a member of ops."},
        {"an admin adds a moderator", "adm", "/members.php?room=ops&add=mod", 200, "mod added"},
        {"a moderator removes itself", "mod", "/members.php?room=ops&remove=mod", 200, "mod removed"},
        {"a member may not remove lines", "mem", "/remove.php?room=lobby&line=%3Cout%3E%20spam", 403,
         "Only moderators and admins may remove lines."},
        {"a removal needs its line", "mod", "/remove.php?room=lobby", 400, "needs a room and a line"},
        {"a moderator's removal in a room it does not see", "mod", "/remove.php?room=ops&line=%3Cmem%3E%20plans",
         404, "No such room."},
        {"a moderator removes a line", "mod", "/remove.php?room=lobby&line=%3Cout%3E%20spam", 200,
         "Line removed."},
        {"the line is a mark now", "out", "/lobby.txt", 200, "[line removed by mod]\r\n"},
        {"the mark is not removed as the line", "mod", "/remove.php?room=lobby&line=%3Cout%3E%20spam", 404,
         "No such line."},
        {"an admin removes in a private room", "adm", "/remove.php?room=ops&line=%3Cmem%3E%20plans", 200,
         "Line removed."},
        {"a member may not mute", "mem", "/mute.php?name=out&minutes=5", 403, "Only moderators and admins may mute."},
        {"minutes past the bound", "mod", "/mute.php?name=out&minutes=10081", 400, "from 0 to 10080"},
        {"minutes not a number", "mod", "/mute.php?name=out&minutes=5x", 400, "from 0 to 10080"},
        {"negative minutes", "mod", "/mute.php?name=out&minutes=-1", 400, "from 0 to 10080"},
        {"a mute of no account", "mod", "/mute.php?name=nobody&minutes=5", 404, "No such account: nobody."},
        {"a moderator mutes", "mod", "/mute.php?name=out&minutes=5", 200, "out may not speak until "},
        {"the muted may not say", "out", "/talk.php?room=lobby&text=more", 403, "You may not speak until "},
        {"but reads", "out", "/lobby.txt", 200, "[line removed by mod]"},
        {"the others say", "mem", "/talk.php?room=lobby&text=fine", 200, "OK"},
        {"an admin lifts the mute", "adm", "/mute.php?name=out&minutes=0", 200, "out may speak again."},
        {"the mute is lifted", "out", "/talk.php?room=lobby&text=sorry", 200, "OK"},
    };
    for (const Row &row : rows) {
        // Names the row in each failure below, since all rows share the same few checks.
        SCOPED_TRACE(std::string(row.what) + ": " + row.who + " " + row.target);
        HttpReply reply = row.who.empty() ? get(server->port(), row.target) : as(*server, row.who, row.target);
        // The checks in this loop do not stop the test, so later rows still run after a failed
        // one. If the failed row should have changed something, look at it first: the rows after
        // it may fail only as a consequence.
        EXPECT_EQ(reply.status, row.status) << reply.body;
        // "!ops" turns into the check that "ops" appears nowhere in the body.
        if (row.body.starts_with('!'))
            EXPECT_FALSE(contains(reply.body, row.body.substr(1))) << reply.body;
        else
            EXPECT_TRUE(contains(reply.body, row.body)) << reply.body;
        // The role header is expected on refusals too, not just on a 200: out's 404 for ops still
        // has to say "member".
        if (!row.who.empty()) {
            // No row changes a role, so the role follows from the name alone; mem and out both
            // fall through to "member".
            const std::string role = row.who == "mod" ? "moderator" : row.who == "adm" ? "admin" : "member";
            EXPECT_EQ(reply.headers["quillo-role"], role);
        } else {
            EXPECT_EQ(reply.headers.count("quillo-role"), 0u);
        }
    }
    // A mute as a HEAD: refused, and out may still speak.
    const std::string head = "HEAD /mute.php?name=out&minutes=5 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                             login("mod", "mod-pw") + "\r\n";
    // The request is written out by hand and sent with exchange(), because as() sends only GETs.
    EXPECT_EQ(parseReply(exchange(server->port(), head)).status, 405);
    // Had the HEAD taken effect, this would be a 403, as it was for the muted out in the table.
    EXPECT_EQ(as(*server, "out", "/talk.php?room=lobby&text=still").status, 200);
    // A page of another site may not moderate.
    EXPECT_EQ(as(*server, "mod", "/mute.php?name=out&minutes=5", "Sec-Fetch-Site: cross-site\r\n").status, 403);

    // The trail is read by a separate command while the server is still running.
    const auto trail = admin({"--list-moderation"});
    EXPECT_EQ(trail.exitCode, 0) << trail.err;
    // Each entry starts with a space so that the actor's name is matched from its beginning.
    // Entries ending in \n are checked to their end; those for removed lines and the mute stop
    // before the part that varies. Lifting a mute with minutes=0 is recorded as unmute, and admin
    // commands appear under the name console.
    for (const char *entry : {" console set-role mod moderator\n", " mem make-private room=ops mem\n",
                              " mem add-member room=ops out\n", " out remove-member room=ops out\n",
                              " mod remove-line room=lobby line ", " adm remove-line room=ops line ",
                              " mod mute out until ", " adm unmute out\n"})
        EXPECT_TRUE(contains(trail.out, entry)) << entry << " not in\n" << trail.out;
    EXPECT_FALSE(contains(trail.out, "spam")) << "the audit trail keeps no removed text";
    // With a room name the list is narrowed to that room: the removal in lobby must be absent and
    // the changes to ops still there.
    const auto ops = admin({"--list-moderation", "ops"});
    EXPECT_FALSE(contains(ops.out, "lobby")) << ops.out;
    EXPECT_TRUE(contains(ops.out, "add-member room=ops out")) << ops.out;
    EXPECT_TRUE(contains(server->errors(), "quillo-server: moderation: mod remove-line room=lobby"))
        << "the log names who removed a line";
}

// Without --require-login there are no accounts to be members, so a private room is refused and
// the team's pages answer 404.
TEST_P(Team, PrivateRoomsNeedLogins)
{
    // The server is started directly on the data folder rather than through startServer(), which
    // would add --require-login. On a shared store the pointer stays null.
    const auto open = shared() ? nullptr : std::make_unique<ServerProcess>(location.dataFolder);
    // GTEST_SKIP returns from the test, so the null pointer is not used below.
    if (!open)
        GTEST_SKIP() << "one case is enough";
    EXPECT_EQ(get(open->port(), "/newroom.php?pass=vasko&name=ops&private=1").status, 400);
    EXPECT_EQ(get(open->port(), "/newroom.php?pass=vasko&name=ops&private=yes").status, 400);
    // Without logins the team's requests do not exist.
    EXPECT_EQ(get(open->port(), "/members.php?room=lobby").status, 404);
    EXPECT_EQ(get(open->port(), "/mute.php?name=x&minutes=1").status, 404);
    EXPECT_EQ(get(open->port(), "/rooms.txt").headers.count("quillo-role"), 0u);
}

// Changes a role from the console and a mute through one server, then waits for each server to act
// on them. With a shared store two servers run side by side; otherwise a single one has to notice
// the console's change.
TEST_P(Team, RolesAndMutesHoldOnEveryServer)
{
    addTeam();
    std::vector<std::unique_ptr<ServerProcess>> servers;
    // A minute of mute.php lasts a second here.
    servers.push_back(startServer({"--mute-minute", "1000"}));
    if (shared())
        servers.push_back(startServer({"--mute-minute", "1000"}));
    // Each server answers once with the old role first, so the "moderator" awaited below can only
    // come from a change made while it was running.
    for (const auto &server : servers)
        ASSERT_EQ(as(*server, "out", "/rooms.txt").headers["quillo-role"], "member");

    ASSERT_EQ(admin({"--set-role", "out", "moderator"}).exitCode, 0);
    // An unknown account and an unknown role fail with different exit codes, 7 and 2, and the
    // exact list that follows shows that neither changed anything.
    EXPECT_EQ(admin({"--set-role", "nobody", "admin"}).exitCode, 7);
    EXPECT_EQ(admin({"--set-role", "out", "boss"}).exitCode, 2);
    EXPECT_EQ(admin({"--list-accounts"}).out, "adm admin\nmem member\nmod moderator\nout moderator\n");
    for (const auto &server : servers)
        EXPECT_TRUE(eventually(
            [&] { return as(*server, "out", "/rooms.txt").headers["quillo-role"] == "moderator"; },
            kChangeBound))
            << "the role change did not reach a server";

    // Muted on the first server: refused on every one, then free again. The
    // mute is short, so mem's first login, whose password check may wait for
    // an idle CPU, happens before it.
    for (const auto &server : servers)
        ASSERT_EQ(as(*server, "mem", "/rooms.txt").status, 200);
    // Five minutes at 1000 ms each make a mute of 5 s. It has to outlast the loop below, which
    // must see a 403 from each server in turn.
    ASSERT_EQ(as(*servers.front(), "mod", "/mute.php?name=mem&minutes=5").status, 200);
    for (const auto &server : servers)
        EXPECT_TRUE(eventually(
            [&] { return as(*server, "mem", "/talk.php?room=lobby&text=x").status == 403; },
            kChangeBound));
    // The bound of 10 s is longer than the 5 s mute, so the polling can begin while mem is still
    // muted and go on until it ends.
    for (const auto &server : servers)
        EXPECT_TRUE(eventually(
            [&] { return as(*server, "mem", "/talk.php?room=lobby&text=y").status == 200; },
            kChangeBound))
            << "the mute did not end";
}

// A reader who is waiting for news of a private room when removed from it must get the
// missing-room reply, not the next line said there.
TEST_P(Team, HeldRequestOfARemovedMemberEnds)
{
    addTeam();
    const auto server = startServer();
    ASSERT_EQ(as(*server, "mem", "/newroom.php?pass=vasko&name=ops&private=1").status, 200);
    ASSERT_EQ(as(*server, "mem", "/members.php?room=ops&add=out").status, 200);
    // This read supplies the current etag. Sent back in If-None-Match with Prefer: wait=40, it
    // makes the server hold the next request, since nothing has changed yet.
    const HttpReply first = as(*server, "out", "/ops.txt");
    ASSERT_EQ(first.status, 200);
    auto held = sendAsync(server->port(), "/ops.txt",
                          login("out", "out-pw") + "If-None-Match: " + first.headers.at("etag") +
                              "\r\nPrefer: wait=40\r\n");
    // Gives the request time to reach the server and be held. If it arrived after the removal, it
    // would get an ordinary 404 and the test would prove nothing about held requests.
    std::this_thread::sleep_for(300ms);
    // The removal has to come before the new line: said first, the line would rightly be delivered
    // to out, who would still be a member.
    ASSERT_EQ(as(*server, "adm", "/members.php?room=ops&remove=out").status, 200);
    ASSERT_EQ(as(*server, "mem", "/talk.php?room=ops&text=secret").status, 200);
    // The 10 s bound is well below the 40 s the client offered to wait, so a reply in time means
    // the hold was cut short and did not merely run out.
    ASSERT_EQ(held.wait_for(kChangeBound), std::future_status::ready);
    const Timed reply = held.get();
    EXPECT_EQ(reply.reply.status, 404);
    EXPECT_FALSE(contains(reply.reply.body, "secret"));
}

// Removes a short and a long line through the server, then searches the store itself, because a
// clean page alone would not show that the text is gone from disk or database.
TEST_P(Team, RemovedLineIsGoneFromTheStore)
{
    addTeam();
    // An unusual string that nothing else in the test writes, so finding it in the store means a
    // removed line survived.
    const std::string secret = "zq-secret-7731";
    auto server = startServer();
    // Enough lines around it that it sits in a page with others, and a long
    // one that needs pages of its own.
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(as(*server, "out", "/talk.php?room=lobby&text=filler" + std::to_string(i)).status, 200);
    ASSERT_EQ(as(*server, "out", "/talk.php?room=lobby&text=" + secret).status, 200);
    // The text is the 14 characters of the secret plus 3000 more, and it begins exactly like the
    // short line.
    ASSERT_EQ(as(*server, "out", "/talk.php?room=lobby&text=" + secret + std::string(3000, 'x')).status, 200);
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(as(*server, "out", "/talk.php?room=lobby&text=more" + std::to_string(i)).status, 200);
    HttpReply before = as(*server, "out", "/lobby.txt");
    // The short line is also the beginning of the long one. Both removals must answer 200, so the
    // first may not take the long line along or the second would find no such line.
    ASSERT_EQ(as(*server, "mod", "/remove.php?room=lobby&line=%3Cout%3E%20" + secret).status, 200);
    ASSERT_EQ(as(*server, "mod", "/remove.php?room=lobby&line=%3Cout%3E%20" + secret + std::string(3000, 'x')).status,
              200);
    HttpReply after = as(*server, "out", "/lobby.txt");
    // A client that holds the old etag must be told of the change, or it would keep showing the
    // removed lines.
    EXPECT_NE(after.headers["etag"], before.headers["etag"]);
    EXPECT_FALSE(contains(after.body, secret));
    // A removed line is replaced by a mark and not cut out, so the number of line ends is the same
    // before and after.
    EXPECT_EQ(std::count(after.body.begin(), after.body.end(), '\n'),
              std::count(before.body.begin(), before.body.end(), '\n'))
        << "the line count stays";
    // The server is stopped before the store is searched, so the search sees what it leaves behind
    // and not files still being written.
    EXPECT_EQ(server->stop(SIGTERM), 0);

    if (shared()) {
        const PgConnection db = pgConnect(PgTarget{location.database, pgcluster::password()});
        // position() counts from 1 and gives 0 when the part is absent, so this counts the rows
        // that hold the secret anywhere in their text. count(*) returns one row even when none
        // match, so reading row 0 is valid.
        const PgResult found = pgExec(db.get(), "SELECT count(*) FROM lines WHERE position($1::bytea IN text) > 0",
                                      {{secret, true}});
        EXPECT_EQ(int8At(found.get(), 0, 0), 0);
        return;
    }
    // Each regular file under the data folder is searched as raw bytes, whatever its format, so a
    // leftover copy in an unused part of a file fails the test too.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(location.dataFolder)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream file(entry.path(), std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as the
        // declaration of a function.
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_FALSE(contains(bytes, secret)) << entry.path() << " still holds the removed line";
    }
}

// The console changes the store while a server has it open, and that server must come to show the
// change without a restart.
TEST_P(Team, ConsoleRemovesALineBesideAnOpenServer)
{
    // Started without --require-login, so plain get() works and the speaker's name is part of the
    // text itself: %3Cx%3E%20bad is the line "<x> bad".
    const auto server = startServerOnStore({});
    ASSERT_EQ(get(server->port(), "/talk.php?room=lobby&text=%3Cx%3E%20bad").status, 200);
    ASSERT_EQ(get(server->port(), "/talk.php?room=lobby&text=%3Cx%3E%20good").status, 200);

    // A missing room and a missing line both end with exit code 5. The line to remove is passed as
    // input, closed by \n, and not as an argument.
    EXPECT_EQ(admin({"--remove-line", "nowhere"}, "<x> bad\n").exitCode, 5);
    EXPECT_EQ(admin({"--remove-line", "lobby"}, "<x> never said\n").exitCode, 5);
    const auto removed = admin({"--remove-line", "lobby"}, "<x> bad\n");
    ASSERT_EQ(removed.exitCode, 0) << removed.err;
    // The whole body is compared: the mark stands where the bad line stood, and the good line
    // after it is untouched.
    EXPECT_TRUE(eventually(
        [&] { return get(server->port(), "/lobby.txt").body == "[line removed by console]\r\n<x> good\r\n"; },
        kChangeBound))
        << get(server->port(), "/lobby.txt").body;
    EXPECT_TRUE(contains(admin({"--list-moderation", "lobby"}).out, " console remove-line room=lobby line "));
}

// Runs each test above once per entry of kBackends, so a new backend added there is covered
// without changes here.
INSTANTIATE_TEST_SUITE_P(Backends, Team, ::testing::ValuesIn(kBackends), backendName);

} // namespace
