#include "eventually.h"
#include "httpclient.h"
#include "serverprocess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace quillo::server::test;
using namespace std::chrono_literals;

namespace {

HttpReply readReply(int fd);

// Requests that wait for their room to change (If-None-Match and
// "Prefer: wait=N"), and the budgets that keep one kind of connection from
// taking the places of the others.
class LiveServer : public ::testing::Test {
protected:
    void start(std::vector<std::string> args = {})
    {
        server = std::make_unique<ServerProcess>(data.path(), std::move(args));
    }
    [[nodiscard]] std::string tag(std::string_view room = "lobby") const
    {
        return get(server->port(), "/" + std::string(room) + ".txt?random=0").headers["etag"];
    }
    [[nodiscard]] std::future<Timed> waitFor(const std::string &etag, unsigned seconds,
                                             const std::string &source = {}) const
    {
        return sendAsync(server->port(), "/lobby.txt?random=1",
                         "If-None-Match: " + etag + "\r\nPrefer: wait=" + std::to_string(seconds) + "\r\n", source);
    }
    int say(std::string_view text) const
    {
        return get(server->port(), "/talk.php?room=lobby&text=" + std::string(text)).status;
    }
    // Gives a request sent just now the time to reach the server and wait there.
    static void settle() { std::this_thread::sleep_for(300ms); }

