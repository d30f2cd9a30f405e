/*
 * Checks which address a request is charged to. The socket's peer address counts unless it is a
 * trusted proxy, in which case the last hop of the forwarded header does, if it parses as a
 * numeric address. The result is a budget key: an IPv4 address as it is, an IPv6 address cut to
 * its /64. The tests build peer addresses in memory and open no socket.
 */
#include "http/clientaddress.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

using namespace quillo::server;

namespace {

// Builds a peer address as a socket would report it. The text must be a numeric address; a colon
// in it selects IPv6. The storage starts zeroed, so the port and the other unset fields are 0.
sockaddr_storage peer(const char *text)
{
    sockaddr_storage storage{};
    if (std::strchr(text, ':')) {
        auto &in6 = reinterpret_cast<sockaddr_in6 &>(storage);
        in6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &in6.sin6_addr);
    } else {
        auto &in4 = reinterpret_cast<sockaddr_in &>(storage);
        in4.sin_family = AF_INET;
        inet_pton(AF_INET, text, &in4.sin_addr);
    }
    return storage;
}

TEST(ClientAddress, Cases)
{
    TrustedProxies trusted;
    ASSERT_TRUE(trusted.add("127.0.0.1"));
    ASSERT_TRUE(trusted.add("[::1]"));
    struct Row {
        const char *name;
        const char *peer;
        std::string_view forwardedFor;
        std::string_view expected;
    };
    // Two rules meet in these rows: who is believed, and how the result is written. For
    // "[2001:db8:0:7:1::2]" from the trusted ::1, the brackets go, the first four groups stay and
    // the key is 2001:db8:0:7::/64. Where the last hop is unusable, the proxy's own address is the
    // answer, not an earlier hop.
    const Row rows[] = {
        {"a direct client is its peer address", "198.51.100.7", "", "198.51.100.7"},
        {"an untrusted peer's header is ignored", "198.51.100.7", "203.0.113.9", "198.51.100.7"},
        {"a trusted proxy names the client", "127.0.0.1", "203.0.113.9", "203.0.113.9"},
        {"only the last hop counts: the first are the client's claims", "127.0.0.1",
         "10.9.9.9, 203.0.113.9", "203.0.113.9"},
        {"spaces around the last hop", "127.0.0.1", "10.9.9.9 ,\t203.0.113.9 ", "203.0.113.9"},
        {"a trusted proxy without the header counts as itself", "127.0.0.1", "", "127.0.0.1"},
        {"a last hop that is no address counts as the proxy", "127.0.0.1", "203.0.113.9, unknown", "127.0.0.1"},
        {"a name is not looked up", "127.0.0.1", "localhost", "127.0.0.1"},
        {"IPv6 last hop counts by its /64", "::1", "2001:db8::1", "2001:db8::/64"},
        {"IPv6 hop in brackets", "::1", "[2001:db8:0:7:1::2]", "2001:db8:0:7::/64"},
        {"an IPv4 proxy seen on an IPv6 socket is trusted", "::ffff:127.0.0.1", "203.0.113.9", "203.0.113.9"},
        {"an untrusted IPv6 peer counts by its /64", "2001:db8::5", "203.0.113.9", "2001:db8::/64"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const auto address = peer(row.peer);
        EXPECT_EQ(clientAddress(reinterpret_cast<const sockaddr *>(&address), row.forwardedFor, trusted),
                  row.expected);
    }
}

TEST(ClientAddress, BudgetKeyCountsIpv6ByItsSlash64)
{
    struct Row {
        const char *name;
        const char *address;
        std::string_view expected;
    };
    // A /64 is the first four groups, so 2001:db8:1:2 and 2001:db8:1:3 are separate budgets
    // whatever follows them. A mapped IPv4 address must give the plain IPv4 key, or one client
    // would have two budgets.
    const Row rows[] = {
        {"IPv4 counts by address", "203.0.113.9", "203.0.113.9"},
        {"IPv4 neighbours differ", "203.0.113.10", "203.0.113.10"},
        {"IPv4 written as mapped IPv6", "::ffff:203.0.113.9", "203.0.113.9"},
        {"the interface part is dropped", "2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"another address of the same /64", "2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"the next /64 is another budget", "2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"loopback", "::1", "::/64"},
        {"a full prefix", "2001:db8:ffff:ffff:1::", "2001:db8:ffff:ffff::/64"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const auto address = parseIpAddress(row.address);
        ASSERT_TRUE(address);
        EXPECT_EQ(budgetKey(*address), row.expected);
    }
}

TEST(ClientAddress, WithoutTrustedProxiesTheHeaderIsIgnored)
{
    const auto address = peer("127.0.0.1");
    EXPECT_EQ(clientAddress(reinterpret_cast<const sockaddr *>(&address), "203.0.113.9", TrustedProxies{}),
              "127.0.0.1");
}

TEST(ClientAddress, TrustedProxyMustBeANumericAddress)
{
    TrustedProxies trusted;
    for (const char *bad : {"", "localhost", "127.0.0.1:80", "10.0.0.0/8", "1.2.3", "::g"})
        EXPECT_FALSE(trusted.add(bad)) << bad;
    // A refused entry must leave nothing behind in the list.
    EXPECT_TRUE(trusted.empty());
}

// A header value with a zero byte was read as the address before it.
TEST(ClientAddress, TextWithAZeroByteIsNoAddress)
{
    using namespace std::string_view_literals;
    // The sv suffix keeps the zero bytes in the length; a plain literal converted to a string_view
    // would end at the first one and hide the case.
    for (const std::string_view text : {"203.0.113.9\0"sv, "203.0.113.9\0junk"sv, "fe80::\0\0\01"sv, "[::1\0]"sv})
        EXPECT_FALSE(parseIpAddress(text)) << text.size();
    const auto address = peer("127.0.0.1");
    TrustedProxies trusted;
    ASSERT_TRUE(trusted.add("127.0.0.1"));
    EXPECT_EQ(clientAddress(reinterpret_cast<const sockaddr *>(&address), "10.0.0.1, 203.0.113.9\0x"sv, trusted),
              "127.0.0.1");
}

} // namespace
