#include "http/httpdaemon.h"

#include "http/urlcodec.h"
#include "http/webpage.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace quillo::server {

struct ConnectionState {
    int fd = -1;
    std::string peer; // the peer's budgetKey(), counted in perAddress_ when not empty
    // Since when the connection waits for a request's headers, or, when
    // `idle`, for its next request; it is in the daemon's incoming list (or
    // idle list), at `place`, while `listed`.
    std::chrono::steady_clock::time_point waitingSince;
    bool listed = false;
    bool idle = false;
    bool armed = false; // idle, and its socket in the watch's epoll set
    std::list<ConnectionState *>::iterator place;
    // While idle: the bytes the socket had received when the previous reply
    // ended; more means the next request has begun.
    std::uint64_t receivedWhenIdle = 0;
    // The library's silence timeout is off while the connection is idle
    // (the idle list bounds it); touched on the connection's thread only.
    bool timeoutLifted = false;
    // The peer's budgetKey(), trusted or not, and the place among that
    // key's connections waiting for headers.
    std::string source;
    std::list<ConnectionState *>::iterator placeOfSource;
    // TLS only: the certificate and key of this connection's handshake.
    // GnuTLS keeps only pointers to what the handshake was given, so the
    // pair stays alive here until the connection closes, however many
    // reloads happen meanwhile.
    const TlsCredentials *credentials = nullptr;
    std::shared_ptr<const TlsKeyPair> pair;
    // TLS only: the server has answered the client's hello.
    bool helloAnswered = false;
    // Answered 414 from its request line, written straight to the socket.
    bool refusedEarly = false;
    // In the daemon's list of connections being sent a reply, at `replyPlace`.
    bool replying = false;
    std::list<ConnectionState *>::iterator replyPlace;
};

namespace {

// One request, from its request line to the end of its reply: what its log
// line needs, and the reply that a say gets while its connection waits.
struct RequestRecord {
    std::string target;
    std::string method;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    int status = 0;
    std::size_t bytes = 0;
    bool headersSeen = false;
    bool wrote = false;
    // The seconds this request was let wait for its room to change; 0: not held.
    unsigned heldFor = 0;
    std::optional<Response> reply;
    bool loginChecked = false;
    std::string account;       // the logged-in account, once checked
    std::string clientAddress; // empty until needed
    bool fromPage = false;     // X-Requested-With: quillo-web
    bool closing = false;      // Connection: close; the connection ends with the reply
    // List headers sent over several lines, joined (see listHeader()).
    std::string acceptEncodingLines;
    std::string ifNoneMatchLines;
    std::string preferLines;
};

constexpr std::size_t kLoggedTargetMax = 300;

// Bytes the socket has received since it opened: the library reads them as
// they come, so this, not what waits unread, shows that a peer has sent.
std::uint64_t receivedBytes(int fd)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return 0;
    return info.tcpi_bytes_received;
}

std::string numericAddress(const sockaddr_storage &address, bool &loopback)
{
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (address.ss_family == AF_INET6) {
        const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(address);
        inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
        port = ntohs(in6.sin6_port);
        loopback = IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr);
        return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    const auto &in4 = reinterpret_cast<const sockaddr_in &>(address);
    inet_ntop(AF_INET, &in4.sin_addr, host, sizeof host);
    port = ntohs(in4.sin_port);
    loopback = (ntohl(in4.sin_addr.s_addr) >> 24) == 127;
    return std::string(host) + ":" + std::to_string(port);
}

// Request targets come from the network: show control and high bytes as
// \xNN so that a log line stays one line of plain text.
void appendPrintable(std::string &out, std::string_view bytes)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char c : bytes.substr(0, kLoggedTargetMax)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte > 0x7e || c == '\\') {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 15];
        } else {
            out += c;
        }
    }
    if (bytes.size() > kLoggedTargetMax)
        out += "...";
}

void logFromLibrary(void *log, const char *format, va_list args)
{
    char message[512];
    std::vsnprintf(message, sizeof message, format, args);
    (*static_cast<const LogFn *>(log))(std::string("quillo-server: http: ") + message);
}

Response text503()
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

void releaseOwner(void *owner)
{
    delete static_cast<std::shared_ptr<const void> *>(owner);
}

ConnectionState *stateOfSession(gnutls_session_t session)
{
    auto *connection = static_cast<MHD_Connection *>(gnutls_session_get_ptr(session));
    const MHD_ConnectionInfo *info =
        connection ? MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT) : nullptr;
    return info ? static_cast<ConnectionState *>(info->socket_context) : nullptr;
}

// Notes when the server has sent its hello (or asked for another).
int handshakeStep(gnutls_session_t session, unsigned int type, unsigned, unsigned int incoming,
                  const gnutls_datum_t *)
{
    if (!incoming && type == GNUTLS_HANDSHAKE_SERVER_HELLO) {
        if (ConnectionState *state = stateOfSession(session))
            state->helloAnswered = true;
    }
    return 0;
}

// A fatal handshake_failure alert, as a plain record: before the server's
// hello no keys are agreed, so every client reads it as it stands. The
// library closes a connection whose handshake failed without an alert and
// has freed the TLS session by the time it reports the close, so the
// record is written to the socket directly. Whatever the cause (no common
// protocol, cipher or group; not TLS at all), the client then says why
// instead of reporting a connection closed in mid-handshake.
void refuseHandshake(int fd)
{
    static constexpr unsigned char kAlert[] = {21, 3, 3, 0, 2, 2, 40};
    static_cast<void>(::send(fd, kAlert, sizeof kAlert, MSG_NOSIGNAL | MSG_DONTWAIT));
}

