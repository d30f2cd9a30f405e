#include "http/admission.h"

#include "http/connectionstate.h"
#include "http/listensocket.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace quillo::server {

namespace {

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

} // namespace

Admission::Admission(const DaemonSettings &settings, LogFn log) : settings_(settings), log_(std::move(log)) {}

Admission::~Admission()
{
    stop();
}

void Admission::start()
{
    watchEpoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    watchWake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    epoll_event wake{};
    wake.events = EPOLLIN;
    wake.data.fd = watchWake_.get();
    if (watchEpoll_.get() < 0 || watchWake_.get() < 0 ||
        ::epoll_ctl(watchEpoll_.get(), EPOLL_CTL_ADD, watchWake_.get(), &wake) != 0)
        throw ListenError(std::string("cannot watch connections: ") + std::strerror(errno));
    {
        std::lock_guard lock(mutex_);
        watching_ = true;
    }
    headerWatch_ = std::thread([this] { watchHeaders(); });
}

void Admission::requestLineArrived(ConnectionState &connection)
{
    std::lock_guard lock(mutex_);
    if (connection.idle)
        requestBegan(connection);
}

void Admission::stop()
{
    {
        std::lock_guard lock(mutex_);
        watching_ = false;
        wakeWatch();
    }
    if (headerWatch_.joinable())
        headerWatch_.join();
}

void Admission::wakeWatch()
{
    const std::uint64_t one = 1;
    static_cast<void>(::write(watchWake_.get(), &one, sizeof one));
}

Admission::Crowd Admission::crowdOf(const std::string &source, const std::list<ConnectionState *> &waiting)
{
    return {waiting.size(), waiting.front()->waitingSince, source};
}

void Admission::listIncoming(ConnectionState &connection, bool idle)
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

void Admission::unlistIncoming(ConnectionState &connection)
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

void Admission::awaitRequest(ConnectionState &connection, bool kept)
{
    std::lock_guard lock(mutex_);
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

void Admission::requestBegan(ConnectionState &connection)
{
    unlistIncoming(connection);
    listIncoming(connection, false);
    wakeWatchBy(connection.waitingSince + std::chrono::seconds(settings_.headerTimeoutSeconds));
}

std::chrono::milliseconds Admission::armAfter() const
{
    return std::min(std::chrono::milliseconds(1000), std::chrono::milliseconds(settings_.keepAliveSeconds * 500));
}

void Admission::wakeWatchBy(std::chrono::steady_clock::time_point deadline)
{
    if (deadline < watchUntil_)
        wakeWatch();
}

void Admission::arm(ConnectionState &connection)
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

bool Admission::admit(ConnectionState &connection)
{
    if (connection.peer.empty())
        return true;
    std::lock_guard lock(mutex_);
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

void Admission::replyQueued(ConnectionState &connection)
{
    std::lock_guard lock(mutex_);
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

void Admission::requestEnded(ConnectionState &connection)
{
    std::lock_guard lock(mutex_);
    if (connection.replying) {
        replying_.erase(connection.replyPlace);
        connection.replying = false;
    }
}

void Admission::closed(ConnectionState &connection)
{
    requestEnded(connection);
    requestArrived(connection);
    if (connection.peer.empty())
        return;
    std::lock_guard lock(mutex_);
    if (const auto it = perAddress_.find(connection.peer); it != perAddress_.end() && --it->second == 0)
        perAddress_.erase(it);
}

void Admission::requestArrived(ConnectionState &connection)
{
    std::lock_guard lock(mutex_);
    unlistIncoming(connection);
}

void Admission::watchHeaders()
{
    const auto bound = std::chrono::seconds(settings_.headerTimeoutSeconds);
    const auto keepAlive = std::chrono::seconds(settings_.keepAliveSeconds);
    constexpr auto kReportEvery = std::chrono::seconds(10);
    auto lastReport = std::chrono::steady_clock::now() - kReportEvery;
    std::unique_lock lock(mutex_);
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
