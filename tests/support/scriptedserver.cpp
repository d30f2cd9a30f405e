#include "scriptedserver.h"

#include <QMap>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quillo::test {
namespace {

int listeningSocket(quint16 *port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket() failed");
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(fd, 64) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    *port = ntohs(address.sin_port);
    return fd;
}

QByteArray gzipped(const QByteArray &body)
{
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    QByteArray out(int(deflateBound(&stream, uLong(body.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(body.constData()));
    stream.avail_in = uInt(body.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.truncate(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return out;
}

void sendAll(int fd, QByteArrayView bytes)
{
    while (!bytes.isEmpty()) {
        const ssize_t sent = ::send(fd, bytes.data(), size_t(bytes.size()), MSG_NOSIGNAL);
        if (sent <= 0)
            return;
        bytes = bytes.sliced(sent);
    }
}

// Reads the request head (the server only ever gets GETs without a body).
// Returns false when the peer closes first or the server is stopping.
bool readHead(int fd, int stopFd, QByteArray *head)
{
    char buffer[4096];
    while (!head->contains("\r\n\r\n")) {
        pollfd fds[] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || fds[1].revents)
            return false;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return false;
        head->append(buffer, got);
    }
    return true;
}

RecordedRequest parse(const QByteArray &head)
{
    RecordedRequest request;
    const QList<QByteArray> lines = head.left(head.indexOf("\r\n\r\n")).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.target = requestLine.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    return request;
}

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

} // namespace

QByteArray RecordedRequest::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

Reply Reply::text(const QByteArray &body, int status)
{
    Reply reply;
    reply.status = status;
    reply.body = body;
    return reply;
}

Reply Reply::redirect(const QByteArray &location)
{
    Reply reply = text("moved", 302);
    reply.headers.append({"Location", location});
    return reply;
}

Reply Reply::gzipped(const QByteArray &body)
{
    Reply reply = text(body);
    reply.gzip = true;
    return reply;
}

Reply Reply::droppedMidBody(const QByteArray &body)
{
    Reply reply = text(body);
    reply.mode = Mode::DropMidBody;
    return reply;
}

Reply Reply::silent()
{
    Reply reply;
    reply.mode = Mode::Silent;
    return reply;
}

Reply Reply::closedAtOnce()
{
    Reply reply;
    reply.mode = Mode::CloseAtOnce;
    return reply;
}

struct ScriptedServer::State {
    int listenFd = -1;
    int stopPipe[2] = {-1, -1};
    quint16 port = 0;
    std::thread thread;

    mutable std::mutex mutex;
    QList<RecordedRequest> requests;
    QMap<QByteArray, Reply> routes;
    std::function<Reply(const RecordedRequest &)> handler;
    std::vector<int> silentConnections; // held open until the server stops

    Reply replyFor(const RecordedRequest &request)
    {
        std::lock_guard lock(mutex);
        requests.append(request);
        if (handler)
            return handler(request);
        const QByteArray path = request.target.split('?').constFirst();
        if (const auto it = routes.constFind(path); it != routes.cend())
            return *it;
        return Reply::text("Not found", 404);
    }

    void serve(int fd)
    {
        QByteArray head;
        if (!readHead(fd, stopPipe[0], &head)) {
            ::close(fd);
            return;
        }
        const Reply reply = replyFor(parse(head));
        if (reply.mode == Reply::Mode::Silent) {
            std::lock_guard lock(mutex);
            silentConnections.push_back(fd);
            return;
        }
        if (reply.mode != Reply::Mode::CloseAtOnce) {
            const QByteArray body = reply.gzip ? gzipped(reply.body) : reply.body;
            QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + ' '
                + reasonPhrase(reply.status) + "\r\nContent-Type: text/plain\r\nContent-Length: "
                + QByteArray::number(body.size()) + "\r\nConnection: close\r\n";
            if (reply.gzip)
                out += "Content-Encoding: gzip\r\n";
            for (const auto &[name, value] : reply.headers)
                out += name + ": " + value + "\r\n";
            out += "\r\n";
            out += reply.mode == Reply::Mode::DropMidBody ? body.left(body.size() / 2) : body;
            sendAll(fd, out);
        }
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }

    void run()
    {
        for (;;) {
            pollfd fds[] = {{listenFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || fds[1].revents)
                return;
            const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                serve(fd);
        }
    }
};

ScriptedServer::ScriptedServer()
    : state(std::make_unique<State>())
{
    state->listenFd = listeningSocket(&state->port);
    if (::pipe2(state->stopPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe() failed");
    state->thread = std::thread([s = state.get()] { s->run(); });
}

ScriptedServer::~ScriptedServer()
{
    const char stop = 1;
    [[maybe_unused]] const auto written = ::write(state->stopPipe[1], &stop, 1);
    state->thread.join();
    for (const int fd : state->silentConnections)
        ::close(fd);
    ::close(state->listenFd);
    ::close(state->stopPipe[0]);
    ::close(state->stopPipe[1]);
}

quint16 ScriptedServer::port() const
{
    return state->port;
}

QByteArray ScriptedServer::address() const
{
    return "127.0.0.1:" + QByteArray::number(state->port);
}

void ScriptedServer::route(const QByteArray &path, const Reply &reply)
{
    std::lock_guard lock(state->mutex);
    state->routes.insert(path, reply);
}

void ScriptedServer::setHandler(std::function<Reply(const RecordedRequest &)> handler)
{
    std::lock_guard lock(state->mutex);
    state->handler = std::move(handler);
}

QList<RecordedRequest> ScriptedServer::requests() const
{
    std::lock_guard lock(state->mutex);
    return state->requests;
}

void ScriptedServer::clearRequests()
{
    std::lock_guard lock(state->mutex);
    state->requests.clear();
}

quint16 unusedPort()
{
    // A port bound but never listened on refuses every connection. The socket
    // stays open until the process ends, so that no other program (a server
    // of a parallel test run) can be given the port meanwhile; without
    // SO_REUSEADDR nobody else may bind it.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        throw std::runtime_error("cannot bind a port on 127.0.0.1");
    return ntohs(address.sin_port);
}

} // namespace quillo::test