// GnuTLS asks for the certificate during each handshake. The library sets
// every TLS session's pointer to its connection.
int certificateForHandshake(gnutls_session_t session, const gnutls_datum_t *, int, const gnutls_pk_algorithm_t *,
                            int, gnutls_pcert_st **chain, unsigned int *chainLength, gnutls_privkey_t *key)
{
    auto *connection = static_cast<MHD_Connection *>(gnutls_session_get_ptr(session));
    const MHD_ConnectionInfo *info =
        connection ? MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT) : nullptr;
    auto *state = info ? static_cast<ConnectionState *>(info->socket_context) : nullptr;
    if (!state || !state->credentials)
        return -1;
    state->pair = state->credentials->current();
    *chain = state->pair->chain();
    *chainLength = state->pair->chainLength();
    *key = state->pair->key();
    return 0;
}

// The X-Forwarded-For header's value, the last one when there are several:
// the one the nearest proxy wrote.
std::string_view lastForwardedFor(MHD_Connection *connection)
{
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

// The value of a header that holds a comma-separated list, its lines joined
// with ", " as if sent on one (RFC 9110, 5.3): a client or proxy may split
// "If-None-Match: "a", "b"" over two lines. `joined` keeps the text when
// there are several lines; empty when there is none.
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

// RFC 9112 asks for exactly one Host line in an HTTP/1.1 request, and
// never two in any other.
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
    return hosts > 1 || (hosts == 0 && version != MHD_HTTP_VERSION_1_0);
}

bool fromTrustedProxy(MHD_Connection *connection, const TrustedProxies &trusted)
{
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    const auto peer = ipAddressOf(info ? info->client_addr : nullptr);
    return peer && trusted.trusts(*peer);
}

// The request's client: see clientAddress(). The headers are looked at only
// when the peer is a trusted proxy.
std::string clientAddressOf(MHD_Connection *connection, const TrustedProxies &trusted)
{
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    const sockaddr *peer = info ? info->client_addr : nullptr;
    const auto peerAddress = ipAddressOf(peer);
    if (!peerAddress || !trusted.trusts(*peerAddress))
        return clientAddress(peer, {}, trusted);
    return clientAddress(peer, lastForwardedFor(connection), trusted);
}

} // namespace

ListenSocket openListenSocket(const std::string &host, std::uint16_t port)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    const std::string shown = host + ":" + service;
    if (const int error = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); error != 0)
        throw ListenError("cannot listen on " + shown + ": " + gai_strerror(error));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);

    int lastError = 0;
    for (const addrinfo *a = found; a; a = a->ai_next) {
        UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
        if (fd.get() < 0) {
            lastError = errno;
            continue;
        }
        // Lets a restarted server take its port back at once from the
        // connections of its previous run; never lets two servers share it.
        const int on = 1;
        setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
            lastError = errno;
            continue;
        }
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        getsockname(fd.get(), reinterpret_cast<sockaddr *>(&bound), &length);
        ListenSocket socket;
        socket.fd = std::move(fd);
        socket.address = numericAddress(bound, socket.loopback);
        return socket;
    }
    std::string reason = std::strerror(lastError);
    if (lastError == EADDRINUSE)
        reason += " (is another server running there?)";
    throw ListenError("cannot listen on " + shown + ": " + reason);
}

