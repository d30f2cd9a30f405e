/*
 * Reads a request's header fields through the library, mostly as views into the library's own
 * memory, so the results must not outlive the request. What a repeated header means depends on the
 * question: list headers are joined, Host lines are counted, and for X-Forwarded-For the last line
 * wins. Forwarding headers are used only when the connection's peer is a trusted proxy.
 */
#include "http/requestheaders.h"

#include <microhttpd.h>

#include <cstring>
#include <strings.h>

namespace quillo::server {

namespace {

// The X-Forwarded-For header's value, the last one when there are several:
// the one the nearest proxy wrote.
std::string_view lastForwardedFor(MHD_Connection *connection)
{
    // Each match overwrites the one before, so the last line is left; with no match the view stays
    // empty.
    std::string_view last;
    MHD_get_connection_values(
        connection, MHD_HEADER_KIND,
        [](void *found, MHD_ValueKind, const char *key, const char *value) {
            if (strcasecmp(key, "X-Forwarded-For") == 0)
                *static_cast<std::string_view *>(found) = value;
            return MHD_YES;
        },
        &last);
    return last;
}

const sockaddr *peerOf(MHD_Connection *connection)
{
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    return info ? info->client_addr : nullptr;
}

bool fromTrustedProxy(MHD_Connection *connection, const TrustedProxies &trusted)
{
    // A peer whose address cannot be read counts as not trusted.
    const auto peer = ipAddressOf(peerOf(connection));
    return peer && trusted.trusts(*peer);
}

} // namespace

// A header that was not sent and one sent empty look the same to the caller.
std::string_view headerValue(MHD_Connection *connection, const char *name)
{
    const char *value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return std::string_view(value ? value : "");
}

std::string_view listHeader(MHD_Connection *connection, const char *name, std::string &joined)
{
    struct Found {
        const char *name;
        std::string_view first;
        std::string *joined;
        unsigned lines = 0;
    } found{name, {}, &joined};
    MHD_get_connection_values(
        connection, MHD_HEADER_KIND,
        [](void *context, MHD_ValueKind, const char *key, const char *value) {
            auto &found = *static_cast<Found *>(context);
            if (strcasecmp(key, found.name) != 0)
                return MHD_YES;
            // A single line is returned as a view, without a copy. Lines "gzip" and "br" give
            // "gzip, br": the second line first copies "gzip" into `joined`, then appends. That
            // assign() also drops text from an earlier call, which happens when a resumed request
            // is routed again.
            if (++found.lines == 1) {
                found.first = value;
            } else {
                if (found.lines == 2)
                    found.joined->assign(found.first);
                found.joined->append(", ").append(value);
            }
            return MHD_YES;
        },
        &found);
    return found.lines > 1 ? std::string_view(joined) : found.first;
}

bool hostIsWrong(MHD_Connection *connection, std::string_view version)
{
    unsigned hosts = 0;
    MHD_get_connection_values(
        connection, MHD_HEADER_KIND,
        [](void *count, MHD_ValueKind, const char *key, const char *) {
            if (strcasecmp(key, MHD_HTTP_HEADER_HOST) == 0)
                ++*static_cast<unsigned *>(count);
            return MHD_YES;
        },
        &hosts);
    // Two Host lines are wrong in any version; none is accepted only for HTTP/1.0.
    return hosts > 1 || (hosts == 0 && version != MHD_HTTP_VERSION_1_0);
}

bool announcesBody(MHD_Connection *connection)
{
    const char *length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    // Only the exact text "0" means no body; a length such as "00" counts as one, and so does any
    // Transfer-Encoding.
    return (length && std::string_view(length) != "0") ||
           MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
}

std::size_t headerBytes(MHD_Connection *connection)
{
    std::size_t bytes = 0;
    MHD_get_connection_values(
        connection, MHD_HEADER_KIND,
        [](void *total, MHD_ValueKind, const char *key, const char *value) {
            // A fixed allowance for each field, on top of its text: "Host" with "a.b" counts 4 + 3
            // + 4 + 64 = 75 bytes. Many tiny headers therefore add up too.
            constexpr std::size_t kRecord = 64;
            *static_cast<std::size_t *>(total) += std::strlen(key) + std::strlen(value) + 4 + kRecord;
            return MHD_YES;
        },
        &bytes);
    return bytes;
}

std::string clientAddressOf(MHD_Connection *connection, const TrustedProxies &trusted)
{
    const sockaddr *peer = peerOf(connection);
    const auto peerAddress = ipAddressOf(peer);
    // For other peers an empty forwarded list is passed, so a client cannot choose its own address
    // by sending the header.
    if (!peerAddress || !trusted.trusts(*peerAddress))
        return clientAddress(peer, {}, trusted);
    return clientAddress(peer, lastForwardedFor(connection), trusted);
}

void readBrowserHeaders(MHD_Connection *connection, const TrustedProxies &trusted, Request &request)
{
    request.secFetchSite = headerValue(connection, "Sec-Fetch-Site");
    request.origin = headerValue(connection, MHD_HTTP_HEADER_ORIGIN);
    request.host = headerValue(connection, MHD_HTTP_HEADER_HOST);
    // Anyone can write the header; only a proxy of ours says which host the
    // browser asked for.
    if (fromTrustedProxy(connection, trusted))
        request.forwardedHost = headerValue(connection, "X-Forwarded-Host");
}

} // namespace quillo::server
