#include "store/pg/pgconn.h"

#include "store/linestore.h"
#include "store/pg/pgbinary.h"

#include <endian.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quillo::server {

namespace {

using pgbinary::appendInt32;
using pgbinary::appendInt64;

constexpr unsigned kInt8Oid = 20;
constexpr unsigned kByteaOid = 17;

struct ConninfoOptionsFreer {
    void operator()(PQconninfoOption *options) const noexcept { PQconninfoFree(options); }
};

std::string arrayHeader(unsigned elementOid, std::size_t count)
{
    std::string out;
    appendInt32(out, 1); // dimensions
    appendInt32(out, 0); // no nulls
    appendInt32(out, elementOid);
    appendInt32(out, static_cast<std::uint32_t>(count));
    appendInt32(out, 1); // lower bound
    return out;
}

// libpq's message on one line, as the log has one line per event.
std::string trimmed(const char *message)
{
    std::string text;
    for (const char *c = message ? message : ""; *c; ++c) {
        if (*c == '\n' || *c == '\t') {
            if (!text.empty() && text.back() != ' ')
                text.push_back(' ');
        } else {
            text.push_back(*c);
        }
    }
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

using Clock = std::chrono::steady_clock;

// Waits until the socket is ready for `events` or the deadline passes: false then.
bool waitReady(PGconn *connection, short events, Clock::time_point deadline)
{
    while (true) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd fd{PQsocket(connection), events, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// Notices ("relation already exists, skipping", the shutdown message before
// a closed connection) would go to standard error unasked; what matters of
// them comes back as the failure of the next call.
void ignoreNotice(void *, const char *) {}

// Failures that come and go with the database's availability rather than
// with what was asked: connection trouble (08), a shutdown or restart in
// progress (57), too many connections (53).
bool passingFailure(const PGresult *result)
{
    const char *state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    return state && (std::strncmp(state, "08", 2) == 0 || std::strncmp(state, "57", 2) == 0 ||
                     std::strncmp(state, "53", 2) == 0);
}

} // namespace

std::optional<std::string> conninfoProblem(const std::string &conninfo)
{
    char *error = nullptr;
    std::unique_ptr<PQconninfoOption, ConninfoOptionsFreer> options(PQconninfoParse(conninfo.c_str(), &error));
    if (!options) {
        std::string reason = trimmed(error ? error : "out of memory");
        PQfreemem(error);
        return "the database connection string cannot be read: " + reason;
    }
    for (const PQconninfoOption *option = options.get(); option->keyword; ++option) {
        if (std::strcmp(option->keyword, "password") == 0 && option->val && *option->val)
            return "the database connection string holds a password; put it in PGPASSWORD, in a PGPASSFILE "
                   "or in --database-password-file instead, so that it shows neither in the process list "
                   "nor in the log";
    }
    return std::nullopt;
}

PgConnection pgConnect(const PgTarget &target, std::chrono::milliseconds timeout)
{
    // Keywords are applied in order, so what the connection string says
    // about the timeout and keepalives wins over these defaults.
    const std::string seconds = std::to_string(std::max<long long>(2, (timeout.count() + 999) / 1000));
    const std::string userTimeout = std::to_string(timeout.count());
    std::vector<const char *> keywords{"connect_timeout",  "keepalives",          "keepalives_idle",
                                       "keepalives_interval", "keepalives_count", "tcp_user_timeout",
                                       "application_name", "dbname"};
    std::vector<const char *> values{seconds.c_str(), "1", "10", "5", "3", userTimeout.c_str(), "quillo-server",
                                     target.conninfo.c_str()};
    if (target.password) {
        keywords.push_back("password");
        values.push_back(target.password->c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    // Connected step by step, so that a database that accepts the socket
    // and then stays silent cannot hold us past the deadline.
    const auto deadline = Clock::now() + timeout;
    PgConnection connection(PQconnectStartParams(keywords.data(), values.data(), 1));
    if (!connection)
        throw StoreUnavailable("cannot connect to the database: out of memory");
    PostgresPollingStatusType progress = PGRES_POLLING_WRITING;
    while (PQstatus(connection.get()) != CONNECTION_BAD && progress != PGRES_POLLING_OK &&
           progress != PGRES_POLLING_FAILED) {
        if (!waitReady(connection.get(), progress == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline))
            throw StoreUnavailable("cannot connect to the database: no answer within " +
                                   std::to_string(timeout.count()) + " ms");
        progress = PQconnectPoll(connection.get());
    }
    if (PQstatus(connection.get()) != CONNECTION_OK)
        throw StoreUnavailable("cannot connect to the database: " + trimmed(PQerrorMessage(connection.get())));
    PQsetNoticeProcessor(connection.get(), ignoreNotice, nullptr);
    return connection;
}

std::string errorText(PGconn *connection)
{
    return trimmed(PQerrorMessage(connection));
}

std::string describe(PGconn *connection)
{
    const char *host = PQhost(connection);
    return std::string("database ") + PQdb(connection) + " on " + (host ? host : "") + ":" + PQport(connection) +
           " as " + PQuser(connection);
}

namespace {

// The statement's result, read without ever waiting past the deadline.
PgResult awaitResult(PGconn *connection, Clock::time_point deadline)
{
    const auto silent = [&] {
        return StoreOutcomeUnknown("the database did not answer in time; the statement may or may not have "
                                   "taken effect");
    };
    const auto broken = [&] {
        return StoreOutcomeUnknown("lost the database while it ran a statement: " + trimmed(PQerrorMessage(connection)));
    };
    int unsent;
    while ((unsent = PQflush(connection)) == 1) {
        if (!waitReady(connection, POLLOUT | POLLIN, deadline))
            throw silent();
        if (PQconsumeInput(connection) == 0)
            throw broken();
    }
    if (unsent < 0)
        throw broken();
    PgResult last;
    while (true) {
        while (PQisBusy(connection)) {
            if (!waitReady(connection, POLLIN, deadline))
                throw silent();
            if (PQconsumeInput(connection) == 0)
                throw broken();
        }
        PgResult next(PQgetResult(connection));
        if (!next)
            break;
        // Of several results the error, if any, is the one that tells.
        if (!last || PQresultStatus(next.get()) == PGRES_FATAL_ERROR)
            last = std::move(next);
    }
    if (!last)
        throw broken();
    return last;
}

} // namespace

namespace {

// Runs a statement, given as SQL or as the name of a prepared one, and
// sorts its failures as pgExec() describes.
PgResult execute(PGconn *connection, const char *sql, const char *prepared, const std::vector<PgParam> &params,
                 std::optional<std::chrono::steady_clock::time_point> deadline)
{
    std::vector<const char *> values;
    std::vector<int> lengths;
    std::vector<int> formats;
    for (const auto &param : params) {
        // A null pointer would be SQL NULL; an empty value is not.
        values.push_back(param.value.empty() ? "" : param.value.data());
        lengths.push_back(static_cast<int>(param.value.size()));
        formats.push_back(param.binary ? 1 : 0);
    }
    // Text parameters must end in a zero byte; copy those.
    std::vector<std::string> texts;
    texts.reserve(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (!params[i].binary) {
            texts.emplace_back(params[i].value);
            values[i] = texts.back().c_str();
        }
    }
    const int count = static_cast<int>(params.size());
    PgResult result;
    if (deadline) {
        const int sent = prepared ? PQsendQueryPrepared(connection, prepared, count, values.data(), lengths.data(),
                                                        formats.data(), 1)
                                  : PQsendQueryParams(connection, sql, count, nullptr, values.data(), lengths.data(),
                                                      formats.data(), 1);
        if (sent != 1)
            throw StoreUnavailable("lost the database: " + trimmed(PQerrorMessage(connection)));
        result = awaitResult(connection, *deadline);
    } else if (prepared) {
        result.reset(PQexecPrepared(connection, prepared, count, values.data(), lengths.data(), formats.data(), 1));
    } else {
        result.reset(PQexecParams(connection, sql, count, nullptr, values.data(), lengths.data(), formats.data(), 1));
    }
    const auto status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        return result;
    const std::string reason = trimmed(result ? PQresultErrorMessage(result.get()) : PQerrorMessage(connection));
    // A connection that closed without the database's own word on the
    // statement (libpq's note of the loss carries no SQLSTATE) leaves the
    // outcome open: a commit may have gone through just before. An error
    // the database sent, even one that ends the session, means no commit.
    const bool databaseSaid = result && PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) != nullptr;
    if (deadline && PQstatus(connection) != CONNECTION_OK && !databaseSaid)
        throw StoreOutcomeUnknown("lost the database while it ran a statement: " + reason);
    if (PQstatus(connection) != CONNECTION_OK || (result && passingFailure(result.get())))
        throw StoreUnavailable("lost the database: " + reason);
    throw StoreError("database statement failed: " + reason);
}

} // namespace

PgResult pgExec(PGconn *connection, const char *sql, const std::vector<PgParam> &params,
                std::optional<std::chrono::steady_clock::time_point> deadline)
{
    return execute(connection, sql, nullptr, params, deadline);
}

void pgPrepare(PGconn *connection, const char *name, const char *sql, std::chrono::steady_clock::time_point deadline)
{
    if (PQsendPrepare(connection, name, sql, 0, nullptr) != 1)
        throw StoreUnavailable("lost the database: " + trimmed(PQerrorMessage(connection)));
    const PgResult result = awaitResult(connection, deadline);
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK)
        throw StoreError("cannot prepare a statement: " + trimmed(PQresultErrorMessage(result.get())));
}

PgResult pgExecPrepared(PGconn *connection, const char *name, const std::vector<PgParam> &params,
                        std::chrono::steady_clock::time_point deadline)
{
    return execute(connection, nullptr, name, params, deadline);
}

std::string binaryArray(const std::vector<std::int64_t> &values)
{
    std::string out = arrayHeader(kInt8Oid, values.size());
    for (const auto value : values) {
        appendInt32(out, sizeof(std::int64_t));
        appendInt64(out, value);
    }
    return out;
}

std::string binaryArray(const std::vector<std::string_view> &values)
{
    std::string out = arrayHeader(kByteaOid, values.size());
    for (const auto value : values) {
        appendInt32(out, static_cast<std::uint32_t>(value.size()));
        out.append(value);
    }
    return out;
}

std::int64_t int8At(const PGresult *result, int row, int column)
{
    const std::string_view bytes = bytesAt(result, row, column);
    return bytes.size() == sizeof(std::int64_t) ? pgbinary::int64At(bytes, 0) : 0;
}

std::string_view bytesAt(const PGresult *result, int row, int column)
{
    return {PQgetvalue(result, row, column), static_cast<std::size_t>(PQgetlength(result, row, column))};
}

std::vector<std::int64_t> int8ArrayAt(const PGresult *result, int row, int column)
{
    const std::string_view bytes = bytesAt(result, row, column);
    std::vector<std::int64_t> values;
    if (pgbinary::int32At(bytes, 0) != 1) // dimensions: 0 for an empty array
        return values;
    const std::uint32_t count = pgbinary::int32At(bytes, 12);
    // Each element: its length (4 bytes), then the value (8).
    std::size_t offset = 20;
    for (std::uint32_t i = 0; i < count && offset + 12 <= bytes.size(); ++i, offset += 12)
        values.push_back(pgbinary::int64At(bytes, offset + 4));
    return values;
}

bool stillConnected(PGconn *connection)
{
    if (!connection || PQstatus(connection) != CONNECTION_OK)
        return false;
    // Read until nothing is waiting: a server that shut down sends its
    // notice and then closes, and only a read past the notice sees the end.
    // A statement sent on such a connection would be lost unanswered, and
    // its outcome called unknown although it never ran.
    for (int reads = 0; reads < 8; ++reads) {
        pollfd fd{PQsocket(connection), POLLIN, 0};
        if (::poll(&fd, 1, 0) <= 0)
            break;
        if (PQconsumeInput(connection) == 0 || PQstatus(connection) != CONNECTION_OK)
            return false;
    }
    return PQstatus(connection) == CONNECTION_OK;
}

} // namespace quillo::server