    TempFolder data;
    std::unique_ptr<ServerProcess> server;
};

TEST_F(LiveServer, WaitingRequestIsAnsweredByTheNextSay)
{
    start();
    ASSERT_EQ(say("before"), 200);
    const std::string before = tag();
    auto waiting = waitFor(before, 30);
    settle();
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "answered before anything was said";

    ASSERT_EQ(say("news"), 200);
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    const Timed woken = waiting.get();
    EXPECT_EQ(woken.reply.status, 200);
    EXPECT_EQ(woken.reply.body, "before\r\nnews\r\n");
    EXPECT_NE(woken.reply.headers.at("etag"), before);
    EXPECT_EQ(woken.reply.headers.at("preference-applied"), "wait=30");
    EXPECT_EQ(woken.reply.headers.at("quillo-hold"), "50");
}

TEST_F(LiveServer, UnchangedRoomGets304OnceTheWaitEnds)
{
    // The wait outlasts the idle timeout: a waiting connection is not idle.
    start({"--idle-timeout", "1"});
    const auto waiting = waitFor(tag(), 2).share();
    settle();
    EXPECT_EQ(waiting.wait_for(1s), std::future_status::timeout);
    // A line in another room does not end the wait.
    ASSERT_EQ(get(server->port(), "/newroom.php?pass=vasko&name=other").status, 200);
    ASSERT_EQ(get(server->port(), "/talk.php?room=other&text=elsewhere").status, 200);
    const Timed ended = waiting.get();
    EXPECT_EQ(ended.reply.status, 304);
    EXPECT_GE(ended.took, 1900ms);
    EXPECT_EQ(ended.reply.headers.at("preference-applied"), "wait=2");
}

TEST_F(LiveServer, WaitIsCutToTheServersLongest)
{
    start({"--max-hold", "1"});
    const Timed ended = waitFor(tag(), 600).get();
    EXPECT_EQ(ended.reply.status, 304);
    EXPECT_EQ(ended.reply.headers.at("preference-applied"), "wait=1");
    EXPECT_EQ(ended.reply.headers.at("quillo-hold"), "1");
    EXPECT_LT(ended.took, 10s);
}

// What a client that never asks to wait gets is what it always got: the
// same bytes, apart from the date and the header that offers waiting.
TEST_F(LiveServer, RepliesWithoutPreferAreUnchanged)
{
    start();
    ASSERT_EQ(say("one+line"), 200);
    TempFolder otherData;
    ServerProcess withoutHolds(otherData.path(), {"--max-hold", "0"});
    ASSERT_EQ(get(withoutHolds.port(), "/talk.php?room=lobby&text=one+line").status, 200);

    const auto raw = [](std::uint16_t port, const std::string &headers) {
        std::string reply = quillo::server::test::exchange(port, "GET /lobby.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n" + headers +
                                               "\r\n");
        // Both servers read their own database, whose identity starts each tag.
        for (const char *name : {"Date: ", "ETag: "}) {
            const auto at = reply.find(name);
            if (at != std::string::npos)
                reply.erase(at, reply.find("\r\n", at) + 2 - at);
        }
        return reply;
    };
    const std::string offer = "Quillo-Hold: 50\r\n";
    for (const std::string etagOf : {"", "current"}) {
        SCOPED_TRACE(etagOf.empty() ? "plain poll" : "revalidation");
        const std::string headers = etagOf.empty() ? "" : "If-None-Match: " + tag() + "\r\n";
        const std::string otherHeaders =
            etagOf.empty() ? "" : "If-None-Match: " + get(withoutHolds.port(), "/lobby.txt").headers["etag"] + "\r\n";
        std::string held = raw(server->port(), headers);
        const std::string plain = raw(withoutHolds.port(), otherHeaders);
        ASSERT_NE(held.find(offer), std::string::npos) << held;
        held.erase(held.find(offer), offer.size());
        EXPECT_EQ(held, plain);
        EXPECT_EQ(plain.find("Quillo-Hold"), std::string::npos);
        EXPECT_EQ(plain.find("Preference-Applied"), std::string::npos);
    }
    // And a server that holds nothing answers Prefer at once, as a poll.
    const std::string current = get(withoutHolds.port(), "/lobby.txt").headers["etag"];
    const HttpReply atOnce = get(withoutHolds.port(), "/lobby.txt", "If-None-Match: " + current + "\r\nPrefer: wait=30\r\n");
    EXPECT_EQ(atOnce.status, 304);
    EXPECT_EQ(atOnce.headers.count("preference-applied"), 0u);
}

// Requests that cannot wait (over the budget, a stale tag, a room list) are
// answered at once, as polls; none is refused.
TEST_F(LiveServer, OverTheBudgetIsAnsweredAtOnce)
{
    start({"--max-held", "2", "--max-held-per-address", "1"});
    const std::string current = tag();
    auto first = waitFor(current, 30);
    auto fromElsewhere = waitFor(current, 30, "127.0.0.2");
    settle();
    struct Row {
        const char *name;
        std::string headers;
        std::string source;
        int status;
    };
    const std::vector<Row> rows{
        {"a second from one address", "If-None-Match: " + current + "\r\nPrefer: wait=30\r\n", "", 304},
        {"a third in all", "If-None-Match: " + current + "\r\nPrefer: wait=30\r\n", "127.0.0.3", 304},
        {"a stale tag", "If-None-Match: \"stale\"\r\nPrefer: wait=30\r\n", "127.0.0.4", 200},
        {"no tag", "Prefer: wait=30\r\n", "127.0.0.4", 200},
        {"a wait that is no number", "If-None-Match: " + current + "\r\nPrefer: wait=soon\r\n", "127.0.0.4", 304},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const auto started = std::chrono::steady_clock::now();
        const HttpReply reply = getFrom(row.source, server->port(), "/lobby.txt?random=2", row.headers);
        EXPECT_EQ(reply.status, row.status);
        EXPECT_EQ(reply.headers.count("preference-applied"), 0u);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    }
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(fromElsewhere.wait_for(0s), std::future_status::timeout);
    ASSERT_EQ(say("wakes+both"), 200);
    EXPECT_EQ(first.get().reply.status, 200);
    EXPECT_EQ(fromElsewhere.get().reply.status, 200);
    // Their places are free again.
    auto again = waitFor(tag(), 1);
    EXPECT_EQ(again.get().reply.headers["preference-applied"], "wait=1");
}

// Behind a trusted proxy every request comes from the proxy's address: the
// per-address connection limit must not cap the waits of all its clients,
// which are bounded per client, as the proxy names them, instead.
TEST_F(LiveServer, TrustedProxysWaitsAreCountedPerClient)
{
    start({"--trusted-proxy", "127.0.0.1", "--max-per-address", "3", "--max-held-per-address", "2"});
    const std::string current = tag();
    const auto viaProxy = [&](const std::string &client, unsigned wait) {
        return sendAsync(server->port(), "/lobby.txt?random=3",
                         "If-None-Match: " + current + "\r\nPrefer: wait=" + std::to_string(wait) +
                             "\r\nX-Forwarded-For: 198.51.100.7, " + client + "\r\n");
    };
    std::vector<std::future<Timed>> waiting;
    for (int client = 1; client <= 5; ++client)
        waiting.push_back(viaProxy("192.0.2." + std::to_string(client), 30));
    waiting.push_back(viaProxy("192.0.2.9", 30));
    waiting.push_back(viaProxy("192.0.2.9", 30));
    settle();
    const Timed third = viaProxy("192.0.2.9", 30).get();
    EXPECT_EQ(third.reply.status, 304);
    EXPECT_EQ(third.reply.headers.count("preference-applied"), 0u) << "a third wait for one client";
    for (auto &wait : waiting)
        EXPECT_EQ(wait.wait_for(0s), std::future_status::timeout) << "the proxy's waits were cut short";

    // An address that is no proxy keeps its connection limit.
    std::vector<int> open;
    for (int i = 0; i < 3; ++i)
        open.push_back(connectTo(server->port(), "127.0.0.2"));
    settle();
    EXPECT_EQ(getFrom("127.0.0.2", server->port(), "/rooms.txt").status, 0);
    for (const int fd : open)
        ::close(fd);

    ASSERT_EQ(say("wakes+them+all"), 200);
    for (auto &wait : waiting) {
        const Timed woken = wait.get();
        EXPECT_EQ(woken.reply.status, 200);
        EXPECT_EQ(woken.reply.body, "wakes them all\r\n");
    }
}

TEST_F(LiveServer, StoppingAnswersWaitingRequestsAtOnce)
{
    start();
    auto waiting = waitFor(tag(), 50);
    settle();
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(server->stop(SIGTERM), 0);
    const Timed ended = waiting.get();
    EXPECT_EQ(ended.reply.status, 304);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 20s);
}

