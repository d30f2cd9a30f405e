#include "store/pg/pgconn.h"

#include "store/linestore.h"
#include "store/pg/pgbinary.h"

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

PgConnection pgConnect(const PgTarget &target)
{
    // Keywords are applied in order, so what the connection string says
    // about the timeout and keepalives wins over these defaults.
    std::vector<const char *> keywords{"connect_timeout", "keepalives_idle", "keepalives_interval",
                                       "keepalives_count", "application_name", "dbname"};
    std::vector<const char *> values{"5", "10", "5", "3", "quillo-server", target.conninfo.c_str()};
    if (target.password) {
        keywords.push_back("password");
        values.push_back(target.password->c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    PgConnection connection(PQconnectdbParams(keywords.data(), values.data(), 1));
    if (!connection)
        throw StoreUnavailable("cannot connect to the database: out of memory");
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

PgResult pgExec(PGconn *connection, const char *sql, const std::vector<PgParam> &params)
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
    PgResult result(PQexecParams(connection, sql, static_cast<int>(params.size()), nullptr, values.data(),
                                 lengths.data(), formats.data(), 1));
    const auto status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        return result;
    const std::string reason = trimmed(result ? PQresultErrorMessage(result.get()) : PQerrorMessage(connection));
    if (PQstatus(connection) != CONNECTION_OK || (result && passingFailure(result.get())))
        throw StoreUnavailable("lost the database: " + reason);
    throw StoreError("database statement failed: " + reason);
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
    return PQconsumeInput(connection) == 1 && PQstatus(connection) == CONNECTION_OK;
}

} // namespace quillo::server
