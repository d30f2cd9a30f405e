// A whole request as a peer sends it, read by libmicrohttpd and answered by
// our daemon: one HttpDaemon on a loopback port, with a small store and
// the web page, takes each input as the bytes of a connection, which then
// half-closes. The server must answer with a well-formed status line, or
// close, well within the read deadline; and a plain poll from another
// address must still be answered after any input.
//
// libmicrohttpd is not instrumented: coverage counts our callbacks, the
// router and the budgets behind them.
#include "http/httpdaemon.h"
#include "http/webpage.h"
#include "store/openstore.h"
#include "store/storeservice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace quillo::server;
using Clock = std::chrono::steady_clock;

// Far above any answer's time on a loaded machine: only a request left
// waiting in silence comes near it.
constexpr auto kReadDeadline = std::chrono::seconds(10);
// How long a connection that answered may stay quiet before the answer
// counts as whole.
constexpr auto kQuiet = std::chrono::milliseconds(5);
constexpr auto kPass = "vasko";

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

class Server {
public:
    Server()
    {
        folder_ = std::filesystem::temp_directory_path() / ("quillo-fuzz-" + std::to_string(getpid()));
        // A small window budget, so that windows are dropped and read again.
        store_ = openServingStore(StoreLocation{folder_, {}, {}}, StoreSettings{65536, 64 * 1024, {}});
        StoreServiceSettings storeSettings;
        storeSettings.log = [](std::string_view) {};
        service_ = std::make_unique<StoreService>(store_->chat(), storeSettings);
        page_ = std::make_unique<const WebPage>(embeddedPageFiles());
        DaemonSettings settings;
        settings.threads = 1;
        // Requests are never held: each input is answered or closed at once.
        settings.maxHoldSeconds = 0;
        settings.headerTimeoutSeconds = 2;
        check(settings.trustedProxies.add("127.0.0.1"), "the proxy address refused");
        daemon_ = std::make_unique<HttpDaemon>(*service_, ServiceSettings{kPass, false, false, page_.get()}, settings,
                                               [](std::string_view) {});
        ListenSocket socket = openListenSocket("127.0.0.1", 0);
        port_ = static_cast<std::uint16_t>(std::stoi(socket.address.substr(socket.address.rfind(':') + 1)));
        daemon_->start(std::move(socket.fd));
    }
    ~Server()
    {
        daemon_->stop(std::chrono::milliseconds(500));
        daemon_.reset();
        service_.reset();
        store_.reset();
        std::filesystem::remove_all(folder_);
    }

    // Sends `request` from `source`, half-closes, and returns what comes
    // back until the server closes, or until it has sent something and then
    // stays quiet for a moment (a kept-alive connection may stay open after
    // its answers); aborts when nothing comes and nothing closes by the
    // deadline.
    std::string exchange(std::string_view request, const char *source) const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        check(fd >= 0, "no socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        inet_pton(AF_INET, source, &address.sin_addr);
        check(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0, "cannot bind the source");
        inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        address.sin_port = htons(port_);
        check(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0, "cannot connect");
        // The server may close early (a request too large): what it sent
        // before is still read below.
        for (std::size_t sent = 0; sent < request.size();) {
            const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        std::string reply;
        const auto deadline = Clock::now() + kReadDeadline;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd readable{fd, POLLIN, 0};
            const int wait = reply.empty() ? static_cast<int>(left.count()) : static_cast<int>(kQuiet.count());
            const int ready = left.count() <= 0 ? 0 : ::poll(&readable, 1, wait);
            if (ready == 0 && !reply.empty())
                break;
            if (ready == 0) {
                std::fprintf(stderr, "no answer and no close within %llds; had %zu bytes\n",
                             static_cast<long long>(kReadDeadline.count()), reply.size());
                check(false, "a request left waiting in silence");
            }
            char buffer[16384];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break; // closed, or reset after a refusal
            reply.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        return reply;
    }

private:
    std::filesystem::path folder_;
    std::unique_ptr<ServingStore> store_;
    std::unique_ptr<StoreService> service_;
    std::unique_ptr<const WebPage> page_;
    std::unique_ptr<HttpDaemon> daemon_;
    std::uint16_t port_ = 0;
};

// The status of the reply's first line, or 0 when it is not one.
int statusOf(std::string_view reply)
{
    if (!reply.starts_with("HTTP/1.1 ") && !reply.starts_with("HTTP/1.0 "))
        return 0;
    if (reply.size() < 13 || reply[12] != ' ')
        return 0;
    int status = 0;
    for (std::size_t i = 9; i < 12; ++i) {
        if (reply[i] < '0' || reply[i] > '9')
            return 0;
        status = status * 10 + (reply[i] - '0');
    }
    return status;
}

std::unique_ptr<Server> server;
unsigned long long inputs = 0;

} // namespace

// The daemon's threads allocate and free beside each input, so libFuzzer's
// check for a leak after an input would run after nearly every one, each
// time stopping every thread to scan the heap: off unless asked for.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static std::vector<char *> arguments(*argv, *argv + *argc);
    if (std::none_of(arguments.begin(), arguments.end(),
                     [](const char *argument) { return std::string_view(argument).starts_with("-detect_leaks="); })) {
        static char off[] = "-detect_leaks=0";
        arguments.insert(arguments.begin() + 1, off);
    }
    arguments.push_back(nullptr);
    *argc = static_cast<int>(arguments.size() - 1);
    *argv = arguments.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (!server) {
        server = std::make_unique<Server>();
        std::atexit([] { server.reset(); });
    }
    // Inputs of even length come through the trusted proxy, whose
    // X-Forwarded-For and X-Forwarded-Host count; the others from a stranger.
    const std::string_view request(reinterpret_cast<const char *>(data), size);
    const std::string reply = server->exchange(request, size % 2 ? "127.0.0.2" : "127.0.0.1");
    if (!reply.empty()) {
        const int status = statusOf(reply);
        if (status < 100 || status > 599 || status == 500) {
            std::fprintf(stderr, "reply: %.*s\n", static_cast<int>(std::min<std::size_t>(reply.size(), 200)),
                         reply.data());
            check(false, "a reply that is not a well-formed answer");
        }
    }
    // The server still serves others: a plain poll, now and then.
    if (++inputs % 64 == 0) {
        const std::string poll = server->exchange("GET /rooms.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "127.0.0.3");
        if (statusOf(poll) != 200) {
            std::fprintf(stderr, "reply: %.*s\n", static_cast<int>(std::min<std::size_t>(poll.size(), 200)), poll.data());
            check(false, "a plain poll refused after an input");
        }
    }
    return 0;
}