// Sends a request's line and then one header line every `pace`, for ever,
// from `source`; opens a new connection whenever the server closes one.
// Counts the connections the server closed.
class Trickler {
public:
    Trickler(std::uint16_t port, std::string source, int connections, std::chrono::milliseconds pace)
    {
        for (int i = 0; i < connections; ++i)
            threads_.emplace_back([this, port, source, pace] { run(port, source, pace); });
    }
    ~Trickler()
    {
        stop_ = true;
        for (auto &thread : threads_)
            thread.join();
    }
    [[nodiscard]] int closedByServer() const { return closed_.load(); }

private:
    void run(std::uint16_t port, const std::string &source, std::chrono::milliseconds pace)
    {
        while (!stop_) {
            int fd = -1;
            try {
                fd = connectTo(port, source);
            } catch (const std::runtime_error &) {
                std::this_thread::sleep_for(50ms);
                continue;
            }
            std::string next = "GET /lobby.txt HTTP/1.1\r\n";
            for (int line = 0; !stop_; ++line) {
                if (::send(fd, next.data(), next.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(next.size()))
                    break;
                next = "X-Slow-" + std::to_string(line) + ": 1\r\n";
                pollfd closed{fd, POLLIN, 0};
                if (::poll(&closed, 1, static_cast<int>(pace.count())) > 0) {
                    ++closed_;
                    break;
                }
            }
            ::close(fd);
            std::this_thread::sleep_for(20ms);
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> closed_{0};
    std::vector<std::thread> threads_;
};

TEST_F(LiveServer, TrickledHeadersAreCutAtTheirBound)
{
    start({"--header-timeout", "2", "--idle-timeout", "30"});
    const auto started = std::chrono::steady_clock::now();
    const int fd = connectTo(server->port());
    std::string next = "GET /lobby.txt HTTP/1.1\r\n";
    bool closed = false;
    for (int line = 0; line < 60 && !closed; ++line) {
        ASSERT_EQ(::send(fd, next.data(), next.size(), MSG_NOSIGNAL), static_cast<ssize_t>(next.size()));
        next = "X-Slow-" + std::to_string(line) + ": 1\r\n";
        pollfd ready{fd, POLLIN, 0};
        closed = ::poll(&ready, 1, 250) > 0;
    }
    ::close(fd);
    EXPECT_TRUE(closed) << "a connection trickling a header line every 250 ms was kept for 15 s";
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
}

// A thousand connections trickling their headers from many addresses once
// held every place of the server, and polls from elsewhere timed out.
TEST_F(LiveServer, SlowlorisFromManyAddressesLeavesPollsAnswered)
{
    start({"--max-connections", "300", "--max-incoming", "60", "--header-timeout", "3"});
    std::vector<std::unique_ptr<Trickler>> attack;
    for (int address = 2; address < 10; ++address)
        attack.push_back(std::make_unique<Trickler>(server->port(), "127.0.0." + std::to_string(address), 50, 1000ms));
    std::this_thread::sleep_for(2s);

    int answered = 0;
    std::chrono::milliseconds slowest{0};
    for (int i = 0; i < 40; ++i) {
        const auto sent = std::chrono::steady_clock::now();
        const HttpReply reply = get(server->port(), "/lobby.txt?random=" + std::to_string(i));
        slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - sent));
        answered += reply.status == 200;
        std::this_thread::sleep_for(100ms);
    }
    int closed = 0;
    for (const auto &trickler : attack)
        closed += trickler->closedByServer();
    attack.clear();
    EXPECT_EQ(answered, 40) << "slowest poll " << slowest.count() << " ms";
    EXPECT_GT(closed, 0);
    RecordProperty("slowest_poll_ms", static_cast<int>(slowest.count()));
    std::printf("slowloris: 400 trickling connections from 8 addresses; 40 of 40 polls answered, slowest %lld ms; "
                "%d trickling connections closed by the server\n",
                static_cast<long long>(slowest.count()), closed);
}

// Past --max-incoming the server once closed, among addresses with as many
// connections waiting, the one whose address sorted last: 127.99.0.1 lost
// 68 of 93 connections while 127.1.0.1 lost none.
TEST_F(LiveServer, IncomingEvictionIsEvenAcrossHighAndLowAddresses)
{
    start({"--max-incoming", "12", "--header-timeout", "60", "--idle-timeout", "60"});
    std::vector<std::unique_ptr<Trickler>> low;
    std::vector<std::unique_ptr<Trickler>> high;
    for (int address = 1; address <= 10; ++address) {
        low.push_back(std::make_unique<Trickler>(server->port(), "127.1.0." + std::to_string(address), 1, 200ms));
        high.push_back(std::make_unique<Trickler>(server->port(), "127.99.0." + std::to_string(address), 1, 200ms));
    }
    std::this_thread::sleep_for(4s);
    int lowClosed = 0;
    int highClosed = 0;
    for (const auto &trickler : low)
        lowClosed += trickler->closedByServer();
    for (const auto &trickler : high)
        highClosed += trickler->closedByServer();
    low.clear();
    high.clear();
    const int total = lowClosed + highClosed;
    ASSERT_GT(total, 20);
    EXPECT_GT(lowClosed * 10, total * 3) << lowClosed << " of " << total << " closed from 127.1.0.x";
    EXPECT_GT(highClosed * 10, total * 3) << highClosed << " of " << total << " closed from 127.99.0.x";
    std::printf("eviction: %d connections closed from 127.1.0.x, %d from 127.99.0.x\n", lowClosed, highClosed);
}

// Asks for `target` from `source` over and over, never reading a reply,
// with a receive window so small that a large reply stalls; opens a new
// connection whenever it sees the server close one.
class NonReader {
public:
    NonReader(std::uint16_t port, std::string source, int connections, std::string target)
    {
        for (int i = 0; i < connections; ++i)
            threads_.emplace_back([this, port, source, target] { run(port, source, target); });
    }
    ~NonReader()
    {
        stop_ = true;
        for (auto &thread : threads_)
            thread.join();
    }

private:
    void run(std::uint16_t port, const std::string &source, const std::string &target)
    {
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: a\r\n\r\n";
        while (!stop_) {
            int fd = -1;
            try {
                fd = connectTo(port, source, 2048);
            } catch (const std::runtime_error &) {
                std::this_thread::sleep_for(50ms);
                continue;
            }
            if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
                ::close(fd);
                std::this_thread::sleep_for(50ms);
                continue;
            }
            // A close behind a stalled reply shows here only as a reset, if
            // at all: the server's log, not this, tells the closes.
            while (!stop_) {
                pollfd closed{fd, POLLRDHUP, 0};
                if (::poll(&closed, 1, 100) > 0 && (closed.revents & (POLLRDHUP | POLLHUP | POLLERR)))
                    break;
            }
            ::close(fd);
        }
    }

    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// The connections that the server says it closed because their replies had
// been under way longest: it reports them in its log at the first close, then
// every 10 s.
int closedForNotReading(const std::string &log)
{
    static const std::regex report(R"(closed (\d+) connections whose replies had been under way longest)");
    int closed = 0;
    for (auto match = std::sregex_iterator(log.begin(), log.end(), report); match != std::sregex_iterator(); ++match)
        closed += std::stoi((*match)[1]);
    return closed;
}

// The most that the kernel may buffer for a socket that sends: a reply
// that fits is sent, as far as the server can tell, however little the
// client reads.
std::size_t sendBufferCeiling()
{
    std::size_t least = 0;
    std::size_t initial = 0;
    std::size_t most = 4u << 20;
    std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> least >> initial >> most;
    return most;
}

// With the whole history in each transcript, a thousand connections that
// never read their replies once held every place for 15 s at a time, and
// polls from others went unanswered. The connections sent a reply longest
// now go first, whatever their number.
TEST_F(LiveServer, ClientsThatNeverReadLeavePollsAnswered)
{
    start({"--transcript-window", "0", "--max-connections", "60", "--max-replying", "10", "--idle-timeout", "60"});
    // A history larger than the kernel's send buffer may grow, so that a
    // reply to a client that does not read stays under way. Each line is
    // of four-byte characters, as many as a say may hold; four sayers stay
    // within the six writes that may wait at once.
    const std::size_t history = sendBufferCeiling() + (1u << 20);
    std::string glyphs;
    for (int i = 0; i < 3900; ++i)
        glyphs += "\xF0\x9F\x92\xAC";
    const std::string request = "GET /talk.php?room=lobby&text=" + percentEncoded(glyphs) + " HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::size_t says = history / glyphs.size() + 1;
    constexpr int kSayers = 4;
    std::atomic<int> refused{0};
    std::vector<std::thread> sayers;
    for (int sayer = 0; sayer < kSayers; ++sayer) {
        sayers.emplace_back([&, sayer] {
            const int fd = connectTo(server->port());
            for (auto i = static_cast<std::size_t>(sayer); i < says; i += kSayers) {
                if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
                    readReply(fd).status != 200) {
                    ++refused;
                    break;
                }
            }
            ::close(fd);
        });
    }
    for (auto &sayer : sayers)
        sayer.join();
    ASSERT_EQ(refused.load(), 0) << "a sayer's line was not stored";
    // Its headers alone: the text is awaited by nobody here.
    const HttpReply head = parseReply(
        exchange(server->port(), "HEAD /lobby.txt?random=0 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"));
    const std::size_t transcript = std::stoul(head.headers.at("content-length"));
    ASSERT_GE(transcript, history);
    const std::string etag = head.headers.at("etag");

