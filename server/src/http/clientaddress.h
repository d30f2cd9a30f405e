#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

namespace quillo::server {

// An IPv4 or IPv6 address without a port. IPv4 is kept in its IPv6-mapped
// form (::ffff:a.b.c.d), so that a peer seen on an IPv6 socket compares
// equal to the same address written as IPv4.
struct IpAddress {
    std::array<unsigned char, 16> bytes{};
    friend bool operator==(const IpAddress &, const IpAddress &) = default;
};

// A numeric address ("127.0.0.1", "::1", "[::1]"), or nullopt. Names are not
// looked up: what a proxy writes into X-Forwarded-For is an address.
[[nodiscard]] std::optional<IpAddress> parseIpAddress(std::string_view text);
// The address of an AF_INET or AF_INET6 socket address, or nullopt.
[[nodiscard]] std::optional<IpAddress> ipAddressOf(const sockaddr *address);
// "127.0.0.1" for a mapped IPv4 address, else the IPv6 text.
[[nodiscard]] std::string toString(const IpAddress &address);
// What every per-address budget counts by (failed logins, says without
// logins, open connections, connections still sending headers, waiting
// requests): an IPv4 address as itself, an IPv6 address by its /64
// ("2001:db8:1:2::/64"), since whoever holds one address of a /64 usually
// holds all of its 2^64.
[[nodiscard]] std::string budgetKey(const IpAddress &address);

// The proxies (--trusted-proxy) whose X-Forwarded-For is believed.
class TrustedProxies {
public:
    // False when `address` is not a numeric address.
    [[nodiscard]] bool add(std::string_view address);
    [[nodiscard]] bool trusts(const IpAddress &address) const;
    [[nodiscard]] bool empty() const { return proxies_.empty(); }

private:
    std::vector<IpAddress> proxies_;
};

// Whom a request comes from, as a budgetKey(): the peer's address, or, when
// the peer is a trusted proxy, the last hop of its X-Forwarded-For (the
// address the proxy itself saw; the hops before it are the client's own
// claims). A trusted proxy's request without a usable last hop counts as
// the proxy's. `forwardedFor` is the header's value, the last one when the
// request carries several.
[[nodiscard]] std::string clientAddress(const sockaddr *peer, std::string_view forwardedFor,
                                        const TrustedProxies &trusted);

} // namespace quillo::server
