/*
 * Runs the real server as a child process and checks its answers over sockets, its exit codes, its
 * log and what it leaves on disk. Before each fixture test a server starts on a fresh temporary
 * data folder. A test that needs other options drops that server and starts another on the same
 * folder, so rooms and lines carry over between the two. The old server has to be gone first,
 * because a second one is refused a folder that is in use. Requests go out either through the
 * short fetch, say and transcript helpers or as raw bytes where the exact form matters, and log
 * checks poll because log lines can arrive after the reply.
 */
#include "httpclient.h"
#include "serverprocess.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <zlib.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

using namespace quillo::server::test;

namespace {

// Inflates a whole reply body, whichever of the two wrappers it has. A body cut short makes
// inflate return something other than Z_OK once the input runs out, which ends the loop and fails
// the check for Z_STREAM_END, so a truncated reply cannot pass for a short one.
std::string inflateAll(const std::string &compressed)
{
    z_stream stream{};
    inflateInit2(&stream, 15 + 32); // +32: gzip or zlib header, detected
    std::string out;
    char chunk[65536];
    // zlib declares next_in without const by default, though inflate only reads through it, hence
    // the cast.
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(compressed.data()));
    stream.avail_in = static_cast<uInt>(compressed.size());
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(chunk);
        stream.avail_out = sizeof chunk;
        result = inflate(&stream, Z_NO_FLUSH);
        // avail_out is what inflate left unused, so the difference is what it wrote in this pass.
        // For 70,000 bytes of output that is 65,536 in one full pass and 4,464 in the last.
        out.append(chunk, sizeof chunk - stream.avail_out);
    }
    inflateEnd(&stream);
    EXPECT_EQ(result, Z_STREAM_END);
    return out;
}