struct HttpDaemon::Callbacks {
    static void onConnection(void *cls, MHD_Connection *connection, void **socketContext,
                             MHD_ConnectionNotificationCode code)
    {
        auto *self = static_cast<HttpDaemon *>(cls);
        if (code != MHD_CONNECTION_NOTIFY_STARTED) {
            auto *state = static_cast<ConnectionState *>(*socketContext);
            // A TLS connection that closes before the server answered the
            // client's hello failed its handshake (or its peer gave up,
            // which an alert does not harm).
            if (state && state->credentials && !state->helloAnswered)
                refuseHandshake(state->fd);
            if (state) {
                // Bytes left unread would make the close a reset, which a
                // peer still sending takes as the loss of its reply.
                int unread = 0;
                if (state->refusedEarly || (::ioctl(state->fd, FIONREAD, &unread) == 0 && unread > 0))
                    self->lingerer_.add(UniqueFd(::fcntl(state->fd, F_DUPFD_CLOEXEC, 0)));
                self->closed(*state);
            }
            delete state;
            *socketContext = nullptr;
            return;
        }
        auto *state = new ConnectionState;
        *socketContext = state;
        if (const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD))
            state->fd = info->connect_fd;
        const MHD_ConnectionInfo *peer = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        if (const auto address = peer ? ipAddressOf(peer->client_addr) : std::nullopt) {
            state->source = budgetKey(*address);
            if (!self->settings_.trustedProxies.trusts(*address))
                state->peer = state->source;
        }
        if (!self->admit(*state)) {
            // Closed at once, as a refused connection is: the library sees
            // the end of the stream.
            ::shutdown(state->fd, SHUT_RDWR);
            return;
        }
        if (self->settings_.tls) {
            state->credentials = self->settings_.tls;
            // The library makes the session before this call and shakes hands
            // after it, and offers no option for tickets itself.
            const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
            if (info && info->tls_session) {
                const auto session = static_cast<gnutls_session_t>(info->tls_session);
                gnutls_session_ticket_enable_server(session, state->credentials->ticketKey());
                gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_SERVER_HELLO, GNUTLS_HOOK_POST,
                                                   &handshakeStep);
            }
        }
        self->awaitRequest(*state, false);
    }

    static ConnectionState *stateOf(MHD_Connection *connection)
    {
        const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? static_cast<ConnectionState *>(info->socket_context) : nullptr;
    }

    static void *onRequestLine(void *cls, const char *uri, MHD_Connection *connection)
    {
        auto *self = static_cast<HttpDaemon *>(cls);
        self->inFlight_.fetch_add(1);
        if (ConnectionState *state = stateOf(connection); state && state->timeoutLifted) {
            // A request on a kept connection: silence bounds it again, and
            // its headers have their deadline, should the watch have missed
            // its first byte.
            state->timeoutLifted = false;
            MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, self->settings_.idleTimeoutSeconds);
            std::lock_guard lock(self->incomingMutex_);
            if (state->idle)
                self->requestBegan(*state);
        }
        auto *record = new RequestRecord;
        record->target = uri ? uri : "";
        if (record->target.size() > kMaxRequestTarget)
            refuseEarly(connection, *record);
        return record;
    }

    // A request line longer than any served is answered 414 as soon as it is
    // in, without waiting for its headers: near the end of its memory the
    // library could neither take them nor build a reply, and the peer heard
    // nothing.
    static void refuseEarly(MHD_Connection *connection, RequestRecord &record)
    {
        answerRaw(connection, record, 414, "URI Too Long", targetTooLong(record.target));
    }

    // Writes the reply straight to the socket (over TLS, as a record of the
    // connection's session), before the library writes anything to it, and
    // shuts the sending side; the connection then ends without another reply.
    static void answerRaw(MHD_Connection *connection, RequestRecord &record, int status, std::string_view reason,
                          const Response &reply)
    {
        ConnectionState *state = stateOf(connection);
        if (!state)
            return;
        std::string raw = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                          "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
                          "Connection: close\r\nContent-Length: " +
                          std::to_string(reply.body.size()) + "\r\n\r\n";
        raw += reply.body;
        // The connection has sent nothing yet: its send buffer takes a reply this small.
        if (state->credentials) {
            const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
            auto session = info ? static_cast<gnutls_session_t>(info->tls_session) : nullptr;
            if (!session || gnutls_record_send(session, raw.data(), raw.size()) != static_cast<ssize_t>(raw.size()))
                return;
            static_cast<void>(gnutls_bye(session, GNUTLS_SHUT_WR));
        } else if (::send(state->fd, raw.data(), raw.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
                   static_cast<ssize_t>(raw.size())) {
            return;
        }
        ::shutdown(state->fd, SHUT_WR);
        state->refusedEarly = true;
        record.status = status;
        record.bytes = reply.body.size();
    }

    // The connection memory that the request's header fields take: their
    // bytes and the library's record of each.
    static std::size_t headerBytes(MHD_Connection *connection)
    {
        std::size_t bytes = 0;
        MHD_get_connection_values(
            connection, MHD_HEADER_KIND,
            [](void *total, MHD_ValueKind, const char *key, const char *value) {
                constexpr std::size_t kRecord = 64;
                *static_cast<std::size_t *>(total) += std::strlen(key) + std::strlen(value) + 4 + kRecord;
                return MHD_YES;
            },
            &bytes);
        return bytes;
    }

    static MHD_Result onRequest(void *cls, MHD_Connection *connection, const char *, const char *method,
                                const char *version, const char *, size_t *uploadSize, void **context)
    {
        auto *self = static_cast<HttpDaemon *>(cls);
        auto *record = static_cast<RequestRecord *>(*context);
        if (!record)
            return MHD_NO;
        if (!record->headersSeen && record->status == 0 &&
            record->target.size() + headerBytes(connection) > kMaxRequestHead) {
            // So large that the library might find no memory left for any
            // reply: answered here, as a request line too long is.
            answerRaw(connection, *record, 431, "Request Header Fields Too Large", headersTooLarge());
        }
        if (!record->headersSeen && record->status != 0) {
            // Answered already, from the socket: the connection ends.
            if (ConnectionState *state = stateOf(connection))
                self->requestArrived(*state);
            return MHD_NO;
        }
        if (!record->headersSeen) {
            record->headersSeen = true;
            if (ConnectionState *state = stateOf(connection))
                self->requestArrived(*state);
            record->method = method ? method : "";
            const char *connectionHeader =
                MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONNECTION);
            record->closing = connectionHeader && strcasestr(connectionHeader, "close");
            if (hostIsWrong(connection, version ? version : ""))
                record->reply = hostMissingOrDoubled();
            // A reply queued in this first call (headers only) makes the
            // library close the connection afterwards: right for a request
            // whose body nobody wants, wrong for a plain GET, which is
            // answered in the call that ends the request and keeps the
            // connection alive.
            const bool readOnly = record->method == "GET" || record->method == "HEAD";
            if (readOnly && !announcesBody(connection))
                return MHD_YES;
            return answer(self, connection, *record);
        }
        *uploadSize = 0;
        return answer(self, connection, *record);
    }

    static void addBrowserHeaders(HttpDaemon *self, MHD_Connection *connection, Request &request)
    {
        const auto header = [connection](const char *name) {
            const char *value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
            return std::string_view(value ? value : "");
        };
        request.secFetchSite = header("Sec-Fetch-Site");
        request.origin = header(MHD_HTTP_HEADER_ORIGIN);
        request.host = header(MHD_HTTP_HEADER_HOST);
        // Anyone can write the header; only a proxy of ours says which host
        // the browser asked for.
        if (fromTrustedProxy(connection, self->settings_.trustedProxies))
            request.forwardedHost = header("X-Forwarded-Host");
    }

    // The page runs its own scripts and styles only, talks to its own
    // server only, and is never shown inside another site's frame. Served
    // over TLS, it tells the browser to come back over TLS only, so that
    // no later visit starts in clear where a network could take it over.
    static void addPageHeaders(MHD_Response *response, bool overTls)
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

    static bool announcesBody(MHD_Connection *connection)
    {
        const char *length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                         MHD_HTTP_HEADER_CONTENT_LENGTH);
        return (length && std::string_view(length) != "0") ||
               MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
    }

    static MHD_Result answer(HttpDaemon *self, MHD_Connection *connection, RequestRecord &record)
    {
        if (record.status != 0)
            return MHD_YES; // answered already; the rest of a body is dropped
        // The page's own files hold nothing of the chat: they come without a
        // login, so that the page can show its login form.
        const bool pageFile = self->service_.page && self->service_.page->servesTarget(record.target);
        if (!record.reply && self->settings_.logins && !record.loginChecked && !pageFile) {
            if (!checkLogin(self, connection, record))
                return MHD_YES; // waits for the password check
        }
        if (!record.reply) {
            Request request;
            request.method = record.method;
            request.target = record.target;
            request.acceptEncoding =
                listHeader(connection, MHD_HTTP_HEADER_ACCEPT_ENCODING, record.acceptEncodingLines);
            request.ifNoneMatch = listHeader(connection, MHD_HTTP_HEADER_IF_NONE_MATCH, record.ifNoneMatchLines);
            request.account = record.account;
            addBrowserHeaders(self, connection, request);
            // A request let wait once is answered when routed again.
            if (record.heldFor == 0 && self->settings_.maxHoldSeconds > 0) {
                const std::string_view prefer = listHeader(connection, "Prefer", record.preferLines);
                if (const auto wait = preferredWait(prefer))
                    request.wait = std::min(*wait, self->settings_.maxHoldSeconds);
            }
            Routed routed = route(request, self->store_.store(), self->service_);
            if (routed.hold && hold(self, connection, record, request, routed))
                return MHD_YES;
            if (routed.write && std::holds_alternative<LineToStore>(*routed.write) && !takeSayToken(self, connection, record)) {
                record.reply = tooManyLines();
                return answer(self, connection, record);
            }
            if (routed.write)
                return queueWrite(self, connection, record, std::move(*routed.write));
            if (routed.load)
                return queueLoad(self, connection, record, request, std::move(*routed.load));
            record.reply = std::move(routed.reply);
        }
        Response reply = std::move(*record.reply);
        record.reply.reset();

        auto *owner = new std::shared_ptr<const void>(std::move(reply.owner));
        MHD_Response *response = MHD_create_response_from_buffer_with_free_callback_cls(
            reply.body.size(), const_cast<char *>(reply.body.data()), &releaseOwner, owner);
        if (!response) {
            delete owner;
            return MHD_NO;
        }
        // A 304 carries no body, so it needs no type: unchanged polls stay
        // small. Any other reply says its type, and a browser may not guess
        // another: a transcript or an error text is never run as a script
        // or shown as a page.
        if (reply.status != 304) {
            const std::string type =
                reply.contentType.empty() ? "text/plain; charset=utf-8" : std::string(reply.contentType);
            MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type.c_str());
            MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
        }
        if (reply.page)
            addPageHeaders(response, self->settings_.tls != nullptr);
        if (!reply.etag.empty())
            MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, std::string(reply.etag).c_str());
        if (!reply.contentEncoding.empty())
            MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_ENCODING, std::string(reply.contentEncoding).c_str());
        if (reply.varyOnEncoding)
            MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, MHD_HTTP_HEADER_ACCEPT_ENCODING);
        if (!reply.allow.empty())
            MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, std::string(reply.allow).c_str());
        // The web page asks for credentials itself: a challenge would make
        // the browser open its own login box first.
        if (reply.askForLogin && !record.fromPage)
            MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE,
                                    "Basic realm=\"Quillo\", charset=\"UTF-8\"");
        if (reply.retryAfter > 0)
            MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, std::to_string(reply.retryAfter).c_str());
        if (reply.transcript && self->settings_.maxHoldSeconds > 0)
            MHD_add_response_header(response, kHoldHeader, std::to_string(self->settings_.maxHoldSeconds).c_str());
        if (record.heldFor > 0)
            MHD_add_response_header(response, "Preference-Applied", ("wait=" + std::to_string(record.heldFor)).c_str());
        record.status = reply.status;
        record.bytes = reply.status == 304 ? 0 : reply.body.size();
        const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
        MHD_destroy_response(response);
        if (queued == MHD_YES) {
            if (ConnectionState *state = stateOf(connection))
                self->replyQueued(*state);
        }
        return queued;
    }

    // True when the request may go on (its account known, or its reply set);
    // false when its connection waits, suspended, for the password check.
    static bool checkLogin(HttpDaemon *self, MHD_Connection *connection, RequestRecord &record)
    {
        const char *requestedWith = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "X-Requested-With");
        record.fromPage = requestedWith && std::string_view(requestedWith) == "quillo-web";
        const char *authorization =
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
        Authenticator &logins = *self->settings_.logins;
        auto quick = logins.remembered(authorization ? authorization : "", clientOf(self, connection, record));
        if (!quick) {
            quick = logins.quickCheck(authorization ? authorization : "", clientOf(self, connection, record));
        }
        if (quick->verdict == Authenticator::Verdict::Accepted) {
            record.loginChecked = true;
            record.account = std::move(quick->account);
            return true;
        }
        if (quick->verdict != Authenticator::Verdict::MustCheck) {
            record.loginChecked = true;
            record.reply = loginReply(*quick);
            return true;
        }
        // The connection waits, costing no thread, while the password is
        // checked on the login checker's thread.
        MHD_suspend_connection(connection);
        const auto resume = [connection, &record](const Authenticator::Outcome &outcome) {
            record.loginChecked = true;
            if (outcome.verdict == Authenticator::Verdict::Accepted)
                record.account = outcome.account;
            else
                record.reply = loginReply(outcome);
            MHD_resume_connection(connection);
        };
        if (!logins.submit(authorization, clientOf(self, connection, record), resume)) {
            record.loginChecked = true;
            record.reply = loginsBusy();
            MHD_resume_connection(connection);
        }
        return false;
    }

    static bool takeSayToken(HttpDaemon *self, MHD_Connection *connection, RequestRecord &record)
    {
        TokenBuckets *buckets = self->settings_.sayBuckets;
        if (!buckets)
            return true;
        if (!record.account.empty())
            return buckets->take("account:" + record.account, std::chrono::steady_clock::now());
        return buckets->take("address:" + clientOf(self, connection, record), std::chrono::steady_clock::now());
    }

    // The request's client, worked out once: see clientAddressOf().
    static const std::string &clientOf(HttpDaemon *self, MHD_Connection *connection, RequestRecord &record)
    {
        if (record.clientAddress.empty())
            record.clientAddress = clientAddressOf(connection, self->settings_.trustedProxies);
        return record.clientAddress;
    }

    // The connection waits, costing no thread, until the request's room
    // changes or its wait ends; then it is resumed and routed again. False
    // when it cannot wait: `routed` is then answered at once, as a poll is.
    static bool hold(HttpDaemon *self, MHD_Connection *connection, RequestRecord &record, const Request &request,
                     Routed &routed)
    {
        RoomWaiters &waiters = self->store_.waiters();
        const std::string room = *routed.hold;
        const RoomWaiters::Version seen = waiters.version(room);
        // Looked at again once the version is taken: a change published
        // before it shows here, and one after it wakes the wait.
        routed = route(request, self->store_.store(), self->service_);
        if (!routed.hold)
            return false;
        const std::string &client = clientOf(self, connection, record);
        record.heldFor = request.wait;
        // Its login is checked again when it wakes: the account may have
        // been removed, or given a new password, meanwhile.
        record.loginChecked = false;
        MHD_suspend_connection(connection);
        const auto admission =
            waiters.wait(room, seen, client,
                         std::chrono::steady_clock::now() + std::chrono::seconds(request.wait),
                         [connection] { MHD_resume_connection(connection); }, record.account);
        if (admission == RoomWaiters::Admission::Waiting)
            return true;
        if (admission != RoomWaiters::Admission::Changed) {
            // Too many wait, or the server stops: a plain poll's answer.
            record.heldFor = 0;
            record.reply = std::move(routed.reply);
        }
        MHD_resume_connection(connection);
        return true;
    }

    // The connection waits, costing no thread, while the room's window is
    // read from the database; then it is answered.
    static MHD_Result queueLoad(HttpDaemon *self, MHD_Connection *connection, RequestRecord &record,
                                const Request &request, std::string room)
    {
        if (self->waitingLoads_.fetch_add(1) >= self->settings_.maxWaitingLoads) {
            self->waitingLoads_.fetch_sub(1);
            record.reply = loadsBusyReply();
            return answer(self, connection, record);
        }
        MHD_suspend_connection(connection);
        const auto resume = [self, connection, &record, request](const WindowLoader::Loaded &loaded) {
            record.reply = loadedReply(request, loaded);
            self->waitingLoads_.fetch_sub(1);
            MHD_resume_connection(connection);
        };
        if (!self->store_.loader().submit(std::move(room), resume)) {
            record.reply = text503();
            self->waitingLoads_.fetch_sub(1);
            MHD_resume_connection(connection);
        }
        return MHD_YES;
    }

    // The connection waits, costing no thread, until the writer has carried
    // out the write; then it is resumed and answered.
    static MHD_Result queueWrite(HttpDaemon *self, MHD_Connection *connection, RequestRecord &record, Write write)
    {
        // Only what the reply needs, not the said line.
        Write forReply = std::holds_alternative<RoomToCreate>(write) ? write : Write(LineToStore{});
        if (self->waitingWrites_.fetch_add(1) >= self->settings_.maxWaitingWrites) {
            self->waitingWrites_.fetch_sub(1);
            record.reply = tooManyWritesReply(forReply);
            return answer(self, connection, record);
        }
        record.wrote = true;
        self->writesInFlight_.fetch_add(1);
        MHD_suspend_connection(connection);
        const auto resume = [self, connection, &record, forReply = std::move(forReply)](WriteOutcome outcome) {
            record.reply = writeReply(forReply, outcome);
            self->waitingWrites_.fetch_sub(1);
            MHD_resume_connection(connection);
        };
        if (!self->store_.writer().submit(std::move(write), resume)) {
            // Shutting down: the writer takes no more writes.
            record.reply = text503();
            self->waitingWrites_.fetch_sub(1);
            MHD_resume_connection(connection);
        }
        return MHD_YES;
    }

    static void onCompleted(void *cls, MHD_Connection *connection, void **context, MHD_RequestTerminationCode code)
    {
        auto *self = static_cast<HttpDaemon *>(cls);
        const auto *ended = static_cast<const RequestRecord *>(*context);
        if (ConnectionState *state = stateOf(connection)) {
            self->requestEnded(*state);
            // A kept connection waits for its next request, bounded by the
            // idle list rather than by the library's silence timeout. One
            // that the client asked to close (as the desktop client does)
            // ends now; were it kept after all, the library's silence
            // timeout would end it.
            if (code == MHD_REQUEST_TERMINATED_COMPLETED_OK && !(ended && ended->closing)) {
                MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, 0u);
                state->timeoutLifted = true;
                self->awaitRequest(*state, true);
            }
        }
        std::unique_ptr<RequestRecord> record(static_cast<RequestRecord *>(*context));
        *context = nullptr;
        if (!record)
            return;
        self->inFlight_.fetch_sub(1);
        if (record->wrote)
            self->writesInFlight_.fetch_sub(1);

        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - record->start)
                                .count();
        std::string line = record->method.empty() ? std::string("-") : record->method;
        line += ' ';
        appendPrintable(line, maskPass(record->target));
        line += ' ';
        line += record->status ? std::to_string(record->status) : std::string("-");
        line += ' ';
        line += std::to_string(record->bytes);
        line += ' ';
        line += std::to_string(micros);
        line += "us";
        if (self->settings_.logins) {
            line += " account=";
            if (record->account.empty())
                line += '-';
            else
                appendPrintable(line, record->account);
        }
        if (code != MHD_REQUEST_TERMINATED_COMPLETED_OK)
            line += code == MHD_REQUEST_TERMINATED_TIMEOUT_REACHED ? " (timed out)" : " (cut off)";
        self->log_(line);
    }
};

