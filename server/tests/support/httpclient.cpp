/*
 * A small blocking HTTP client over plain IPv4 sockets, with the text helpers tests need to build
 * requests and take replies apart. get() and sendAsync() go through getFrom(), which writes the
 * request text, hands it to exchange() and parses what comes back. exchange() opens a new socket
 * with connectTo() for each call and closes it before returning, so calls share no state and may
 * run on several threads. Socket setup failures throw, while a missing or malformed status line
 * shows up as status 0.
 */
#include "httpclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace quillo::server::test {

int connectTo(std::uint16_t port, const std::string &source, int receiveBuffer)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    // Zero leaves the system's default size. From here on each failure closes `fd` before
    // throwing, as no object owns it.
    if (receiveBuffer > 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot set the receive buffer");
    }
    if (!source.empty()) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        // The port in `from` stays 0, so the kernel picks a free one. inet_pton returns 1 only for
        // a valid dotted IPv4 address.
        if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
            ::close(fd);
            throw std::runtime_error("cannot bind to " + source);
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot connect to the server");
    }
    return fd;
}

namespace {

// True once `raw` holds a whole reply with a Content-Length, so that a
// kept-alive connection need not be waited out.
bool replyComplete(const std::string &raw)
{
    const auto headerEnd = raw.find("\r\n\r\n");
    if (headerEnd == std::string::npos)
        return false;
    const auto reply = parseReply(raw);
    const auto length = reply.headers.find("content-length");
    // Without a Content-Length the reply never counts as complete, and exchange() reads on until
    // the server closes or time runs out.
    return length != reply.headers.end() && reply.body.size() >= std::stoul(length->second);
}

} // namespace

std::string exchange(std::uint16_t port, std::string_view request, std::chrono::milliseconds timeout,
                     const std::string &source)
{
    const int fd = connectTo(port, source);
    std::size_t sent = 0;
    while (sent < request.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error return instead of a SIGPIPE that would end the test
        // program.
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break; // the server may refuse a request before it is all sent
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Waits at most 50 ms at a time so that the deadline is checked even when the server stays
        // silent. When it passes, whatever has arrived is returned.
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 50) <= 0)
            continue;
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        reply.append(chunk, static_cast<std::size_t>(n));
        if (replyComplete(reply))
            break;
    }
    ::close(fd);
    return reply;
}

HttpReply parseReply(const std::string &raw)
{
    HttpReply reply;
    const auto headerEnd = raw.find("\r\n\r\n");
    // Anything that is not a whole HTTP/1.x header block gives the default reply, with status 0.
    if (!raw.starts_with("HTTP/1.") || headerEnd == std::string::npos)
        return reply;
    // In "HTTP/1.1 200 OK" the version and the space take 9 characters, so the code is at 9 to 11.
    reply.status = std::stoi(raw.substr(9, 3));
    // With no header lines the first CR LF is the one at headerEnd, so lineStart lands beyond it
    // and the loop is skipped.
    std::size_t lineStart = raw.find("\r\n") + 2;
    while (lineStart < headerEnd) {
        const auto lineEnd = raw.find("\r\n", lineStart);
        const std::string line = raw.substr(lineStart, lineEnd - lineStart);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            // The lambda takes unsigned char because tolower is undefined for negative values
            // other than EOF.
            std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
            const auto valueStart = line.find_first_not_of(' ', colon + 1);
            // A header that comes twice keeps its last value.
            reply.headers[name] = valueStart == std::string::npos ? "" : line.substr(valueStart);
        }
        lineStart = lineEnd + 2;
    }
    reply.body = raw.substr(headerEnd + 4);
    return reply;
}

HttpReply getFrom(const std::string &source, std::uint16_t port, std::string_view target,
                  std::string_view extraHeaders)
{
    std::string request = "GET ";
    request.append(target);
    request.append(" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n");
    // Each extra header must bring its own CR LF, as login() does, because the blank line that
    // ends the request follows directly.
    request.append(extraHeaders);
    request.append("\r\n");
    return parseReply(exchange(port, request, std::chrono::seconds(20), source));
}

HttpReply get(std::uint16_t port, std::string_view target, std::string_view extraHeaders)
{
    return getFrom({}, port, target, extraHeaders);
}

std::future<Timed> sendAsync(std::uint16_t port, std::string target, std::string extraHeaders, std::string source)
{
    // The strings are moved into the lambda because the caller's may be gone while the thread
    // runs. The future's destructor waits for the thread, so a discarded result still blocks.
    return std::async(std::launch::async, [port, target = std::move(target), extraHeaders = std::move(extraHeaders),
                                           source = std::move(source)] {
        const auto start = std::chrono::steady_clock::now();
        Timed timed;
        try {
            timed.reply = getFrom(source, port, target, extraHeaders);
        } catch (const std::runtime_error &) {
            // status 0: no reply
        }
        timed.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        return timed;
    });
}

std::string base64(std::string_view bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Writing i + 2 < size avoids the unsigned wrap that size - 2 would have on short input. Three
    // bytes make 24 bits, cut into four 6-bit indexes: "Man" gives 19, 22, 5, 46, which is "TWFu".
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6)
            out += alphabet[(v >> shift) & 63];
    }
    // One byte left over fills two characters, the second padded with zero bits: "M" becomes
    // "TQ==".
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        // Two bytes left over fill three characters: "Ma" becomes "TWE=".
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string login(std::string_view account, std::string_view password)
{
    return "Authorization: Basic " + base64(std::string(account) + ":" + std::string(password)) + "\r\n";
}

std::string percentEncoded(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // A plain char may be negative, which would make the shifted value a bad index into `hex`.
        // Byte 0xC3 becomes "%C3".
        const auto byte = static_cast<unsigned char>(c);
        out += '%';
        out += hex[byte >> 4];
        out += hex[byte & 15];
    }
    return out;
}

std::vector<std::string> linesOf(std::string_view text)
{
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const auto end = text.find("\r\n", start);
        // With no further CR LF, `end` is npos and substr cuts the oversized length at the end of
        // the text. So "a\r\nb" and "a\r\nb\r\n" both give two lines, and an empty text gives
        // none.
        lines.emplace_back(text.substr(start, end - start));
        start = end == std::string_view::npos ? text.size() : end + 2;
    }
    return lines;
}

} // namespace quillo::server::test
