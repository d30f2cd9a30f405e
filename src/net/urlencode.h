#pragma once

#include <QByteArray>

namespace quillo::net {

// Encodes the said line for the "text" value of the say request: "*-.@",
// letters and "_" stay, a space becomes "+", every other byte (digits
// included) becomes "%XX" in upper-case hex. Stops at the first 0 byte.
[[nodiscard]] QByteArray UrlEncode(const QByteArray &source);

// Percent-encodes a URL component (RFC 3986 unreserved bytes stay), so that a
// room name or pass cannot change which resource or parameter a request names.
[[nodiscard]] QByteArray encodeComponent(const QByteArray &value);

} // namespace quillo::net