// Pastes the target in unchanged, so the caller does the escaping and can also send malformed
// escapes, dot segments or an absolute URL. "Connection: close" makes the end of the stream mark
// the end of the reply.
std::string getRequest(std::string_view target)
{
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// Says "line 0", "line 1", ... into the lobby until stopped, so that a reader
// of the data folder can be tried beside a server that writes.
class BackgroundSayer {
public:
    // The thread starts inside the constructor, so saying begins before the caller gets the object
    // back.
    explicit BackgroundSayer(std::uint16_t port)
        : thread_([this, port] {
              for (int i = 0; saying_; ++i) {
                  if (get(port, "/talk.php?room=lobby&text=line+" + std::to_string(i)).status != 200)
                      break;
                  acknowledged_ = i + 1;
              }
              // Tells the two ways out of the loop apart. After stop() the flag is already false
              // and this stores false; a status other than 200 while still saying leaves it true
              // and so records a refusal.
              refused_ = saying_.load();
          })
    {
    }
    // Covers a test that returns early from a failed ASSERT: destroying a std::thread that is
    // still joinable would terminate the whole test program.
    ~BackgroundSayer() { stop(); }

    // Returns once at least `count` lines are acknowledged, with their
    // number; fails the test when the server refuses a line first.
    int waitFor(int count) const
    {
        // The refusal flag has to be part of the condition, since after a refusal the count no
        // longer grows and the wait would not end.
        while (acknowledged_ < count && !refused_)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_FALSE(refused_) << "the server refused line " << acknowledged_;
        return acknowledged_;
    }
    // Lets the request in flight finish, so one more line may be acknowledged during the call, but
    // none after it returns. The joinable check allows a second call, which the destructor makes
    // after an explicit stop.
    void stop()
    {
        saying_ = false;
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::atomic<bool> saying_{true};
    std::atomic<int> acknowledged_{0};
    std::atomic<bool> refused_{false};
    // Declared last on purpose: members are initialized in order of declaration, and the thread
    // reads and writes the three atomics as soon as it starts.
    std::thread thread_;
};

// GoogleTest builds a new fixture object for each test, so no test sees the rooms or lines of
// another.
class ChatServer : public ::testing::Test {
protected:
    // Starts a server on the fixture's folder. If one is still running, call server.reset() or
    // server->stop() first: the new process is created before the assignment destroys the old
    // object, and both would want the same folder.
    void start(std::vector<std::string> args = {}, const Environment &environment = {})
    {
        server = std::make_unique<ServerProcess>(data.path(), std::move(args), environment);
    }
    void SetUp() override { start(); }

    // Extra headers are passed as complete lines, each with its own CR LF, as in "Accept-Encoding:
    // gzip\r\n".
    HttpReply fetch(std::string_view target, std::string_view headers = {})
    {
        return get(server->port(), target, headers);
    }
    // The room name must arrive percent-encoded, because it goes straight into the path:
    // "my%20room" asks for "/my%20room.txt".
    std::vector<std::string> transcript(std::string_view encodedRoom)
    {
        return linesOf(fetch("/" + std::string(encodedRoom) + ".txt?random=17").body);
    }
    // Both arguments are already URL-encoded, with "+" for a space. The ASSERT leaves only this
    // helper, not the calling test, which goes on with the failure recorded.
    void say(std::string_view encodedRoom, std::string_view encodedText)
    {
        const auto reply =
            fetch("/talk.php?room=" + std::string(encodedRoom) + "&text=" + std::string(encodedText));
        ASSERT_EQ(reply.status, 200) << reply.body;
    }

    // Declared before the server so that it is destroyed after it: the process ends while its data
    // folder still exists.
    TempFolder data;
    std::unique_ptr<ServerProcess> server;
};

TEST_F(ChatServer, NewServerListensOnLoopbackWithOneRoom)
{
    EXPECT_EQ(server->listeningLine(), "listening on 127.0.0.1:" + std::to_string(server->port()));
    const auto list = fetch("/rooms.txt?random=123456");
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.body, "lobby\r\n");
    // A room without lines answers 200 with an empty body, unlike an unknown room, which gets a
    // 404.
    EXPECT_EQ(fetch("/lobby.txt?random=5").body, "");
    // The absolute form, as a proxy may forward the request.
    EXPECT_EQ(fetch("http://127.0.0.1:8040/rooms.txt?random=1").body, "lobby\r\n");
}

TEST_F(ChatServer, SaidLinesComeBackInTheTranscript)
{
    // Exactly what the client sends for "<Guest5> hi all".
    say("lobby", "%3CGuest%35%3E+hi+all");
    // Bytes above 127 (a code-page letter) pass unchanged both ways.
    say("lobby", "%3CGuest%35%3E+%E7a%FE%80");
    // CR, LF and NUL would forge lines or cut the transcript short.
    say("lobby", "a%0D%0A%3CAdmin%3E+forged%00tail%0Aend");
    // Each of the three bytes turns into one space, so CR LF leaves two spaces after the "a" and
    // the forged name stays inside a single line. The literal "\xE7" "a" is split because a hex
    // escape would otherwise take the "a" as another digit.
    EXPECT_EQ(transcript("lobby"), (std::vector<std::string>{
                                       "<Guest5> hi all", "<Guest5> \xE7" "a\xFE\x80",
                                       "a  <Admin> forged tail end"}));
    EXPECT_EQ(fetch("/lobby.txt?random=99").body.back(), '\n');

    // A long line, every byte escaped as the client does: about 6 KB of URL
    // still fits the request size limit.
    std::string encoded;
    for (int i = 0; i < 2000; ++i)
        encoded += "%E7";
    say("lobby", encoded);
    EXPECT_EQ(transcript("lobby").back(), std::string(2000, '\xE7'));
}

TEST_F(ChatServer, CreatedRoomIsListedAndUsable)
{
    const auto created = fetch("/newroom.php?pass=vasko&name=my%20room");
    EXPECT_EQ(created.status, 200);
    EXPECT_EQ(created.body, "Room my room created.");
    // Only the text is compared here; that a repeated creation answers 409 is checked in the table
    // of bad input.
    const auto again = fetch("/newroom.php?pass=vasko&name=my%20room");
    EXPECT_EQ(again.body, "Room my room already exists.");

    EXPECT_EQ(linesOf(fetch("/rooms.txt?random=1").body), (std::vector<std::string>{"lobby", "my room"}));
    say("my%20room", "hello");
    EXPECT_EQ(transcript("my%20room"), std::vector<std::string>{"hello"});
    EXPECT_EQ(transcript("lobby"), std::vector<std::string>{});

    // A name in the code page beyond ASCII, and one ending in ".txt".
    EXPECT_EQ(fetch("/newroom.php?pass=vasko&name=%E7ay.txt").status, 200);
    say("%E7ay.txt", "x");
    // The helper appends its own suffix, so the path is "/%E7ay.txt.txt" and the server must strip
    // just one ".txt" to find the room.
    EXPECT_EQ(transcript("%E7ay.txt"), std::vector<std::string>{"x"});
}

TEST_F(ChatServer, LongTranscriptsAreCompressedWhenAsked)
{
    // Each line is 22 characters of fixed text, the number and CR LF. For numbers 0 to 199 that
    // adds up to 5,290 bytes, above the 4,096 asserted below.
    for (int i = 0; i < 200; ++i)
        say("lobby", "%3CGuest%34%32%3E+line+number+" + std::to_string(i));
    const auto plain = fetch("/lobby.txt?random=1");
    ASSERT_GT(plain.body.size(), 4096u);
    EXPECT_EQ(plain.headers.count("content-encoding"), 0u);

    struct Row {
        const char *acceptEncoding;
        const char *expectedCoding;
    };
    // The rows cover the choice of coding: gzip wins when both are accepted, names match in any
    // case, q=0 rules a coding out, and a client that offers nothing the server has gets the plain
    // text. An empty expected value stands for no Content-Encoding header.
    for (const Row row : {Row{"gzip, deflate", "gzip"}, Row{"deflate", "deflate"}, Row{"br, GZIP;q=0.5", "gzip"},
                          Row{"gzip;q=0, deflate", "deflate"}, Row{"gzip;q=0", ""}, Row{"br", ""}}) {
        SCOPED_TRACE(row.acceptEncoding);
        const auto reply = fetch("/lobby.txt?random=2", "Accept-Encoding: " + std::string(row.acceptEncoding) + "\r\n");
        const std::string coding = reply.headers.count("content-encoding") ? reply.headers.at("content-encoding") : "";
        EXPECT_EQ(coding, row.expectedCoding);
        // Compares the unpacked text with the uncompressed reply, so a wrong coding label or a
        // damaged stream shows up as well as a wrong choice.
        EXPECT_EQ(coding.empty() ? reply.body : inflateAll(reply.body), plain.body);
    }
    // A short transcript is not worth compressing.
    ASSERT_EQ(fetch("/newroom.php?pass=vasko&name=small").status, 200);
    say("small", "hi");
    EXPECT_EQ(fetch("/small.txt", "Accept-Encoding: gzip\r\n").body, "hi\r\n");
}

TEST_F(ChatServer, BadInputGetsItsAnswerAndTheServerKeepsServing)
{
    struct Row {
        const char *name;
        std::string request;
        int status; // 0: closed without a reply
    };
    // One byte over the longest name allowed.
    const std::string longName(65, 'x');
    // The rows are full requests rather than targets, because several break the request line or
    // the headers themselves. Rows with binary bytes give their length explicitly, so the string
    // does not depend on where a terminator would be found.
    const std::vector<Row> rows = {
        {"unknown room transcript", getRequest("/nowhere.txt?random=1"), 404},
        {"say into an unknown room", getRequest("/talk.php?room=nowhere&text=hi"), 404},
        {"say without a text", getRequest("/talk.php?room=lobby"), 400},
        {"wrong pass", getRequest("/newroom.php?pass=vaskO&name=new"), 403},
        {"no pass", getRequest("/newroom.php?name=new"), 403},
        {"empty name", getRequest("/newroom.php?pass=vasko&name="), 400},
        {"name longer than 64 bytes", getRequest("/newroom.php?pass=vasko&name=" + longName), 400},
        {"name with a slash", getRequest("/newroom.php?pass=vasko&name=a%2Fb"), 400},
        {"name with a backslash", getRequest("/newroom.php?pass=vasko&name=a%5Cb"), 400},
        {"name with a control byte", getRequest("/newroom.php?pass=vasko&name=a%01b"), 400},
        {"name with DEL", getRequest("/newroom.php?pass=vasko&name=a%7F"), 400},
        {"name with NUL", getRequest("/newroom.php?pass=vasko&name=a%00b"), 400},
        {"name with CR LF", getRequest("/newroom.php?pass=vasko&name=a%0D%0Ab"), 400},
        {"name dot", getRequest("/newroom.php?pass=vasko&name=."), 400},
        {"name dot dot", getRequest("/newroom.php?pass=vasko&name=%2E%2E"), 400},
        {"name that shadows the room list", getRequest("/newroom.php?pass=vasko&name=rooms"), 400},
        {"existing room", getRequest("/newroom.php?pass=vasko&name=lobby"), 409},
        {"dot dot slash in the path", getRequest("/../lobby.txt"), 404},
        {"encoded dot dot slash", getRequest("/%2e%2e%2flobby.txt"), 404},
        {"encoded climb to a system file", getRequest("/%2e%2e%2f%2e%2e%2fetc%2fpasswd.txt"), 404},
        {"NUL in the room path", getRequest("/lobby%00.txt"), 404},
        {"malformed escape in the text", getRequest("/talk.php?room=lobby&text=%zz"), 400},
        {"escape cut short at the end", getRequest("/talk.php?room=lobby&text=ab%4"), 400},
        {"malformed escape in the path", getRequest("/lob%by.txt"), 400},
        {"unknown resource", getRequest("/index.html"), 404},
        {"POST", "POST /talk.php?room=lobby&text=x HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc", 405},
        {"HEAD of a say", "HEAD /talk.php?room=lobby&text=x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 405},
        {"garbage request line", "HELLO THERE\r\n\r\n", 400},
        {"binary garbage", std::string("\x01\x02 \xff\xfe\r\n\r\n", 9), 400},
        {"control byte in a header", "GET /lobby.txt HTTP/1.1\r\n\x01\r\n\r\n", 400},
        {"bad Content-Length", "GET /lobby.txt HTTP/1.1\r\nHost: a\r\nContent-Length: abc\r\n\r\n", 400},
        {"unknown HTTP version", "GET /lobby.txt HTTP/9.9\r\nHost: a\r\n\r\n", 505},
        // Too broken for the HTTP layer to answer at all: it hangs up.
        {"request line of one word", "GARBAGE\r\n\r\n", 0},
        {"binary garbage without a space", std::string("\x01\x02\xff\xfe\r\n\r\n", 8), 0},
        {"a 1 MB URL", getRequest("/talk.php?room=lobby&text=" + std::string(1 << 20, 'a')), 414},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const auto reply = parseReply(exchange(server->port(), row.request));
        EXPECT_EQ(reply.status, row.status) << reply.body;
        // Run after each row, this shows two things: the server still answers, and the row created
        // no room, since the list still holds the lobby alone.
        EXPECT_EQ(fetch("/rooms.txt?random=1").body, "lobby\r\n");
    }
    // Nothing above stored a line.
    EXPECT_EQ(fetch("/lobby.txt").body, "");
}

TEST_F(ChatServer, HalfSentRequestIsDroppedWithoutStallingOthers)
{
    server.reset();
    // A timeout of one second keeps the test short; the wait below allows far more, for a slow
    // machine.
    start({"--idle-timeout", "1"});
    const int halfSent = connectTo(server->port());
    const std::string part = "GET /lobby.txt HTTP/1.1\r\nHost: 127";
    ASSERT_EQ(::send(halfSent, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));

    // Sent while the half request is still pending, to show that an unfinished request does not
    // hold up other connections.
    EXPECT_EQ(fetch("/rooms.txt").body, "lobby\r\n");

    // The server gives up on the silent connection: it answers 408 or just
    // closes it, and the read ends either way.
    pollfd ready{halfSent, POLLIN, 0};
    // A close by the peer makes the socket readable too, so this wakes up for a 408 as well as for
    // a silent close. The 20 second limit turns a server that never gives up into a failure
    // instead of a hang.
    ASSERT_EQ(::poll(&ready, 1, 20'000), 1);
    char ignored[512];
    // Reads past whatever reply there is until recv returns 0 for a close or -1 for a reset;
    // either one means the server let go.
    while (::recv(halfSent, ignored, sizeof ignored, 0) > 0) {
    }
    ::close(halfSent);
    EXPECT_EQ(fetch("/rooms.txt").body, "lobby\r\n");
}

// Answering in the call that carries only the headers made every reply
// "Connection: close", so no client could keep a connection alive.
TEST_F(ChatServer, KeptAliveConnectionServesSeveralRequests)
{
    const int fd = connectTo(server->port());
    for (const char *target : {"/rooms.txt?random=1", "/lobby.txt?random=2", "/talk.php?room=lobby&text=hi",
                               "/lobby.txt?random=3"}) {
        SCOPED_TRACE(target);
        // Has no Connection header, since HTTP/1.1 keeps a connection open unless one side asks to
        // close it.
        const std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: a\r\n\r\n";
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
        std::string raw;
        char chunk[4096];
        ssize_t n = 0;
        HttpReply reply;
        // The end of the stream cannot mark the end of the reply here, as the connection is meant
        // to stay open. The bytes read so far are parsed again after each read, until the body has
        // the length the header announces.
        while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
            raw.append(chunk, std::size_t(n));
            reply = parseReply(raw);
            // The status is tested first because std::stoul throws on the empty string that a
            // missing content-length would give.
            if (reply.status && reply.body.size() >= std::stoul(reply.headers["content-length"]))
                break;
        }
        ASSERT_EQ(reply.status, 200);
        // In HTTP/1.1 a reply without a Connection header promises that the connection stays
        // usable.
        EXPECT_EQ(reply.headers.count("connection"), 0u) << reply.headers["connection"];
        // The last request reads back the line that the third one said on this same connection.
        if (std::string_view(target).starts_with("/lobby.txt?random=3")) {
            EXPECT_EQ(reply.body, "hi\r\n");
        }
    }
    ::close(fd);
}

TEST_F(ChatServer, ConnectionLimitPerAddressRefusesTheFlood)
{
    server.reset();
    start({"--max-per-address", "3"});
    // Three kept-alive connections, each with an answered request, so the
    // server surely counts them.
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(connectTo(server->port()));
        const std::string request = "GET /rooms.txt HTTP/1.1\r\nHost: a\r\n\r\n";
        ASSERT_EQ(::send(held.back(), request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
        std::string reply;
        char chunk[1024];
        ssize_t n = 0;
        // Waits for the blank line after the headers together with the body, so the whole reply
        // has been read and the connection sits idle but open.
        while (!reply.ends_with("\r\n\r\nlobby\r\n") && (n = ::recv(held.back(), chunk, sizeof chunk, 0)) > 0)
            reply.append(chunk, std::size_t(n));
        ASSERT_TRUE(reply.ends_with("lobby\r\n")) << reply;
    }
    // The fourth connection from the same address is dropped without a reply, which shows up as
    // status 0.
    EXPECT_EQ(parseReply(exchange(server->port(), getRequest("/rooms.txt"))).status, 0);
    ::close(held.back());
    held.pop_back();
    bool servedAgain = false;
    // The server learns of the close in its own time, so the freed place is tried for up to 5
    // seconds: 100 attempts, 50 ms apart.
    for (int attempt = 0; attempt < 100 && !servedAgain; ++attempt) {
        servedAgain = fetch("/rooms.txt").body == "lobby\r\n";
        if (!servedAgain)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(servedAgain);
    for (const int fd : held)
        ::close(fd);
}

// A line the server acknowledged must survive a kill -9 right after.
TEST_F(ChatServer, AcknowledgedLinesSurviveKillNine)
{
    constexpr int kLines = 1000;
    std::atomic<int> acknowledged{0};
    std::thread sayer([&] {
        try {
            // The 500 extra lines keep the sayer busy past the point where the main thread sees
            // 1,000 and kills the server.
            for (int i = 0; i < kLines + 500; ++i) {
                const auto reply = fetch("/talk.php?room=lobby&text=line+" + std::to_string(i));
                if (reply.status != 200)
                    return;
                acknowledged = i + 1;
            }
        } catch (const std::runtime_error &) {
            // The server is gone: no more acknowledgements.
        }
    });
    while (acknowledged < kLines)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The sayer keeps going, so the kill lands among says in flight.
    EXPECT_EQ(server->stop(SIGKILL), 128 + SIGKILL);
    // Join before start(): the sayer reaches the server through the same pointer that start()
    // replaces, and the count is final only when the thread has ended.
    sayer.join();

    start();
    const auto stored = transcript("lobby");
    ASSERT_GE(stored.size(), static_cast<std::size_t>(acknowledged.load()));
    // The lone sayer waits for each reply, so at most one line can be stored but not acknowledged.
    // With 1,003 acknowledged, 1,003 or 1,004 stored lines are both right.
    ASSERT_LE(stored.size(), static_cast<std::size_t>(acknowledged.load()) + 1);
    for (std::size_t i = 0; i < stored.size(); ++i)
        ASSERT_EQ(stored[i], "line " + std::to_string(i));
}

TEST_F(ChatServer, ParallelSayersLoseAndTearNoLine)
{
    constexpr int kSayers = 8;
    constexpr int kLinesEach = 40;
    // Makes each line long enough for mixed or cut writes to show: the pattern below accepts a
    // line only with exactly 200 of these letters at its end.
    const std::string padding(200, 'p');
    std::vector<std::thread> sayers;
    std::atomic<int> failures{0};
    for (int s = 0; s < kSayers; ++s) {
        // The sayer's number is captured by value, because the loop variable changes while the
        // thread is already running.
        sayers.emplace_back([&, s] {
            for (int i = 0; i < kLinesEach; ++i) {
                const auto reply = fetch("/talk.php?room=lobby&text=s" + std::to_string(s) + "+" +
                                         std::to_string(i) + "+" + padding);
                if (reply.status != 200)
                    ++failures;
            }
        });
    }
    for (auto &sayer : sayers)
        sayer.join();
    EXPECT_EQ(failures, 0);

    const auto stored = transcript("lobby");
    ASSERT_EQ(stored.size(), static_cast<std::size_t>(kSayers * kLinesEach));
    // Holds the number expected next from each sayer. Lines of different sayers may interleave
    // freely, but those of one sayer must read 0, 1, 2 and so on; with 320 lines in all, a lost or
    // doubled line fails here or in the size check.
    std::vector<int> nextOf(kSayers, 0);
    const std::regex whole(R"(s(\d+) (\d+) p{200})");
    for (const auto &line : stored) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, whole)) << line;
        const int sayer = std::stoi(match[1]);
        // Each sayer waits for its answer, so its lines keep their order.
        EXPECT_EQ(std::stoi(match[2]), nextOf[sayer]++);
    }
    // The restarted server reads the same transcript back from the database.
    server.reset();
    start();
    EXPECT_EQ(transcript("lobby"), stored);
}

TEST_F(ChatServer, TimestampsPrefixLinesWhenAsked)
{
    server.reset();
    start({"--timestamps"});
    say("lobby", "hi");
    const auto stored = transcript("lobby");
    ASSERT_EQ(stored.size(), 1u);
    // Checks only the form "[HH:MM] text", as the test does not know the minute in which the
    // server stored the line.
    EXPECT_TRUE(std::regex_match(stored[0], std::regex(R"(\[[0-2]\d:[0-5]\d\] hi)"))) << stored[0];
}

TEST_F(ChatServer, PassComesFromTheEnvironmentOrAFileAndIsNeverLogged)
{
    server.reset();
    // A pass with "&" in it once reached the log from the "%26" on.
    start({}, {{"QUILLO_NEWROOM_PASS", "s3cret&chat=2026"}});
    // A pass set in the environment replaces the built-in one instead of being accepted beside it.
    EXPECT_EQ(fetch("/newroom.php?pass=vasko&name=a").status, 403);
    // "&" and "=" have to be escaped inside the value, or the query would be split in the middle
    // of the pass.
    EXPECT_EQ(fetch("/newroom.php?pass=s3cret%26chat%3D2026&name=a").status, 200);
    // The line is logged once the reply is out, so it may come a little later.
    const std::string logged = "GET /newroom.php?pass=***&name=a 200 ";
    std::string log;
    for (int attempt = 0; attempt < 200 && log.find(logged) == std::string::npos; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        log = server->errors();
    }
    EXPECT_NE(log.find(logged), std::string::npos) << log;
    // Both halves of the pass are searched for, since a log that masks only up to the "&" would
    // hide the first and still show the second.
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    EXPECT_EQ(log.find("chat"), std::string::npos) << log;

    const auto passFile = data.path() / "pass.txt";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the server reads it. The CR LF at the end is not part of the pass, as the request with
    // "from+file" shows.
    std::ofstream(passFile) << "from file\r\n";
    server.reset();
    // The file wins over the environment.
    start({"--pass-file", passFile.string()}, {{"QUILLO_NEWROOM_PASS", "s3cret"}});
    EXPECT_EQ(fetch("/newroom.php?pass=s3cret&name=b").status, 403);
    EXPECT_EQ(fetch("/newroom.php?pass=from+file&name=b").status, 200);
    EXPECT_EQ(linesOf(fetch("/rooms.txt").body), (std::vector<std::string>{"lobby", "a", "b"}));
}

// Says wait for their commit on suspended connections; a stop in the middle
// of them must still answer or refuse each one and exit cleanly.
TEST_F(ChatServer, StopDuringSaysLosesNoAcknowledgedLine)
{
    std::atomic<int> acknowledged{0};
    std::vector<std::thread> sayers;
    // Sized before the threads start and not resized later, so each sayer can append to its own
    // inner vector without a lock. The main thread reads them only after the joins.
    std::vector<std::vector<int>> acked(4);
    for (int s = 0; s < 4; ++s) {
        sayers.emplace_back([&, s] {
            try {
                // Far more says than the test waits for, so that the stop signal meets some in
                // flight; the threads normally end by a refusal or a lost connection.
                for (int i = 0; i < 100000; ++i) {
                    if (fetch("/talk.php?room=lobby&text=s" + std::to_string(s) + "+" + std::to_string(i)).status != 200)
                        return;
                    acked[s].push_back(i);
                    ++acknowledged;
                }
            } catch (const std::runtime_error &) {
            }
        });
    }
    while (acknowledged < 200)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(server->stop(SIGTERM), 0);
    for (auto &sayer : sayers)
        sayer.join();

    start();
    // A set, because the order among four sayers is not known. Lines stored without an
    // acknowledgement are allowed, as a stop can cut off the reply after the commit; the reverse
    // is what the loop below rules out.
    std::set<std::string> stored;
    for (const auto &line : transcript("lobby"))
        stored.insert(line);
    for (int s = 0; s < 4; ++s) {
        for (const int i : acked[s])
            ASSERT_TRUE(stored.count("s" + std::to_string(s) + " " + std::to_string(i))) << s << " " << i;
    }
}

TEST_F(ChatServer, StopSignalsEndCleanly)
{
    // Both signals must lead to exit code 0, in contrast to 128 plus the signal number after a
    // SIGKILL, and leave the folder ready for the next start.
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        say("lobby", "before");
        EXPECT_EQ(server->stop(signal), 0);
        start();
        EXPECT_EQ(transcript("lobby").back(), "before");
    }
}

TEST_F(ChatServer, StartFailuresSayWhyAndExitWithTheirCode)
{
    // Uses a data folder of its own, so that the port is the only thing the two servers compete
    // for.
    const auto taken = runServer({"--listen", "127.0.0.1:" + std::to_string(server->port()), "--data",
                                  (data.path() / "other").string()});
    EXPECT_EQ(taken.exitCode, 3);
    EXPECT_NE(taken.err.find("already in use"), std::string::npos) << taken.err;

    // The running server holds the data folder.
    const auto shared = runServer({"--listen", "127.0.0.1:0", "--data", data.path().string()});
    EXPECT_EQ(shared.exitCode, 4);
    EXPECT_NE(shared.err.find("in use"), std::string::npos) << shared.err;

    const auto notAFolder = data.path() / "plain-file";
    std::ofstream(notAFolder) << "x";
    const auto unusable = runServer({"--listen", "127.0.0.1:0", "--data", notAFolder.string()});
    EXPECT_EQ(unusable.exitCode, 4);
    EXPECT_NE(unusable.err.find(notAFolder.string()), std::string::npos) << unusable.err;

    // Mistakes in the arguments share exit code 2: an unknown option, an address without a port, a
    // port above 65535, a pass file that does not exist, a negative window, and two one-off
    // actions at once.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--bogus"}, {"--listen", "nocolon"}, {"--listen", "127.0.0.1:70000"},
          {"--pass-file", (data.path() / "missing").string()}, {"--transcript-window", "-1"},
          {"--export", "lobby", "--backup", "copy.db"}}) {
        EXPECT_EQ(runServer(args).exitCode, 2) << args[0];
    }
    EXPECT_EQ(runServer({}, {{"QUILLO_NEWROOM_PASS", ""}}).exitCode, 2);
}

