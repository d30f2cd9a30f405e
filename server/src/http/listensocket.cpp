/*
 * Turns a host name and port into one listening TCP socket and tells which address it really got.
 * The resolver may give several addresses, IPv4 and IPv6 alike; they are tried in its order and
 * the first that binds and listens is returned. When none does, the error left by the last attempt
 * goes into the ListenError.
 */
#include "http/listensocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace quillo::server {

namespace {

// Sets `loopback` on both paths. An IPv6 address goes in brackets, since its own colons would hide
// where the port starts.
std::string numericAddress(const sockaddr_storage &address, bool &loopback)
{
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (address.ss_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(address);
        inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
        port = ntohs(in6.sin6_port);
        loopback = IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr);
        return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    const auto &in4 = reinterpret_cast<const sockaddr_in &>(address);
    inet_ntop(AF_INET, &in4.sin_addr, host, sizeof host);
    port = ntohs(in4.sin_port);
    loopback = (ntohl(in4.sin_addr.s_addr) >> 24) == 127;
    return std::string(host) + ":" + std::to_string(port);
}

} // namespace

ListenSocket openListenSocket(const std::string &host, std::uint16_t port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    const std::string shown = host + ":" + service;
    if (const int error = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); error != 0)
        throw ListenError("cannot listen on " + shown + ": " + gai_strerror(error));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);

    int lastError = 0;
    for (const addrinfo *a = found; a; a = a->ai_next) {
        UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
        if (fd.get() < 0) {
            lastError = errno;
            continue;
        }
        // Lets a restarted server take its port back at once from the
        // connections of its previous run; never lets two servers share it.
        const int on = 1;
        setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
            // Kept before `fd` is destroyed at the `continue`, as cleaning up may change errno.
            lastError = errno;
            continue;
        }
        // With port 0 the kernel picks the port at bind time, so the address shown is read back
        // from the socket, not taken from the arguments.
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        getsockname(fd.get(), reinterpret_cast<sockaddr *>(&bound), &length);
        ListenSocket socket;
        socket.fd = std::move(fd);
        socket.address = numericAddress(bound, socket.loopback);
        return socket;
    }
    std::string reason = std::strerror(lastError);
    if (lastError == EADDRINUSE)
        reason += " (is another server running there?)";
    throw ListenError("cannot listen on " + shown + ": " + reason);
}

} // namespace quillo::server
