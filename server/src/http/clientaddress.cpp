/*
 * Brings peer addresses and the text of X-Forwarded-For into one 16-byte form, and turns that form
 * into the string a client is counted by. Both readers, parseIpAddress() and ipAddressOf(), store
 * IPv4 as mapped IPv6, which lets TrustedProxies compare plain bytes. clientAddress() joins the
 * steps: it reads the peer, looks at the header only when that peer is trusted, and passes the
 * chosen address through budgetKey().
 */
#include "http/clientaddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace quillo::server {

namespace {

IpAddress mappedV4(const in_addr &v4)
{
    IpAddress address;
    address.bytes[10] = 0xff;
    address.bytes[11] = 0xff;
    std::memcpy(address.bytes.data() + 12, &v4, 4);
    return address;
}

bool isMappedV4(const IpAddress &address)
{
    static constexpr unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::equal(std::begin(prefix), std::end(prefix), address.bytes.begin());
}

std::string_view trimmed(std::string_view text)
{
    constexpr std::string_view space = " \t";
    const auto first = text.find_first_not_of(space);
    // Blank text has to leave here: substr() throws when its start is npos.
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

} // namespace

std::optional<IpAddress> parseIpAddress(std::string_view text)
{
    // Brackets go before the length check, so they do not count towards it; INET6_ADDRSTRLEN
    // includes the closing zero, which is why an equal size is refused too.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    // inet_pton would stop at a zero byte and read what stands before it.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos)
        return std::nullopt;
    const std::string zeroEnded(text);
    in_addr v4{};
    if (inet_pton(AF_INET, zeroEnded.c_str(), &v4) == 1)
        return mappedV4(v4);
    IpAddress address;
    if (inet_pton(AF_INET6, zeroEnded.c_str(), address.bytes.data()) == 1)
        return address;
    return std::nullopt;
}

std::optional<IpAddress> ipAddressOf(const sockaddr *address)
{
    if (!address)
        return std::nullopt;
    if (address->sa_family == AF_INET)
        return mappedV4(reinterpret_cast<const sockaddr_in *>(address)->sin_addr);
    if (address->sa_family == AF_INET6) {
        IpAddress ip;
        std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, 16);
        return ip;
    }
    return std::nullopt;
}

std::string toString(const IpAddress &address)
{
    char text[INET6_ADDRSTRLEN] = "?";
    if (isMappedV4(address))
        inet_ntop(AF_INET, address.bytes.data() + 12, text, sizeof text);
    else
        inet_ntop(AF_INET6, address.bytes.data(), text, sizeof text);
    return text;
}

std::string budgetKey(const IpAddress &address)
{
    if (isMappedV4(address))
        return toString(address);
    // The last eight bytes stay zero from the initializer, so 2001:db8:1:2:3:4:5:6 gives
    // "2001:db8:1:2::/64".
    IpAddress prefix;
    std::copy_n(address.bytes.begin(), 8, prefix.bytes.begin());
    return toString(prefix) + "/64";
}

bool TrustedProxies::add(std::string_view address)
{
    const auto parsed = parseIpAddress(address);
    if (!parsed)
        return false;
    proxies_.push_back(*parsed);
    return true;
}

bool TrustedProxies::trusts(const IpAddress &address) const
{
    return std::find(proxies_.begin(), proxies_.end(), address) != proxies_.end();
}

std::string clientAddress(const sockaddr *peer, std::string_view forwardedFor, const TrustedProxies &trusted)
{
    const auto peerAddress = ipAddressOf(peer);
    if (!peerAddress)
        return "-";
    if (!trusted.trusts(*peerAddress))
        return budgetKey(*peerAddress);
    const auto comma = forwardedFor.rfind(',');
    const auto lastHop =
        parseIpAddress(trimmed(comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1)));
    return budgetKey(lastHop ? *lastHop : *peerAddress);
}

} // namespace quillo::server
