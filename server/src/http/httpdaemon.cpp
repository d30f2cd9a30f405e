#include "http/httpdaemon.h"

#include "http/accesslog.h"
#include "http/connectionstate.h"
#include "http/replies.h"
#include "http/requestheaders.h"
#include "http/tlssession.h"

#include <microhttpd.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace quillo::server {

namespace {

void logFromLibrary(void *log, const char *format, va_list args)
{
    char message[512];
    std::vsnprintf(message, sizeof message, format, args);
    (*static_cast<const LogFn *>(log))(std::string("quillo-server: http: ") + message);
}

LogFn orSilence(LogFn log)
{
    if (log)
        return log;
    return [](std::string_view) {};
}

} // namespace

struct HttpDaemon::Callbacks {
    static void onConnection(void *cls, MHD_Connection *connection, void **socketContext,
                             MHD_ConnectionNotificationCode code)
    {
        auto *self = static_cast<HttpDaemon *>(cls);
        if (code != MHD_CONNECTION_NOTIFY_STARTED) {
            auto *state = static_cast<ConnectionState *>(*socketContext);
            if (state && state->credentials && !state->helloAnswered)
                refuseFailedHandshake(*state);
            if (state) {
                // Bytes left unread would make the close a reset, which a
                // peer still sending takes as the loss of its reply.
                int unread = 0;
                if (state->refusedEarly || (::ioctl(state->fd, FIONREAD, &unread) == 0 && unread > 0))
                    self->lingerer_.add(UniqueFd(::fcntl(state->fd, F_DUPFD_CLOEXEC, 0)));
                self->admission_.closed(*state);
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
        if (!self->admission_.admit(*state)) {
            // Closed at once, as a refused connection is: the library sees
            // the end of the stream.
            ::shutdown(state->fd, SHUT_RDWR);
            return;
        }
        if (self->settings_.tls) {
            state->credentials = self->settings_.tls;
            prepareTlsSession(connection, *state);
        }
        self->admission_.awaitRequest(*state, false);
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
            self->admission_.requestLineArrived(*state);
        }
        auto *record = new RequestRecord;
        record->target = uri ? uri : "";
        // A request line longer than any served is answered 414 as soon as
        // it is in, without waiting for its headers: near the end of its
        // memory the library could neither take them nor build a reply, and
        // the peer heard nothing.
        if (record->target.size() > kMaxRequestTarget)
            answerRaw(connection, *record, 414, "URI Too Long", targetTooLong(record->target));
        return record;
    }

    static void answerRaw(MHD_Connection *connection, RequestRecord &record, int status, std::string_view reason,
                          const Response &reply)
    {
        ConnectionState *state = stateOf(connection);
        if (!state || !sendRawReply(connection, *state, status, reason, reply))
            return;
        record.status = status;
        record.bytes = reply.body.size();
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
                self->admission_.requestArrived(*state);
            return MHD_NO;
        }
        if (!record->headersSeen) {
            record->headersSeen = true;
            if (ConnectionState *state = stateOf(connection))
                self->admission_.requestArrived(*state);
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
        } else {
            *uploadSize = 0;
        }
        return self->flow_.answer(connection, *record) ? MHD_YES : MHD_NO;
    }

    static void onCompleted(void *cls, MHD_Connection *connection, void **context, MHD_RequestTerminationCode code)
    {
        auto *self = static_cast<HttpDaemon *>(cls);
        std::unique_ptr<RequestRecord> record(static_cast<RequestRecord *>(*context));
        *context = nullptr;
        if (ConnectionState *state = stateOf(connection)) {
            self->admission_.requestEnded(*state);
            // A kept connection waits for its next request, bounded by the
            // idle list rather than by the library's silence timeout. One
            // that the client asked to close (as the desktop client does)
            // ends now; were it kept after all, the library's silence
            // timeout would end it.
            if (code == MHD_REQUEST_TERMINATED_COMPLETED_OK && !(record && record->closing)) {
                MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, 0u);
                state->timeoutLifted = true;
                self->admission_.awaitRequest(*state, true);
            }
        }
        if (!record)
            return;
        self->inFlight_.fetch_sub(1);
        self->flow_.ended(*record);
        const RequestEnd end = code == MHD_REQUEST_TERMINATED_COMPLETED_OK     ? RequestEnd::Completed
                               : code == MHD_REQUEST_TERMINATED_TIMEOUT_REACHED ? RequestEnd::TimedOut
                                                                                : RequestEnd::CutOff;
        self->log_(accessLogLine(*record, self->settings_.logins != nullptr, end));
    }
};

HttpDaemon::HttpDaemon(StoreService &store, ServiceSettings service, DaemonSettings settings, LogFn log)
    : store_(store), service_(std::move(service)), settings_(settings), log_(orSilence(std::move(log))),
      admission_(settings_, log_), flow_(store_, service_, settings_, admission_)
{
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
    admission_.start();
    daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &Callbacks::onRequest, this, MHD_OPTION_ARRAY,
                               options.data(), MHD_OPTION_END);
    if (!daemon_) {
        admission_.stop();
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
    while (flow_.writesInFlight() > 0 && std::chrono::steady_clock::now() < replied)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    admission_.stop();
}

} // namespace quillo::server
