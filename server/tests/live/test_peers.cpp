// The real quillo-server as the peers in front of it use it: proxies that
// pool connections or relay headers, clients that half-close, requests that
// are odd but legal, and forgeries.
#include "httpclient.h"
#include "serverprocess.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

using namespace quillo::server::test;
using namespace std::chrono_literals;

namespace {

// Sends `request` on a new connection, half-closes it, and returns what the
// server sent until it closed (or 10 s of silence).
std::string sentHalfClosed(std::uint16_t port, const std::string &request)
{
    const int fd = connectTo(port);
    std::string raw;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        ::shutdown(fd, SHUT_WR);
        char chunk[4096];
        pollfd ready{fd, POLLIN, 0};
        while (::poll(&ready, 1, 10'000) > 0) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            raw.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return raw;
}

// One kept-alive connection: requests sent one after another, each reply
// read by its Content-Length.
class KeptConnection {
public:
    explicit KeptConnection(std::uint16_t port) : fd_(connectTo(port)) {}
    ~KeptConnection() { ::close(fd_); }
    KeptConnection(const KeptConnection &) = delete;
    KeptConnection &operator=(const KeptConnection &) = delete;

    // Sends `bytes` as they are; false when the server has closed.
    bool send(std::string_view bytes)
    {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // A GET on this connection; status 0 when the server closed it instead.
    HttpReply get(std::string_view target, std::string_view headers = {})
    {
        if (!send("GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(headers) + "\r\n"))
            return {};
        std::string raw;
        char chunk[4096];
        while (true) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 20'000) <= 0)
                return {};
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0)
                return {};
            raw.append(chunk, static_cast<std::size_t>(n));
            HttpReply reply = parseReply(raw);
            const auto length = reply.headers.find("content-length");
            if (reply.status && length != reply.headers.end() && reply.body.size() >= std::stoul(length->second))
                return reply;
        }
    }
    // Waits up to `limit` for the server to close the connection; how long
    // that took, or nullopt when it stayed open.
    std::optional<std::chrono::milliseconds> closedWithin(std::chrono::milliseconds limit)
    {
        const auto start = std::chrono::steady_clock::now();
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0)
            return std::nullopt;
        char ignored[256];
        if (::recv(fd_, ignored, sizeof ignored, MSG_DONTWAIT) > 0)
            return std::nullopt;
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    }

private:
    int fd_;
};

class Peers : public ::testing::Test {
protected:
    void start(std::vector<std::string> args = {})
    {
        server = std::make_unique<ServerProcess>(data.path(), std::move(args));
    }
    std::uint16_t port() const { return server->port(); }

    TempFolder data;
    std::unique_ptr<ServerProcess> server;
};

} // namespace

// A pooling proxy reuses a connection whenever it has one: closing it after
// 10 s idle met the clients' 10 s poll, and about 1 reuse in 140 found the
// connection closing under it (a 502 from the proxy).
TEST_F(Peers, KeptConnectionOutlivesTheClientsPoll)
{
    start();
    KeptConnection connection(port());
    ASSERT_EQ(connection.get("/rooms.txt?random=1").status, 200);
    std::this_thread::sleep_for(12s);
    EXPECT_EQ(connection.get("/lobby.txt?random=2").status, 200);
}

// The idle limit of a kept connection is its own: longer than the header
// deadline, and still a limit.
TEST_F(Peers, IdleKeptConnectionClosesAtItsOwnLimit)
{
    start({"--header-timeout", "1", "--keep-alive-timeout", "3"});
    KeptConnection connection(port());
    ASSERT_EQ(connection.get("/rooms.txt?random=1").status, 200);
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(connection.get("/rooms.txt?random=2").status, 200) << "closed at the header deadline while idle";
    const auto closed = connection.closedWithin(15s);
    ASSERT_TRUE(closed) << "an idle kept connection stayed open";
    EXPECT_GE(*closed, 2500ms);
}

// Idle first, then a request trickled byte by byte: the header deadline
// counts from its first byte, not from the end of the previous reply, and
// the idle limit does not lengthen it.
TEST_F(Peers, TrickledRequestOnAKeptConnectionIsCutFromItsFirstByte)
{
    start({"--header-timeout", "2", "--keep-alive-timeout", "30"});
    KeptConnection connection(port());
    ASSERT_EQ(connection.get("/rooms.txt?random=1").status, 200);
    std::this_thread::sleep_for(3s);
    const auto firstByte = std::chrono::steady_clock::now();
    std::string next = "GET /lobby.txt HTTP/1.1\r\n";
    bool closed = false;
    for (int line = 0; line < 60 && !closed; ++line) {
        if (!connection.send(next))
            break;
        next = "X-Slow-" + std::to_string(line) + ": 1\r\n";
        closed = connection.closedWithin(250ms).has_value();
    }
    const auto took = std::chrono::steady_clock::now() - firstByte;
    EXPECT_TRUE(closed) << "a request trickled for 15 s on a kept connection was not cut";
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 6s);
}

// A say sent with a half-close (nc -N) was sometimes stored and never
// answered: the library read the end of the stream when the connection came
// back from waiting for the writer, and closed it.
TEST_F(Peers, HalfClosedRequestsAreAnswered)
{
    start();
    constexpr int kSays = 30;
    for (int i = 0; i < kSays; ++i) {
        SCOPED_TRACE(i);
        const std::string raw = sentHalfClosed(port(), "GET /talk.php?room=lobby&text=half+" + std::to_string(i) +
                                                           " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(parseReply(raw).status, 200) << raw;
    }
    // A held poll half-closed the same way gets its 304 once the wait ends.
    const std::string raw = sentHalfClosed(port(), "GET /lobby.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nPrefer: wait=1\r\n"
                                                   "If-None-Match: " + get(port(), "/lobby.txt").headers["etag"] +
                                                   "\r\n\r\n");
    EXPECT_EQ(parseReply(raw).status, 304) << raw;
}

struct HostCase {
    const char *name;
    const char *request;
    int status;
};

class HostHeader : public Peers, public ::testing::WithParamInterface<HostCase> {};

// RFC 9112 asks for 400 when an HTTP/1.1 request has no Host, or any
// request has two: a proxy and the server could otherwise take the request
// for different sites.
TEST_P(HostHeader, OneHostOrA400)
{
    start();
    const HttpReply reply = parseReply(exchange(port(), GetParam().request, 10s));
    EXPECT_EQ(reply.status, GetParam().status);
    if (reply.status == 400) {
        EXPECT_EQ(reply.body, "A request needs one Host header.");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostHeader,
    ::testing::Values(
        HostCase{"one_host", "GET /rooms.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 200},
        HostCase{"no_host", "GET /rooms.txt HTTP/1.1\r\nConnection: close\r\n\r\n", 400},
        HostCase{"two_hosts", "GET /rooms.txt HTTP/1.1\r\nHost: a\r\nHost: b\r\nConnection: close\r\n\r\n", 400},
        HostCase{"two_equal_hosts", "GET /rooms.txt HTTP/1.1\r\nHost: a\r\nhost: a\r\nConnection: close\r\n\r\n",
                 400},
        HostCase{"no_host_says_nothing",
                 "GET /talk.php?room=lobby&text=hostless HTTP/1.1\r\nConnection: close\r\n\r\n", 400},
        HostCase{"http_1_0_without_host", "GET /rooms.txt HTTP/1.0\r\n\r\n", 200},
        HostCase{"http_1_0_with_two_hosts", "GET /rooms.txt HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400}),
    [](const auto &info) { return std::string(info.param.name); });

// X-Forwarded-Host names the host the browser asked for only when a proxy
// of ours wrote it: from anyone else, a forged one let another site's page
// pass the Origin check and speak for its visitor.
TEST_F(Peers, ForwardedHostCountsOnlyFromTrustedProxies)
{
    start({"--trusted-proxy", "127.0.0.2"});
    const std::string forged = "Origin: http://evil.example\r\nX-Forwarded-Host: evil.example\r\n";
    EXPECT_EQ(get(port(), "/talk.php?room=lobby&text=forged", forged).status, 403);
    EXPECT_EQ(getFrom("127.0.0.3", port(), "/talk.php?room=lobby&text=forged", forged).status, 403);
    // The proxy's word is taken: it relays the page's own host.
    const std::string relayed = "Origin: https://chat.example\r\nX-Forwarded-Host: chat.example\r\n";
    EXPECT_EQ(getFrom("127.0.0.2", port(), "/talk.php?room=lobby&text=relayed", relayed).status, 200);
    EXPECT_EQ(get(port(), "/lobby.txt").body, "relayed\r\n");
}

// X-Forwarded-For names the client only when a proxy of ours wrote it: a
// sender that writes a new one with each say must not get a new budget.
TEST_F(Peers, ForwardedForCountsOnlyFromTrustedProxies)
{
    start({"--say-rate", "1", "--say-burst", "2", "--trusted-proxy", "127.0.0.2"});
    int stored = 0;
    for (int i = 0; i < 6; ++i) {
        const std::string forged = "X-Forwarded-For: 198.51.100." + std::to_string(i) + "\r\n";
        stored += get(port(), "/talk.php?room=lobby&text=forged", forged).status == 200;
    }
    EXPECT_LE(stored, 3) << "each forged address got a budget of its own";
    // Through the proxy, each client it names has its own budget.
    for (int i = 0; i < 3; ++i) {
        const std::string relayed = "X-Forwarded-For: 198.51.100." + std::to_string(i) + "\r\n";
        EXPECT_EQ(getFrom("127.0.0.2", port(), "/talk.php?room=lobby&text=relayed", relayed).status, 200) << i;
    }
}

// A list header may come over several lines (RFC 9110, 5.3); each line
// counts, as if the values stood on one.
TEST_F(Peers, ListHeadersOverSeveralLinesAreRead)
{
    start();
    ASSERT_EQ(get(port(), "/talk.php?room=lobby&text=hello").status, 200);
    const std::string etag = get(port(), "/lobby.txt").headers["etag"];
    ASSERT_FALSE(etag.empty());
    EXPECT_EQ(get(port(), "/lobby.txt", "If-None-Match: \"stale\"\r\nIf-None-Match: " + etag + "\r\n").status, 304);
    EXPECT_EQ(get(port(), "/lobby.txt", "If-None-Match: " + etag + "\r\nIf-None-Match: \"stale\"\r\n").status, 304);
    EXPECT_EQ(get(port(), "/lobby.txt", "If-None-Match: \"stale\"\r\nIf-None-Match: \"old\"\r\n").status, 200);

    auto held = sendAsync(port(), "/lobby.txt",
                                "If-None-Match: " + etag + "\r\nPrefer: respond-async\r\nPrefer: wait=1\r\n");
    Timed reply = held.get();
    EXPECT_EQ(reply.reply.status, 304);
    EXPECT_EQ(reply.reply.headers["preference-applied"], "wait=1");
    EXPECT_GE(reply.took, 900ms);

    std::string longText(300, 'x');
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(get(port(), "/talk.php?room=lobby&text=" + longText).status, 200);
    EXPECT_EQ(get(port(), "/lobby.txt", "Accept-Encoding: identity\r\nAccept-Encoding: gzip\r\n")
                  .headers["content-encoding"],
              "gzip");
}

struct TypeCase {
    const char *name;
    const char *request;
    int status;
    const char *type; // "": none (a 304)
};

class TextReplies : public Peers, public ::testing::WithParamInterface<TypeCase> {};

// A browser never guesses a reply's type: every reply says it and forbids
// sniffing, so a transcript holding markup is never run as a page.
TEST_P(TextReplies, SayTheirTypeAndCharsetAndForbidSniffing)
{
    start();
    ASSERT_EQ(get(port(), "/talk.php?room=lobby&text=%3Cscript%3Ealert(1)%3C/script%3E").status, 200);
    std::string request = GetParam().request;
    if (const auto tag = request.find("{etag}"); tag != std::string::npos)
        request.replace(tag, 6, get(port(), "/lobby.txt").headers["etag"]);
    HttpReply reply = parseReply(exchange(port(), request, 10s));
    EXPECT_EQ(reply.status, GetParam().status);
    if (*GetParam().type) {
        EXPECT_EQ(reply.headers["content-type"], GetParam().type);
        EXPECT_EQ(reply.headers["x-content-type-options"], "nosniff");
    } else {
        // A 304 has no body to sniff, and unchanged polls stay small.
        EXPECT_EQ(reply.headers.count("content-type"), 0u);
        EXPECT_EQ(reply.headers.count("x-content-type-options"), 0u);
    }
    // Over plain http the page sets no transport policy.
    EXPECT_EQ(reply.headers.count("strict-transport-security"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TextReplies,
    ::testing::Values(
        TypeCase{"transcript", "GET /lobby.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 200,
                 "text/plain; charset=utf-8"},
        TypeCase{"room_list", "GET /rooms.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 200,
                 "text/plain; charset=utf-8"},
        TypeCase{"not_modified",
                 "GET /lobby.txt HTTP/1.1\r\nHost: a\r\nIf-None-Match: {etag}\r\nConnection: close\r\n\r\n", 304, ""},
        TypeCase{"unknown_room", "GET /nowhere.txt HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 404,
                 "text/plain; charset=utf-8"},
        TypeCase{"malformed_escape", "GET /talk.php?room=%G1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
                 400, "text/plain; charset=utf-8"},
        TypeCase{"wrong_method", "POST /rooms.txt HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                 405, "text/plain; charset=utf-8"},
        TypeCase{"say_accepted", "GET /talk.php?room=lobby&text=x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
                 200, "text/plain; charset=utf-8"},
        TypeCase{"no_host", "GET /rooms.txt HTTP/1.1\r\nConnection: close\r\n\r\n", 400,
                 "text/plain; charset=utf-8"},
        TypeCase{"page", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 200,
                 "text/html; charset=utf-8"}),
    [](const auto &info) { return std::string(info.param.name); });