HttpDaemon::HttpDaemon(StoreService &store, ServiceSettings service, DaemonSettings settings, LogFn log)
    : store_(store), service_(std::move(service)), settings_(settings), log_(std::move(log))
{
    if (!log_)
        log_ = [](std::string_view) {};
}

HttpDaemon::~HttpDaemon()
{
    stop(std::chrono::milliseconds(0));
}

void HttpDaemon::start(UniqueFd listenSocket)
{
    const int listenFd = listenSocket.get();
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(listenFd, reinterpret_cast<sockaddr *>(&bound), &length);

    unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_TURBO | MHD_USE_ITC | MHD_USE_ERROR_LOG |
                     MHD_ALLOW_SUSPEND_RESUME;
    if (bound.ss_family == AF_INET6)
        flags |= MHD_USE_IPv6;

    std::vector<MHD_OptionItem> options{
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&logFromLibrary), &log_},
        {MHD_OPTION_LISTEN_SOCKET, listenFd, nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, settings_.maxConnections, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, settings_.idleTimeoutSeconds, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(kConnectionMemory), nullptr},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&Callbacks::onRequestLine), this},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Callbacks::onCompleted), this},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Callbacks::onConnection), this},
    };
    if (settings_.threads > 1)
        options.push_back({MHD_OPTION_THREAD_POOL_SIZE, settings_.threads, nullptr});
    if (settings_.tls) {
        // A certificate given in memory could not be replaced while the
        // daemon runs; one given per handshake can.
        if (MHD_is_feature_supported(MHD_FEATURE_HTTPS_CERT_CALLBACK) != MHD_YES)
            throw ListenError("this libmicrohttpd cannot serve TLS with a certificate chosen per connection");
        flags |= MHD_USE_TLS;
        options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char *>(kTlsPriorities)});
        options.push_back({MHD_OPTION_HTTPS_CERT_CALLBACK, 0, reinterpret_cast<void *>(&certificateForHandshake)});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});
    watchEpoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    watchWake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = watchWake_.get();
    if (watchEpoll_.get() < 0 || watchWake_.get() < 0 ||
        ::epoll_ctl(watchEpoll_.get(), EPOLL_CTL_ADD, watchWake_.get(), &wake) != 0)
        throw ListenError(std::string("cannot watch connections: ") + std::strerror(errno));
    {
        std::lock_guard lock(incomingMutex_);
        watching_ = true;
    }
    headerWatch_ = std::thread([this] { watchHeaders(); });
    daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &Callbacks::onRequest, this, MHD_OPTION_ARRAY,
                               options.data(), MHD_OPTION_END);
    if (!daemon_) {
        stopWatchingHeaders();
        throw ListenError("the HTTP server could not start");
    }
    // The daemon listens on it now; stop() closes it.
    static_cast<void>(listenSocket.release());
}

