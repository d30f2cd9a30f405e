#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::server::test {

struct HttpReply {
    int status = 0; // 0: the server closed without a status line
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
};

// Sends `request` as it is on a new connection to 127.0.0.1:port and reads
// until the server closes the connection (or `timeout` passes).
[[nodiscard]] std::string exchange(std::uint16_t port, std::string_view request,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(20),
                                   const std::string &source = {});

[[nodiscard]] HttpReply parseReply(const std::string &raw);

// A GET of `target` (sent as it is) with Connection: close, as the client does.
[[nodiscard]] HttpReply get(std::uint16_t port, std::string_view target, std::string_view extraHeaders = {});
// The same from another loopback address (127.0.0.2 and up), as another client.
[[nodiscard]] HttpReply getFrom(const std::string &source, std::uint16_t port, std::string_view target,
                                std::string_view extraHeaders = {});

// A GET sent on a thread of its own, timed from send to reply; status 0
// when no reply came.
struct Timed {
    HttpReply reply;
    std::chrono::milliseconds took{};
};
[[nodiscard]] std::future<Timed> sendAsync(std::uint16_t port, std::string target, std::string extraHeaders = {},
                                           std::string source = {});

[[nodiscard]] std::string base64(std::string_view bytes);
// An "Authorization: Basic ..." header line (CR LF included) for the account.
[[nodiscard]] std::string login(std::string_view account, std::string_view password);

// Connects to 127.0.0.1:port, from `source` when given (a loopback
// address); returns the socket or throws. A `receiveBuffer` of some bytes
// is set before the connection opens, so that the window it offers stays
// that small.
[[nodiscard]] int connectTo(std::uint16_t port, const std::string &source = {}, int receiveBuffer = 0);

// Every byte of `text` as %XX, as a client may send any character.
[[nodiscard]] std::string percentEncoded(std::string_view text);

// The lines of a transcript, a room list or another text of lines, each
// without its CR LF; a last line without one counts too.
[[nodiscard]] std::vector<std::string> linesOf(std::string_view text);

} // namespace quillo::server::test
