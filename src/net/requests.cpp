/*
 * Builds the chat server's request URLs and takes URLs apart again into origin and host. Each
 * builder starts from base(), which settles the scheme, and appends a path and query; text values
 * pass through encodeComponent() except the chat line, which arrives encoded. originOf() and
 * hostOf() share one route, authorityOf() and then splitAuthority(), so both see the same host.
 * The loopback tests look at the text alone and resolve no names. The settings are read afresh at
 * each call.
 */
#include "net/requests.h"

#include "net/urlencode.h"

#include <QSettings>

#include <arpa/inet.h>

namespace quillo::net {
namespace {

bool hasScheme(const QByteArray &server, QByteArrayView scheme)
{
    return server.size() >= scheme.size() && qstrnicmp(server.constData(), scheme.data(), scheme.size()) == 0;
}

QByteArray base(const QByteArray &server)
{
    if (hasScheme(server, "https://") || hasScheme(server, "http://"))
        return server;
    return "http://" + server;
}

// The authority of a URL: after "scheme://", up to the path, query or
// fragment, without any "user@".
QByteArrayView authorityOf(QByteArrayView url)
{
    const qsizetype schemeEnd = url.indexOf("://");
    QByteArrayView rest = schemeEnd < 0 ? url : url.sliced(schemeEnd + 3);
    qsizetype end = 0;
    while (end < rest.size() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#')
        ++end;
    rest = rest.first(end);
    if (const qsizetype at = rest.lastIndexOf('@'); at >= 0)
        rest = rest.sliced(at + 1);
    return rest;
}

// Host and port of an authority; the port is empty when not given.
std::pair<QByteArray, QByteArray> splitAuthority(QByteArrayView authority)
{
    // An IPv6 address has colons of its own, so the port is looked for only after the bracket:
    // "[::1]:8080" gives "::1" and "8080".
    if (authority.startsWith('[')) {
        const qsizetype close = authority.indexOf(']');
        if (close > 0) {
            const QByteArrayView after = authority.sliced(close + 1);
            return {authority.sliced(1, close - 1).toByteArray().toLower(),
                    after.startsWith(':') ? after.sliced(1).toByteArray() : QByteArray()};
        }
    }
    const qsizetype colon = authority.lastIndexOf(':');
    if (colon < 0)
        return {authority.toByteArray().toLower(), {}};
    return {authority.first(colon).toByteArray().toLower(), authority.sliced(colon + 1).toByteArray()};
}

} // namespace

QByteArray originOf(const QByteArray &url)
{
    const QByteArray scheme = hasScheme(url, "https://") ? QByteArray("https") : QByteArray("http");
    auto [host, port] = splitAuthority(authorityOf(url));
    if (port.isEmpty())
        port = scheme == "https" ? "443" : "80";
    // splitAuthority() took the brackets off; without them the port would run into an IPv6
    // address.
    if (host.contains(':'))
        host = '[' + host + ']';
    // Going through a number drops leading zeros, so "host:0443" and "host:443" share one origin.
    // A port that is no number becomes 0.
    return scheme + "://" + host + ':' + QByteArray::number(port.toUInt());
}

QByteArray hostOf(const QByteArray &url)
{
    return splitAuthority(authorityOf(url)).first;
}

bool isLoopbackAddress(const QByteArray &address)
{
    in_addr v4{};
    if (inet_pton(AF_INET, address.constData(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.constData(), &v6) != 1)
        return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6))
        return true;
    // A mapped address keeps its IPv4 part in the last four bytes, so byte 12 is the 127 of
    // ::ffff:127.0.0.1.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool isLoopbackHost(const QByteArray &host)
{
    const QByteArray name = host.toLower();
    // The leading dot matters: "a.localhost" matches, "mylocalhost" does not. An IPv6 address must
    // come without brackets, as hostOf() returns it.
    return name == "localhost" || name.endsWith(".localhost") || isLoopbackAddress(name);
}

QByteArray roomListUrl(const QByteArray &server, int n)
{
    return base(server) + "/rooms.txt?random=" + QByteArray::number(n);
}

QByteArray transcriptUrl(const QByteArray &server, const QByteArray &room, int n)
{
    return base(server) + '/' + encodeComponent(room) + ".txt?random=" + QByteArray::number(n);
}

QByteArray sayUrl(const QByteArray &server, const QByteArray &room, const QByteArray &encodedLine)
{
    return base(server) + "/talk.php?room=" + encodeComponent(room) + "&text=" + encodedLine;
}

QByteArray createRoomUrl(const QByteArray &server, const QByteArray &pass, const QByteArray &name)
{
    return base(server) + "/newroom.php?pass=" + encodeComponent(pass)
        + "&name=" + encodeComponent(name);
}

QByteArray privateRoomListUrl(const QByteArray &server, int n)
{
    return base(server) + "/rooms.txt?private=1&random=" + QByteArray::number(n);
}

QByteArray createPrivateRoomUrl(const QByteArray &server, const QByteArray &pass, const QByteArray &name)
{
    // createRoomUrl() already ends inside a query, so a further parameter can simply be appended.
    return createRoomUrl(server, pass, name) + "&private=1";
}

QByteArray removeLineUrl(const QByteArray &server, const QByteArray &room, const QByteArray &line)
{
    return base(server) + "/remove.php?room=" + encodeComponent(room) + "&line=" + encodeComponent(line);
}

QByteArray muteUrl(const QByteArray &server, const QByteArray &account, int minutes)
{
    return base(server) + "/mute.php?name=" + encodeComponent(account)
        + "&minutes=" + QByteArray::number(minutes);
}

QByteArray membersUrl(const QByteArray &server, const QByteArray &room, const QByteArray &add,
                      const QByteArray &remove)
{
    QByteArray url = base(server) + "/members.php?room=" + encodeComponent(room);
    if (!add.isEmpty())
        url += "&add=" + encodeComponent(add);
    if (!remove.isEmpty())
        url += "&remove=" + encodeComponent(remove);
    return url;
}

QByteArray newRoomPass()
{
    return QSettings().value("NewRoomPass", QByteArrayLiteral("vasko")).toByteArray();
}

QString caFile()
{
    return QSettings().value("CAFile").toString();
}

} // namespace quillo::net