// Looks up one header in an unparsed reply. Names are given in lower case, and a missing header
// comes back as an empty string.
std::string rawHeader(const std::string &raw, std::string_view name)
{
    const auto reply = parseReply(raw);
    const auto it = reply.headers.find(std::string(name));
    return it == reply.headers.end() ? std::string() : it->second;
}

// The request the client sends for a poll, byte for byte, plus Connection: close.
std::string clientPoll(std::uint16_t port, std::string_view target, std::string_view ifNoneMatch)
{
    std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUser-Agent: Vorlane Quillo 1.00 - www.example.com\r\nAccept: */*\r\n"
                          "Accept-Encoding: deflate, gzip, br, zstd\r\n";
    // Without a tag the header is left out altogether, which makes this an unconditional request,
    // like a client's first poll.
    if (!ifNoneMatch.empty())
        request += "If-None-Match: " + std::string(ifNoneMatch) + "\r\n";
    return request + "Connection: close\r\n\r\n";
}

TEST_F(ChatServer, UnchangedTranscriptIsRevalidatedWithA304)
{
    server.reset();
    start({"--transcript-window", "8192"});
    for (int i = 0; i < 400; ++i)
        say("lobby", "%3CGuest%34%32%3E+line+number+" + std::to_string(i));
    const std::string target = "/lobby.txt?random=123456";
    const std::string first = exchange(server->port(), clientPoll(server->port(), target, ""));
    const std::string etag = rawHeader(first, "etag");
    ASSERT_EQ(parseReply(first).status, 200);
    ASSERT_FALSE(etag.empty());
    // The window holds the newest lines only.
    EXPECT_EQ(rawHeader(first, "content-encoding"), "gzip");
    EXPECT_LE(inflateAll(parseReply(first).body).size(), 8192u);
    EXPECT_TRUE(inflateAll(parseReply(first).body).ends_with("line number 399\r\n"));

    // Kept for later: the same bytes are sent again after the next say, when this tag must no
    // longer match.
    const std::string poll = clientPoll(server->port(), target, etag);
    const std::string unchanged = exchange(server->port(), poll);
    auto reply = parseReply(unchanged);
    EXPECT_EQ(reply.status, 304);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(reply.headers["etag"], etag);
    EXPECT_EQ(reply.headers["vary"], "Accept-Encoding");
    // Every transcript reply, a 304 too, says how long the server lets a
    // request wait for a change (17 bytes).
    EXPECT_EQ(reply.headers["quillo-hold"], "50");
    // Bounds the cost of a poll that finds nothing new, request and reply together; another header
    // on either side counts against it.
    EXPECT_LT(poll.size() + unchanged.size(), 420u) << unchanged;

    // HEAD answers with the headers of the GET.
    for (const std::string_view tag : {std::string_view(), std::string_view(etag)}) {
        std::string head = clientPoll(server->port(), target, tag);
        head.replace(0, 3, "HEAD");
        auto headReply = parseReply(exchange(server->port(), head));
        auto getReply = parseReply(exchange(server->port(), clientPoll(server->port(), target, tag)));
        EXPECT_EQ(headReply.body, "");
        EXPECT_EQ(headReply.status, getReply.status);
        // Indexing gives an empty string for an absent header, so a header missing from both
        // replies counts as equal.
        for (const char *name : {"etag", "content-length", "content-encoding", "vary", "content-type"})
            EXPECT_EQ(headReply.headers[name], getReply.headers[name]) << name;
    }

    // A say makes the tag stale; a restart after it gives yet another tag,
    // and the old one never answers 304 again.
    say("lobby", "news");
    const std::string afterSay = exchange(server->port(), poll);
    EXPECT_EQ(parseReply(afterSay).status, 200);
    const std::string newTag = rawHeader(afterSay, "etag");
    EXPECT_NE(newTag, etag);
    server.reset();
    start({"--transcript-window", "8192"});
    // Both tags must fail, even the newer one, whose text has not changed since: a tag is not
    // carried over a restart.
    for (const std::string &old : {etag, newTag}) {
        const std::string again = exchange(server->port(), clientPoll(server->port(), target, old));
        EXPECT_EQ(parseReply(again).status, 200);
        EXPECT_NE(rawHeader(again, "etag"), old);
    }
}

TEST_F(ChatServer, FirstStartMigratesAnOlderDatabaseAndSaysSo)
{
    server.reset();
    // These side files belong to the database being replaced. A write-ahead log left beside the
    // copied file would not match it. Removing a file that is not there is no error.
    std::filesystem::remove(data.path() / "quillo.db-wal");
    std::filesystem::remove(data.path() / "quillo.db-shm");
    // Overwriting is allowed because the server started by SetUp has already created a quillo.db
    // in this folder.
    std::filesystem::copy_file(std::filesystem::path(QUILLO_TEST_DATA) / "previous-version.db", data.path() / "quillo.db",
                               std::filesystem::copy_options::overwrite_existing);
    start();
    EXPECT_EQ(transcript("team"), std::vector<std::string>{"<Bob> hello team"});
    EXPECT_EQ(linesOf(fetch("/rooms.txt").body), (std::vector<std::string>{"lobby", "\xE7" "ay", "team"}));
    std::string log;
    // Polls the log for up to 5 seconds, 200 times 25 ms, since what the server writes may not
    // have been collected yet.
    for (int attempt = 0; attempt < 200 && log.find("migrated") == std::string::npos; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        log = server->errors();
    }
    EXPECT_NE(log.find("migrated database " + (data.path() / "quillo.db").string() + " from schema version 1 to 3"),
              std::string::npos)
        << log;
}

TEST_F(ChatServer, ExportWritesTheWholeHistoryWhileTheServerWrites)
{
    server.reset();
    // A window of 64 bytes holds only a few lines, so an export that merely copied the transcript
    // would come out far too short.
    start({"--transcript-window", "64"});
    BackgroundSayer sayer(server->port());
    const int before = sayer.waitFor(50);
    // Runs as a second process on a folder the server is using. An export is allowed there, while
    // a second server is refused.
    const auto exported = runServer({"--data", data.path().string(), "--export", "lobby"});
    sayer.stop();
    EXPECT_EQ(exported.exitCode, 0) << exported.err;
    // Every line acknowledged before the export began, in order, and no torn line.
    const auto exportedLines = linesOf(exported.out);
    // A lower bound only: lines said between the count and the export may be included too. The
    // loop then checks that nothing is missing or out of order.
    ASSERT_GE(exportedLines.size(), static_cast<std::size_t>(before));
    for (std::size_t i = 0; i < exportedLines.size(); ++i)
        ASSERT_EQ(exportedLines[i], "line " + std::to_string(i));
    EXPECT_TRUE(exported.out.ends_with("\r\n"));
    // The transcript is only the window; the export is everything.
    EXPECT_LE(fetch("/lobby.txt").body.size(), 64u);

    // An unknown room has its own exit code, 5, and leaves standard output empty, so a caller who
    // redirects it gets no error text in the file; a folder without a database gives 4.
    const auto unknown = runServer({"--data", data.path().string(), "--export", "nowhere"});
    EXPECT_EQ(unknown.exitCode, 5);
    EXPECT_EQ(unknown.out, "");
    EXPECT_NE(unknown.err.find("no room named \"nowhere\""), std::string::npos) << unknown.err;
    const auto noData = runServer({"--data", (data.path() / "none").string(), "--export", "lobby"});
    EXPECT_EQ(noData.exitCode, 4);
    EXPECT_NE(noData.err.find("no database"), std::string::npos) << noData.err;
}

TEST_F(ChatServer, BackupWhileServingRestoresToAConsistentServer)
{
    BackgroundSayer sayer(server->port());
    const int before = sayer.waitFor(50);
    const auto backupFile = data.path() / "copy.db";
    const auto backup = runServer({"--data", data.path().string(), "--backup", backupFile.string()});
    sayer.stop();
    ASSERT_EQ(backup.exitCode, 0) << backup.err;

    // Restored as README says: the copy becomes quillo.db of a data folder.
    TempFolder restored;
    std::filesystem::copy_file(backupFile, restored.path() / "quillo.db");
    // Runs beside the fixture's server on its own folder. Requests to it use get() with its port,
    // because fetch() would ask the other server.
    ServerProcess fromBackup(restored.path());
    const auto stored = linesOf(get(fromBackup.port(), "/lobby.txt").body);
    ASSERT_GE(stored.size(), static_cast<std::size_t>(before));
    for (std::size_t i = 0; i < stored.size(); ++i)
        ASSERT_EQ(stored[i], "line " + std::to_string(i));
    // The copy must be usable as well as readable: the restored server accepts a new line.
    EXPECT_EQ(get(fromBackup.port(), "/talk.php?room=lobby&text=after").status, 200);

    const auto unwritable = runServer({"--data", data.path().string(), "--backup", "/nonexistent/dir/copy.db"});
    EXPECT_EQ(unwritable.exitCode, 4);
    EXPECT_NE(unwritable.err.find("/nonexistent/dir/copy.db"), std::string::npos) << unwritable.err;
}

// A say the database refuses is answered 500, and the log says why.
TEST_F(ChatServer, RefusedCommitIsAnswered500AndLoggedWithTheReason)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open((data.path() / "quillo.db").c_str(), &db), SQLITE_OK);
    // Makes SQLite abort each insert into the table of lines with this text, so a say fails inside
    // the database while the rest of the server works. The trigger is added through a second
    // connection to the live database file.
    ASSERT_EQ(sqlite3_exec(db, "CREATE TRIGGER broken BEFORE INSERT ON lines BEGIN SELECT RAISE(ABORT, 'disk on fire'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    // Several in a row, to show that a failed store leaves the server able to answer the next say.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(fetch("/talk.php?room=lobby&text=lost").status, 500);
    EXPECT_EQ(fetch("/lobby.txt").body, "");
    std::string log;
    for (int attempt = 0; attempt < 200 && log.find("disk on fire") == std::string::npos; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        log = server->errors();
    }
    EXPECT_NE(log.find("said line not stored: cannot store the line: disk on fire"), std::string::npos) << log;
}

// Says of 4,000 characters in four scripts, sent as the client sends them,
// come back whole; one character more is refused with a text that names
// the limit. A say of 4,000 Cyrillic, CJK or emoji characters once had its
// connection reset.
TEST_F(ChatServer, SaysOfFourThousandCharactersInAnyScriptAreStoredWhole)
{
    // One character each of 1, 2, 3 and 4 bytes in UTF-8. Escaped, each byte takes three, so 4,000
    // emoji make 48,000 bytes of URL; a limit counted in bytes would treat the scripts
    // differently.
    for (const std::string_view character : {"a", "\xD0\xB6", "\xE6\xBC\xA2", "\xF0\x9F\x98\x80"}) {
        // The name in front does not count towards the limit: with its 9 characters the accepted
        // line has 4,009 and the refused one 4,010.
        std::string line = "<Guest1> ";
        for (int i = 0; i < 4000; ++i)
            line += character;
        say("lobby", percentEncoded(line));
        const auto stored = transcript("lobby");
        ASSERT_FALSE(stored.empty());
        EXPECT_EQ(stored.back(), line);
        auto tooLong = fetch("/talk.php?room=lobby&text=" + percentEncoded(line + std::string(character)));
        EXPECT_EQ(tooLong.status, 414);
        // Searching backwards from position 0 tests for a prefix, so a charset may follow the
        // type.
        EXPECT_EQ(tooLong.headers["content-type"].rfind("text/plain", 0), 0u);
        EXPECT_NE(tooLong.body.find("at most 4000 characters"), std::string::npos) << tooLong.body;
    }
    // One line for each script; the four that were too long left nothing behind.
    EXPECT_EQ(transcript("lobby").size(), 4u);
}

// Every request is answered at once, whatever its size: a request line of
// 8,050 to 8,100 bytes once got no reply and was closed after 10 s, and
// longer ones had their connection reset.
TEST_F(ChatServer, EveryRequestIsAnsweredAtOnceWhateverItsSize)
{
    struct Row {
        const char *name;
        // Length of the whole request line without its CR LF. It must be at least 26, the length
        // of the fixed parts, or the unsigned subtraction that computes the padding would wrap
        // around.
        std::size_t requestLine; // "GET /lobby.txt?x=aaa... HTTP/1.1"
        std::size_t headerValue; // an X-Padding header of this many bytes; 0: none
        int status;
    };
    // The sums read as "GET " (4), the target and " HTTP/1.1" (9), so a target of 57,344 bytes is
    // served and one of 57,345 is not. The status tells which part was too big: 414 for the
    // request line itself, 431 when the line would be served but the headers take too much room
    // with it.
    const Row rows[] = {
        {"request line of 7,900 bytes", 7900, 0, 200},
        {"8,050: once silent for 10 s", 8050, 0, 200},
        {"8,100: once silent for 10 s", 8100, 0, 200},
        {"8 KiB", 8192, 0, 200},
        {"a say's worth of emoji", 48100, 0, 200},
        {"the longest target served", 4 + 57344 + 9, 0, 200},
        {"one byte more", 4 + 57345 + 9, 0, 414},
        {"near the connection's memory", 65000, 0, 414},
        {"at the connection's memory", 65536, 0, 414},
        {"past the connection's memory", 66000, 0, 414},
        {"70,000 bytes", 70000, 0, 414},
        {"a megabyte", 1000000, 0, 414},
        {"small line, headers near the memory", 100, 64900, 431},
        {"long line, headers near the memory", 50000, 15100, 431},
        {"headers past the memory", 100, 70000, 431},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string start = "GET /lobby.txt?x=";
        const std::string end = " HTTP/1.1";
        // Pads the query to the exact length wanted: for 7,900 bytes, 17 at the start and 9 at the
        // end leave 7,874 letters.
        std::string request = start + std::string(row.requestLine - start.size() - end.size(), 'a') + end + "\r\n";
        request += "Host: a\r\n";
        if (row.headerValue > 0)
            request += "X-Padding: " + std::string(row.headerValue, 'b') + "\r\n";
        request += "Connection: close\r\n\r\n";
        const auto sent = std::chrono::steady_clock::now();
        const HttpReply reply = parseReply(exchange(server->port(), request, std::chrono::seconds(5)));
        const auto took = std::chrono::steady_clock::now() - sent;
        EXPECT_EQ(reply.status, row.status);
        // The exchange may take up to 5 seconds, but an answer after one second already fails, so
        // a reply that comes only from a timeout is not accepted.
        EXPECT_LT(took, std::chrono::seconds(1));
    }
    EXPECT_EQ(fetch("/rooms.txt").status, 200);
}

TEST(ServerHelp, ExplainsEveryOption)
{
    const auto help = runServer({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    // Besides the options this looks for a header name, the environment variable and the built-in
    // pass. It is a plain text search, so it proves that each is mentioned, not that its
    // description is right.
    for (const char *option : {"--listen", "--data", "--pass-file", "--timestamps", "--threads",
                               "--max-connections", "--max-per-address", "--idle-timeout", "--help",
                               "--transcript-window", "--export", "--backup", "--header-timeout", "--keep-alive-timeout",
                               "--max-incoming", "--max-replying", "--max-waiting-loads", "--load-timeout", "--max-hold",
                               "--max-held", "--max-held-per-address", "Quillo-Hold",
                               "QUILLO_NEWROOM_PASS", "vasko"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

} // namespace