    std::vector<std::unique_ptr<NonReader>> attack;
    for (int address = 2; address < 6; ++address)
        attack.push_back(std::make_unique<NonReader>(server->port(), "127.0.0." + std::to_string(address), 25,
                                                     "/lobby.txt"));
    std::this_thread::sleep_for(2s);
    int answered = 0;
    std::chrono::milliseconds slowest{0};
    for (int i = 0; i < 20; ++i) {
        const auto sent = std::chrono::steady_clock::now();
        const HttpReply reply = getFrom("127.0.0.9", server->port(), "/lobby.txt?random=" + std::to_string(i),
                                        "If-None-Match: " + etag + "\r\n");
        slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - sent));
        answered += reply.status == 304;
        std::this_thread::sleep_for(100ms);
    }
    // Under a sanitizer the first close may come after the polls: the report
    // is awaited, not the window.
    int closed = 0;
    eventually([&] { return (closed = closedForNotReading(server->errors())) > 0; });
    attack.clear();
    EXPECT_EQ(answered, 20) << "slowest poll " << slowest.count() << " ms";
    EXPECT_LT(slowest, 2s);
    EXPECT_GT(closed, 0) << "no connection was closed for its stalled reply";
    std::printf("non-readers: 100 connections that never read a transcript of %zu bytes; 20 of 20 polls answered "
                "(%d), slowest %lld ms; %d stalled connections closed by the server at its first report\n",
                transcript, answered, static_cast<long long>(slowest.count()), closed);
}

