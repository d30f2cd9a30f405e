#pragma once

#include "http/clientaddress.h"
#include "http/handler.h"

#include <cstddef>
#include <string>
#include <string_view>

struct MHD_Connection;

namespace quillo::server {

// What the daemon reads from a request's header fields, as the library
// holds them.

// The value of a header, empty when not sent.
[[nodiscard]] std::string_view headerValue(MHD_Connection *connection, const char *name);

// The value of a header that holds a comma-separated list, its lines joined
// with ", " as if sent on one (RFC 9110, 5.3): a client or proxy may split
// "If-None-Match: "a", "b"" over two lines. `joined` keeps the text when
// there are several lines; empty when there is none.
[[nodiscard]] std::string_view listHeader(MHD_Connection *connection, const char *name, std::string &joined);

// RFC 9112 asks for exactly one Host line in an HTTP/1.1 request, and
// never two in any other.
[[nodiscard]] bool hostIsWrong(MHD_Connection *connection, std::string_view version);

// The request says that a body follows.
[[nodiscard]] bool announcesBody(MHD_Connection *connection);

// The connection memory that the request's header fields take: their bytes
// and the library's record of each.
[[nodiscard]] std::size_t headerBytes(MHD_Connection *connection);

// The request's client: see clientAddress(). The headers are looked at only
// when the peer is a trusted proxy.
[[nodiscard]] std::string clientAddressOf(MHD_Connection *connection, const TrustedProxies &trusted);

// Fills in what a browser says about where the request comes from.
void readBrowserHeaders(MHD_Connection *connection, const TrustedProxies &trusted, Request &request);

} // namespace quillo::server
