/*
 * Runs a background thread that listens on its own database connection and hands merged change
 * reports to a callback. An outer loop connects, subscribes and, after a store error, pauses and
 * starts over; an inner loop drains queued notices, reports what is pending, then sleeps until the
 * socket, a retry pause or a stop wakes it. Pending changes live on the thread's stack, so the
 * eventfd is what the destructor uses to reach it.
 */
#include "store/pg/pgfeed.h"

#include "store/pg/backoff.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

namespace quillo::server {

PgChangeFeed::PgChangeFeed(PgTarget target, Changed changed, LogFn log, PgSettings settings)
    : target_(std::move(target)), changed_(std::move(changed)), log_(std::move(log)), settings_(settings)
{
    // Made before the thread starts, because run() polls it; a throw here leaves no thread to
    // join.
    stopFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stopFd_.get() < 0)
        throw StoreError(std::string("cannot create an eventfd: ") + std::strerror(errno));
    thread_ = std::thread([this] { run(); });
}

PgChangeFeed::~PgChangeFeed()
{
    // Nothing reads the counter back, so once written the eventfd stays readable and every later
    // wait() reports a stop too. The join then lasts until a running changed_ call or connection
    // attempt returns.
    const std::uint64_t one = 1;
    if (::write(stopFd_.get(), &one, sizeof one) < 0)
        log_("quillo-server: cannot tell the database change feed to stop");
    thread_.join();
}

void PgChangeFeed::run()
{
    Backoff retry(settings_.firstRetry, settings_.longestRetry);
    while (true) {
        try {
            const PgConnection connection = pgConnect(target_, settings_.callTimeout);
            const auto deadline = std::chrono::steady_clock::now() + settings_.callTimeout;
            pgExec(connection.get(), "LISTEN quillo_lines", {}, deadline);
            pgExec(connection.get(), "LISTEN quillo_rooms", {}, deadline);
            if (retry.down())
                log_("quillo-server: following the database's changes again");
            retry.succeeded();
            follow(connection.get());
            return; // stopping
        } catch (const StoreError &error) {
            const auto pause = retry.failed();
            log_(std::string("quillo-server: database change feed: ") + error.what() + "; next try in " +
                 std::to_string(pause.count()) + " ms");
            // With no connection to watch, only a stop can cut this pause short.
            if (!wait(nullptr, pause))
                return;
        }
    }
}

void PgChangeFeed::follow(PGconn *connection)
{
    // Listening first, then reading: nothing committed in between is missed.
    FeedChanges behind{true, true, std::numeric_limits<long long>::max()};
    Backoff retry(settings_.firstRetry, settings_.longestRetry);
    std::chrono::milliseconds pause{-1};
    while (true) {
        // Statements read whatever notifications arrive meanwhile into
        // libpq's queue, where the socket no longer shows them: empty the
        // queue before every wait.
        while (const PgNotification notice{PQnotifies(connection)}) {
            if (std::string_view(notice->relname) == "quillo_rooms") {
                behind.rooms = true;
            } else {
                const std::string_view payload = notice->extra;
                long long newest = 0;
                std::from_chars(payload.data(), payload.data() + payload.size(), newest);
                // Keeps the highest id while lines are pending: 40 followed by 38 stays 40, and
                // the starting maximum stays until a report succeeds. With none pending, the
                // notice's id is taken as it is.
                behind.newestLine = behind.lines ? std::max(behind.newestLine, newest) : newest;
                behind.lines = true;
            }
        }
        if (behind.rooms || behind.lines) {
            try {
                changed_(behind);
                // Cleared only after changed_ returns, so a throw keeps the pending changes and
                // later notices are merged into them.
                behind = {};
                retry.succeeded();
                pause = std::chrono::milliseconds(-1);
            } catch (const StoreUnavailable &error) {
                // The store's own connection is not back yet; this one listens on.
                pause = retry.failed();
                log_(std::string("quillo-server: database change feed cannot catch up: ") + error.what() +
                     "; next try in " + std::to_string(pause.count()) + " ms");
            }
        }
        // After a failed report, new socket input ends the pause early and the report is tried
        // again at once.
        if (!wait(connection, pause))
            return;
        if (PQconsumeInput(connection) == 0 || PQstatus(connection) != CONNECTION_OK)
            throw StoreUnavailable("lost the database: " + errorText(connection));
    }
}

bool PgChangeFeed::wait(PGconn *connection, std::chrono::milliseconds pause)
{
    pollfd fds[2] = {{stopFd_.get(), POLLIN, 0}, {connection ? PQsocket(connection) : -1, POLLIN, 0}};
    while (::poll(fds, connection ? 2 : 1, static_cast<int>(pause.count())) < 0) {
        if (errno != EINTR)
            throw StoreError(std::string("poll failed: ") + std::strerror(errno));
    }
    // A timeout and socket activity both give true; a stop wins when it is ready together with the
    // socket.
    return fds[0].revents == 0;
}

} // namespace quillo::server