// A network namespace of this test's own whose loopback holds addresses
// of two IPv6 /64s, 2001:db8:64:1::/64 and 2001:db8:64:2::/64; the calling
// thread works inside it (and what it forks starts there) until the end.
class Slash64Namespace {
public:
    Slash64Namespace()
    {
        if (::geteuid() != 0) {
            error = "making a network namespace needs root";
            return;
        }
        if (!std::filesystem::exists("/usr/sbin/ip") && !std::filesystem::exists("/sbin/ip")) {
            error = "iproute2's ip is not installed";
            return;
        }
        name_ = "quillo64-" + std::to_string(::getpid());
        std::string commands = "ip netns add " + name_ + " && ip -n " + name_ + " link set lo up";
        for (const char *net : {"1", "2"}) {
            for (int host = 1; host <= 9; ++host)
                commands += " && ip -n " + name_ + " addr add 2001:db8:64:" + net + "::" + std::to_string(host) +
                            "/64 dev lo nodad";
        }
        made_ = true;
        if (std::system((commands + " 2>/dev/null").c_str()) != 0) {
            error = "cannot make the network namespace " + name_;
            return;
        }
        own_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int inside = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        if (own_ < 0 || inside < 0 || ::setns(inside, CLONE_NEWNET) != 0)
            error = "cannot enter the network namespace " + name_;
        if (inside >= 0)
            ::close(inside);
    }
    ~Slash64Namespace()
    {
        if (own_ >= 0) {
            ::setns(own_, CLONE_NEWNET);
            ::close(own_);
        }
        if (made_)
            static_cast<void>(std::system(("ip netns delete " + name_ + " 2>/dev/null").c_str()));
    }
    Slash64Namespace(const Slash64Namespace &) = delete;
    Slash64Namespace &operator=(const Slash64Namespace &) = delete;

