// X-Forwarded-For: clientAddress(), which names the client that the login
// throttle, the say buckets and the held budget count, and the address
// parser under it.
// Input: one byte that picks the peer, then the header's value.
#include "http/clientaddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using namespace quillo::server;

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::abort();
    }
}

sockaddr_storage peerOf(const char *address)
{
    sockaddr_storage storage{};
    if (std::strchr(address, ':')) {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        v6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, address, &v6->sin6_addr);
    } else {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&storage);
        v4->sin_family = AF_INET;
        inet_pton(AF_INET, address, &v4->sin_addr);
    }
    return storage;
}

const TrustedProxies &trusted()
{
    static const TrustedProxies proxies = [] {
        TrustedProxies made;
        check(made.add("127.0.0.1") && made.add("::1") && made.add("[2001:db8::7]"), "a proxy address refused");
        return made;
    }();
    return proxies;
}

// An address as a log line and a budget key show it: one text for one
// address, read back as the same address.
void checkCanonical(const std::string &text)
{
    const auto parsed = parseIpAddress(text);
    check(parsed.has_value(), "a client address that does not read back");
    check(toString(*parsed) == text, "a client address in two spellings");
}

// A budget key: an IPv4 address in its one spelling, or an IPv6 /64 whose
// host half is zero, each the key of the address it names.
void checkBudgetKey(const std::string &key)
{
    if (!key.ends_with("/64")) {
        checkCanonical(key);
        check(key.find(':') == std::string::npos, "an IPv6 budget key without its /64");
        return;
    }
    const std::string prefix = key.substr(0, key.size() - 3);
    checkCanonical(prefix);
    const auto parsed = parseIpAddress(prefix);
    for (std::size_t i = 8; i < 16; ++i)
        check(parsed->bytes[i] == 0, "a /64 key with host bits");
    check(budgetKey(*parsed) == key, "a /64 key that is not its own prefix's");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    static const char *const peers[] = {"127.0.0.1", "::1", "2001:db8::7", "127.0.0.2", "2001:db8::8"};
    const char *peerText = peers[data[0] % 5];
    const bool peerTrusted = data[0] % 5 < 3;
    const std::string header(reinterpret_cast<const char *>(data) + 1, size - 1);

    // Any text as an address: what parses prints in one spelling, which
    // parses back to the same bytes, bracketed or not.
    if (const auto address = parseIpAddress(header)) {
        const std::string_view bare = header.starts_with('[') ? std::string_view(header).substr(1, header.size() - 2)
                                                              : std::string_view(header);
        check(bare.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos,
              "an address read from text that is not an address");
        const std::string text = toString(*address);
        check(parseIpAddress(text) == address, "an address that does not survive toString");
        check(parseIpAddress("[" + text + "]") == address, "a bracketed address read otherwise");
        checkCanonical(text);
        // Another host of the same IPv6 /64 shares the budget; another IPv4
        // address, or another /64, does not.
        IpAddress otherHost = *address;
        otherHost.bytes[15] ^= 1;
        IpAddress otherNetwork = *address;
        otherNetwork.bytes[7] ^= 1;
        const bool v4 = !budgetKey(*address).ends_with("/64");
        check((budgetKey(otherHost) == budgetKey(*address)) == !v4, "a neighbour counted wrongly");
        check(budgetKey(otherNetwork) != budgetKey(*address), "another /64 counted as this one");
    }

    const sockaddr_storage peer = peerOf(peerText);
    const std::string client = clientAddress(reinterpret_cast<const sockaddr *>(&peer), header, trusted());
    checkBudgetKey(client);
    const std::string peerAddress = budgetKey(*parseIpAddress(peerText));
    if (!peerTrusted) {
        check(client == peerAddress, "a stranger's X-Forwarded-For believed");
    } else {
        // The last hop, the address the proxy saw, or the proxy itself.
        const auto comma = header.rfind(',');
        std::string lastHop = header.substr(comma == std::string::npos ? 0 : comma + 1);
        lastHop.erase(0, lastHop.find_first_not_of(" \t"));
        lastHop.erase(lastHop.find_last_not_of(" \t") + 1);
        const auto hop = parseIpAddress(lastHop);
        check(client == (hop ? budgetKey(*hop) : peerAddress), "not the last hop a trusted proxy gave");
        // Hops the client wrote before it never count.
        check(clientAddress(reinterpret_cast<const sockaddr *>(&peer), "203.0.113.9, " + header, trusted()) == client,
              "a hop before the last one counted");
    }
    return 0;
}
