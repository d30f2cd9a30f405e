#pragma once

#include <QByteArray>
#include <QString>

namespace quillo::net {

// The range of the random number that makes each room-list and transcript
// URL new.
inline constexpr int kCacheBusterRange = 1'000'000;

// The four requests the chat server understands. `server` is the server box
// text exactly as typed (host, host:port, or host/prefix), plain http; the
// same after "https://" or "http://" picks that scheme. `n` is the caller's
// fresh random number that keeps caches from answering.
[[nodiscard]] QByteArray roomListUrl(const QByteArray &server, int n);
[[nodiscard]] QByteArray transcriptUrl(const QByteArray &server, const QByteArray &room, int n);
// `encodedLine` is already in UrlEncode form and is inserted as it is.
[[nodiscard]] QByteArray sayUrl(const QByteArray &server, const QByteArray &room,
                                const QByteArray &encodedLine);
[[nodiscard]] QByteArray createRoomUrl(const QByteArray &server, const QByteArray &pass,
                                       const QByteArray &name);

// The requests of a team's server, which checks the logged-in account's
// role and memberships itself. Every value is encoded as a query component.
// The private rooms among those rooms.txt lists to the account.
[[nodiscard]] QByteArray privateRoomListUrl(const QByteArray &server, int n);
// A room that only its members see.
[[nodiscard]] QByteArray createPrivateRoomUrl(const QByteArray &server, const QByteArray &pass,
                                              const QByteArray &name);
// `line` exactly as the transcript holds it, without its line break.
[[nodiscard]] QByteArray removeLineUrl(const QByteArray &server, const QByteArray &room,
                                       const QByteArray &line);
// 0 minutes lifts a mute.
[[nodiscard]] QByteArray muteUrl(const QByteArray &server, const QByteArray &account, int minutes);
// With `add` or `remove` (one of them, or neither to list the members).
[[nodiscard]] QByteArray membersUrl(const QByteArray &server, const QByteArray &room,
                                    const QByteArray &add = {}, const QByteArray &remove = {});

// "scheme://host:port" of a request URL, lower case, with the scheme's
// default port filled in: what one server's credentials are kept for.
[[nodiscard]] QByteArray originOf(const QByteArray &url);

// The host of a request URL, without brackets or port.
[[nodiscard]] QByteArray hostOf(const QByteArray &url);

// A numeric loopback address (127.0.0.0/8, ::1, ::ffff:127.x.y.z).
[[nodiscard]] bool isLoopbackAddress(const QByteArray &address);

// Whether a URL's host names this machine only: a loopback address, or
// "localhost" and the names under it, which never leave the machine.
[[nodiscard]] bool isLoopbackHost(const QByteArray &host);

// The room-creation pass: the application setting "NewRoomPass", "vasko"
// when unset. Never log or show it.
[[nodiscard]] QByteArray newRoomPass();

// A private certificate authority (a PEM file) trusted for https besides the
// system's own: the application setting "CAFile", empty when unset.
[[nodiscard]] QString caFile();

} // namespace quillo::net