    std::string error; // empty once the thread is inside

private:
    std::string name_;
    bool made_ = false;
    int own_ = -1;
};

// Connects from `source` to [2001:db8:64:1::1]:port; -1 when refused.
int connectFrom6(const std::string &source, std::uint16_t port)
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 from{};
    from.sin6_family = AF_INET6;
    inet_pton(AF_INET6, source.c_str(), &from.sin6_addr);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    inet_pton(AF_INET6, "2001:db8:64:1::1", &to.sin6_addr);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The status of a GET of `target` sent from `source`; 0 when the server
// closed without one.
int statusFrom6(const std::string &source, std::uint16_t port, const std::string &target)
{
    const int fd = connectFrom6(source, port);
    if (fd < 0)
        return 0;
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    static_cast<void>(::send(fd, request.data(), request.size(), MSG_NOSIGNAL));
    std::string raw;
    char chunk[4096];
    pollfd ready{fd, POLLIN, 0};
    while (::poll(&ready, 1, 5000) > 0) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        raw.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return parseReply(raw).status;
}

// True when the server closes `fd` at once (within two seconds, on a
// loaded machine), before any request.
bool closedAtOnce(int fd)
{
    pollfd ready{fd, POLLIN, 0};
    char byte = 0;
    return ::poll(&ready, 1, 2000) > 0 && ::recv(fd, &byte, 1, 0) == 0;
}

