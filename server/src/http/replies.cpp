#include "http/replies.h"

#include "http/connectionstate.h"

#include <gnutls/gnutls.h>
#include <microhttpd.h>

#include <sys/socket.h>

#include <memory>
#include <string>
#include <utility>

namespace quillo::server {

namespace {

void releaseOwner(void *owner)
{
    delete static_cast<std::shared_ptr<const void> *>(owner);
}

void addHeader(MHD_Response *response, const char *name, std::string_view value)
{
    MHD_add_response_header(response, name, std::string(value).c_str());
}

// The page runs its own scripts and styles only, talks to its own server
// only, and is never shown inside another site's frame. Served over TLS, it
// tells the browser to come back over TLS only, so that no later visit
// starts in clear where a network could take it over.
void addPageHeaders(MHD_Response *response, bool overTls)
{
    if (overTls)
        MHD_add_response_header(response, "Strict-Transport-Security", "max-age=31536000");
    MHD_add_response_header(response, "Content-Security-Policy",
                            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                            "connect-src 'self'; base-uri 'none'; form-action 'none'; "
                            "frame-ancestors 'none'");
    MHD_add_response_header(response, "X-Frame-Options", "DENY");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
}

} // namespace

bool queueReply(MHD_Connection *connection, Response reply, const ReplyContext &context)
{
    auto *owner = new std::shared_ptr<const void>(std::move(reply.owner));
    MHD_Response *response = MHD_create_response_from_buffer_with_free_callback_cls(
        reply.body.size(), const_cast<char *>(reply.body.data()), &releaseOwner, owner);
    if (!response) {
        delete owner;
        return false;
    }
    // A 304 carries no body, so it needs no type: unchanged polls stay
    // small. Any other reply says its type, and a browser may not guess
    // another: a transcript or an error text is never run as a script or
    // shown as a page.
    if (reply.status != 304) {
        if (reply.contentType.empty())
            MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
        else
            addHeader(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.contentType);
        MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    }
    if (reply.page)
        addPageHeaders(response, context.overTls);
    if (!reply.etag.empty())
        addHeader(response, MHD_HTTP_HEADER_ETAG, reply.etag);
    if (!reply.contentEncoding.empty())
        addHeader(response, MHD_HTTP_HEADER_CONTENT_ENCODING, reply.contentEncoding);
    if (reply.varyOnEncoding)
        MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING);
    if (!reply.allow.empty())
        addHeader(response, MHD_HTTP_HEADER_ALLOW, reply.allow);
    // The web page asks for credentials itself: a challenge would make the
    // browser open its own login box first.
    if (reply.askForLogin && !context.fromPage)
        MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE,
                                "Basic realm=\"Quillo\", charset=\"UTF-8\"");
    if (reply.retryAfter > 0)
        addHeader(response, MHD_HTTP_HEADER_RETRY_AFTER, std::to_string(reply.retryAfter));
    if (reply.transcript && context.maxHoldSeconds > 0)
        addHeader(response, kHoldHeader, std::to_string(context.maxHoldSeconds));
    if (context.heldFor > 0)
        addHeader(response, "Preference-Applied", "wait=" + std::to_string(context.heldFor));
    // The asker's role as it stands, so that a client offers what it may do.
    if (!context.role.empty())
        addHeader(response, "Quillo-Role", context.role);
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    MHD_destroy_response(response);
    return queued == MHD_YES;
}

bool sendRawReply(MHD_Connection *connection, ConnectionState &state, int status, std::string_view reason,
                  const Response &reply)
{
    std::string raw = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
                      "Connection: close\r\nContent-Length: " +
                      std::to_string(reply.body.size()) + "\r\n\r\n";
    raw += reply.body;
    // The connection has sent nothing yet: its send buffer takes a reply this small.
    if (state.credentials) {
        const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
        auto session = info ? static_cast<gnutls_session_t>(info->tls_session) : nullptr;
        if (!session || gnutls_record_send(session, raw.data(), raw.size()) != static_cast<ssize_t>(raw.size()))
            return false;
        static_cast<void>(gnutls_bye(session, GNUTLS_SHUT_WR));
    } else if (::send(state.fd, raw.data(), raw.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
               static_cast<ssize_t>(raw.size())) {
        return false;
    }
    ::shutdown(state.fd, SHUT_WR);
    state.refusedEarly = true;
    return true;
}

Response stoppingReply()
{
    static const auto body = std::make_shared<const std::string>("The server is stopping.");
    Response response;
    response.status = 503;
    response.body = *body;
    response.owner = body;
    return response;
}

Response loginReply(const Authenticator::Outcome &outcome)
{
    switch (outcome.verdict) {
    case Authenticator::Verdict::Throttled:
        return tooManyLogins(static_cast<unsigned>(outcome.retryAfter.count()));
    case Authenticator::Verdict::Busy:
        return loginsBusy();
    default:
        return loginRequired();
    }
}

} // namespace quillo::server
