#pragma once

#include <QByteArray>
#include <QString>

namespace quillo::net {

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

// The room-creation pass: the application setting "NewRoomPass", "vasko"
// when unset. Never log or show it.
[[nodiscard]] QByteArray newRoomPass();

// A private certificate authority (a PEM file) trusted for https besides the
// system's own: the application setting "CAFile", empty when unset.
[[nodiscard]] QString caFile();

} // namespace quillo::net