// Whoever holds one IPv6 address holds its whole /64: counted per /128,
// the budgets per address bounded nothing. Every address of a /64 here
// draws on one budget, and the next /64 on another.
TEST_F(LiveServer, AddressesOfOneSlash64ShareTheirBudgets)
{
    Slash64Namespace inside;
    if (!inside.error.empty())
        GTEST_SKIP() << inside.error;
    start({"--listen", "[2001:db8:64:1::1]:0", "--max-per-address", "3", "--say-rate", "1", "--say-burst", "2"});

    // Open connections per address: three hosts of the /64 fill it.
    std::vector<int> held;
    for (const char *host : {"2001:db8:64:1::2", "2001:db8:64:1::3", "2001:db8:64:1::4"})
        held.push_back(connectFrom6(host, server->port()));
    for (const int fd : held)
        ASSERT_GE(fd, 0);
    settle(); // the server's threads have each counted theirs
    const int fourth = connectFrom6("2001:db8:64:1::5", server->port());
    ASSERT_GE(fourth, 0);
    EXPECT_TRUE(closedAtOnce(fourth)) << "a fourth host of the same /64 was let in past --max-per-address 3";
    ::close(fourth);
    EXPECT_EQ(statusFrom6("2001:db8:64:2::2", server->port(), "/rooms.txt"), 200) << "the next /64 was refused";
    for (const int fd : held)
        ::close(fd);
    std::this_thread::sleep_for(300ms);

    // Says without logins: the burst is the /64's, whichever host says.
    std::vector<int> says;
    for (const char *host : {"2001:db8:64:1::6", "2001:db8:64:1::7", "2001:db8:64:1::8"})
        says.push_back(statusFrom6(host, server->port(), "/talk.php?room=lobby&text=hi"));
    EXPECT_EQ(says, (std::vector<int>{200, 200, 429}));
    EXPECT_EQ(statusFrom6("2001:db8:64:2::3", server->port(), "/talk.php?room=lobby&text=hi"), 200);
}

// Reads one reply with a Content-Length from a kept-alive connection.
HttpReply readReply(int fd)
{
    std::string raw;
    char chunk[4096];
    HttpReply reply;
    ssize_t n = 0;
    while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
        raw.append(chunk, static_cast<std::size_t>(n));
        reply = parseReply(raw);
        if (reply.status && reply.body.size() >= std::stoul(reply.headers["content-length"]))
            break;
    }
    return reply;
}

// Sixty-four kept-alive sayers at once on a healthy database: the default
// bound on waiting writes once refused a third of their says with a text
// that blamed the database.
TEST_F(LiveServer, ManySayersAtOnceAreNotRefused)
{
    start();
    std::mutex mutex;
    std::vector<std::string> refused;
    std::vector<std::thread> sayers;
    for (int sayer = 0; sayer < 64; ++sayer) {
        sayers.emplace_back([&, sayer] {
            const int fd = connectTo(server->port());
            for (int i = 0; i < 20; ++i) {
                const std::string request = "GET /talk.php?room=lobby&text=s" + std::to_string(sayer) + "+" +
                                            std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n";
                HttpReply reply;
                if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()))
                    reply = readReply(fd);
                if (reply.status != 200) {
                    std::lock_guard lock(mutex);
                    refused.push_back(std::to_string(reply.status) + " " + reply.body);
                    break;
                }
            }
            ::close(fd);
        });
    }
    for (auto &sayer : sayers)
        sayer.join();
    EXPECT_EQ(refused, std::vector<std::string>{});
}

} // namespace