void HttpDaemon::stop(std::chrono::milliseconds drain)
{
    if (!daemon_)
        return;
    // New connections are refused at once, but the library's threads may
    // still look at the quiesced socket: its descriptor may be closed, and
    // so given to another file, only once the daemon has stopped.
    const UniqueFd listenSocket(MHD_quiesce_daemon(daemon_));
    if (listenSocket.get() >= 0)
        ::shutdown(listenSocket.get(), SHUT_RDWR);
    // Requests waiting for a change are answered now, as they stand.
    store_.waiters().stop();
    const auto deadline = std::chrono::steady_clock::now() + drain;
    while (inFlight_.load() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Every queued write is carried out and its connection resumed before
    // the library may close connections: it must not find one still waiting.
    store_.stop();
    if (settings_.logins)
        settings_.logins->stop();
    // A resumed connection still has its reply to send, and a committed say
    // must be answered: the library closes whatever is open when it stops.
    const auto replied = std::chrono::steady_clock::now() + drain;
    while (writesInFlight_.load() > 0 && std::chrono::steady_clock::now() < replied)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    stopWatchingHeaders();
}

void HttpDaemon::stopWatchingHeaders()
{
    {
        std::lock_guard lock(incomingMutex_);
        watching_ = false;
        wakeWatch();
    }
    if (headerWatch_.joinable())
        headerWatch_.join();
}

void HttpDaemon::wakeWatch()
{
    const std::uint64_t one = 1;
    static_cast<void>(::write(watchWake_.get(), &one, sizeof one));
}

HttpDaemon::Crowd HttpDaemon::crowdOf(const std::string &source, const std::list<ConnectionState *> &waiting)
{
    return {waiting.size(), waiting.front()->waitingSince, source};
}

void HttpDaemon::listIncoming(ConnectionState &connection, bool idle)
{
    connection.waitingSince = std::chrono::steady_clock::now();
    connection.idle = idle;
    connection.armed = false;
    auto &list = idle ? fresh_ : incoming_;
    connection.place = list.insert(list.end(), &connection);
    if (idle)
        connection.receivedWhenIdle = receivedBytes(connection.fd);
    auto &fromSource = incomingBySource_[connection.source];
    if (!fromSource.empty())
        crowdedSources_.erase(crowdOf(connection.source, fromSource));
    connection.placeOfSource = fromSource.insert(fromSource.end(), &connection);
    crowdedSources_.insert(crowdOf(connection.source, fromSource));
    connection.listed = true;
}

void HttpDaemon::unlistIncoming(ConnectionState &connection)
{
    if (!connection.listed)
        return;
    if (connection.armed) {
        idle_.erase(connection.place);
        ::epoll_ctl(watchEpoll_.get(), EPOLL_CTL_DEL, connection.fd, nullptr);
        idleBySocket_.erase(connection.fd);
        connection.armed = false;
        connection.idle = false;
    } else if (connection.idle) {
        fresh_.erase(connection.place);
        connection.idle = false;
    } else {
        incoming_.erase(connection.place);
    }
    const auto it = incomingBySource_.find(connection.source);
    crowdedSources_.erase(crowdOf(connection.source, it->second));
    it->second.erase(connection.placeOfSource);
    if (it->second.empty())
        incomingBySource_.erase(it);
    else
        crowdedSources_.insert(crowdOf(connection.source, it->second));
    connection.listed = false;
}

void HttpDaemon::awaitRequest(ConnectionState &connection, bool kept)
{
    std::lock_guard lock(incomingMutex_);
    unlistIncoming(connection);
    listIncoming(connection, kept);
    // Past the budget a connection goes: the one waiting longest of the
    // address that has the most waiting (of those with as many, the one
    // waiting longest), so that one address trickling many connections
    // loses its own, not a client's single new one. Idle kept connections
    // count, as they hold the same memory.
    while (incoming_.size() + fresh_.size() + idle_.size() > settings_.maxIncoming) {
        const std::string &crowded = crowdedSources_.begin()->source;
        ConnectionState *oldest = incomingBySource_.at(crowded).front();
        unlistIncoming(*oldest);
        // The library sees the end of the stream and closes the connection;
        // its descriptor stays open until then, so this names no other.
        ::shutdown(oldest->fd, SHUT_RDWR);
        ++closedIncoming_;
    }
    wakeWatchBy(connection.waitingSince + (kept ? armAfter() : std::chrono::seconds(settings_.headerTimeoutSeconds)));
}

void HttpDaemon::requestBegan(ConnectionState &connection)
{
    unlistIncoming(connection);
    listIncoming(connection, false);
    wakeWatchBy(connection.waitingSince + std::chrono::seconds(settings_.headerTimeoutSeconds));
}

std::chrono::milliseconds HttpDaemon::armAfter() const
{
    return std::min(std::chrono::milliseconds(1000), std::chrono::milliseconds(settings_.keepAliveSeconds * 500));
}

void HttpDaemon::wakeWatchBy(std::chrono::steady_clock::time_point deadline)
{
    if (deadline < watchUntil_)
        wakeWatch();
}

void HttpDaemon::arm(ConnectionState &connection)
{
    fresh_.erase(connection.place);
    connection.place = idle_.insert(idle_.end(), &connection);
    connection.armed = true;
    // One wake-up, at the first byte. The library reads it too, and may
    // take it first: the count of bytes received tells, at the next byte
    // or at the idle deadline at the latest.
    epoll_event readable{};
    readable.events = EPOLLIN | EPOLLONESHOT;
    readable.data.fd = connection.fd;
    ::epoll_ctl(watchEpoll_.get(), EPOLL_CTL_ADD, connection.fd, &readable);
    idleBySocket_[connection.fd] = &connection;
    // A request that began before the socket was watched.
    if (receivedBytes(connection.fd) != connection.receivedWhenIdle)
        requestBegan(connection);
}

bool HttpDaemon::admit(ConnectionState &connection)
{
    if (connection.peer.empty())
        return true;
    std::lock_guard lock(incomingMutex_);
    unsigned &open = perAddress_[connection.peer];
    if (open >= settings_.maxPerAddress) {
        if (open == 0)
            perAddress_.erase(connection.peer);
        connection.peer.clear();
        return false;
    }
    ++open;
    return true;
}

void HttpDaemon::replyQueued(ConnectionState &connection)
{
    std::lock_guard lock(incomingMutex_);
    if (connection.replying)
        replying_.erase(connection.replyPlace);
    connection.replyPlace = replying_.insert(replying_.end(), &connection);
    connection.replying = true;
    // Replies read as they come are sent within moments; the one sent
    // longest belongs to a client that does not read, or the slowest.
    while (replying_.size() > settings_.maxReplying) {
        ConnectionState *oldest = replying_.front();
        replying_.pop_front();
        oldest->replying = false;
        // The library sees the connection fail and closes it.
        ::shutdown(oldest->fd, SHUT_RDWR);
        ++closedReplying_;
        wakeWatch(); // the watching thread reports it
    }
}

void HttpDaemon::requestEnded(ConnectionState &connection)
{
    std::lock_guard lock(incomingMutex_);
    if (connection.replying) {
        replying_.erase(connection.replyPlace);
        connection.replying = false;
    }
}

void HttpDaemon::closed(ConnectionState &connection)
{
    requestEnded(connection);
    requestArrived(connection);
    if (connection.peer.empty())
        return;
    std::lock_guard lock(incomingMutex_);
    if (const auto it = perAddress_.find(connection.peer); it != perAddress_.end() && --it->second == 0)
        perAddress_.erase(it);
}

void HttpDaemon::requestArrived(ConnectionState &connection)
{
    std::lock_guard lock(incomingMutex_);
    unlistIncoming(connection);
}

void HttpDaemon::watchHeaders()
{
    const auto bound = std::chrono::seconds(settings_.headerTimeoutSeconds);
    const auto keepAlive = std::chrono::seconds(settings_.keepAliveSeconds);
    constexpr auto kReportEvery = std::chrono::seconds(10);
    auto lastReport = std::chrono::steady_clock::now() - kReportEvery;
    std::unique_lock lock(incomingMutex_);
    while (watching_) {
        const auto now = std::chrono::steady_clock::now();
        while (!incoming_.empty() && incoming_.front()->waitingSince + bound <= now) {
            ConnectionState *late = incoming_.front();
            unlistIncoming(*late);
            ::shutdown(late->fd, SHUT_RDWR);
            ++closedIncoming_;
        }
        while (!fresh_.empty() && fresh_.front()->waitingSince + armAfter() <= now)
            arm(*fresh_.front());
        while (!idle_.empty() && idle_.front()->waitingSince + keepAlive <= now) {
            ConnectionState *quiet = idle_.front();
            if (receivedBytes(quiet->fd) != quiet->receivedWhenIdle) {
                // A request began whose first byte the library took before
                // the watch saw it: its headers get their deadline now.
                requestBegan(*quiet);
                continue;
            }
            // The library sees the end of the stream and closes it, as it
            // would close a connection silent for its timeout.
            unlistIncoming(*quiet);
            ::shutdown(quiet->fd, SHUT_RDWR);
        }
        if ((closedIncoming_ > 0 || closedReplying_ > 0) && now - lastReport >= kReportEvery) {
            std::vector<std::string> lines;
            if (closedIncoming_ > 0)
                lines.push_back("quillo-server: closed " + std::to_string(closedIncoming_) +
                                " connections that had not sent a whole request within " +
                                std::to_string(settings_.headerTimeoutSeconds) +
                                " s, or waited longest when too many had not");
            if (closedReplying_ > 0)
                lines.push_back("quillo-server: closed " + std::to_string(closedReplying_) +
                                " connections whose replies had been under way longest when more than " +
                                std::to_string(settings_.maxReplying) + " were (clients that do not read them)");
            closedIncoming_ = 0;
            closedReplying_ = 0;
            lastReport = now;
            lock.unlock();
            for (const auto &line : lines)
                log_(line);
            lock.lock();
            continue;
        }
        auto until = now + kReportEvery;
        if (!incoming_.empty())
            until = std::min(until, incoming_.front()->waitingSince + bound);
        if (!fresh_.empty())
            until = std::min(until, fresh_.front()->waitingSince + armAfter());
        if (!idle_.empty())
            until = std::min(until, idle_.front()->waitingSince + keepAlive);
        if (closedIncoming_ > 0 || closedReplying_ > 0)
            until = std::min(until, lastReport + kReportEvery);
        // Others wake the watch only for a deadline before this one.
        watchUntil_ = until;
        lock.unlock();
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        epoll_event events[64];
        const int ready = ::epoll_wait(watchEpoll_.get(), events, 64, static_cast<int>(std::max<long long>(wait, 0)));
        lock.lock();
        watchUntil_ = std::chrono::steady_clock::time_point::min();
        for (int i = 0; i < ready; ++i) {
            if (events[i].data.fd == watchWake_.get()) {
                std::uint64_t count = 0;
                static_cast<void>(::read(watchWake_.get(), &count, sizeof count));
                continue;
            }
            // The socket may have been closed and its number reused since
            // the wake-up: the count of bytes received tells.
            const auto found = idleBySocket_.find(events[i].data.fd);
            if (found != idleBySocket_.end() && receivedBytes(found->first) != found->second->receivedWhenIdle)
                requestBegan(*found->second);
        }
    }
}

} // namespace quillo::server
