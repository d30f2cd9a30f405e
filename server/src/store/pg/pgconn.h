#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

namespace quillo::server {

struct PgConnectionCloser {
    void operator()(PGconn *connection) const noexcept { PQfinish(connection); }
};
struct PgResultClearer {
    void operator()(PGresult *result) const noexcept { PQclear(result); }
};
struct PgMemoryFreer {
    void operator()(void *memory) const noexcept { PQfreemem(memory); }
};
using PgConnection = std::unique_ptr<PGconn, PgConnectionCloser>;
using PgResult = std::unique_ptr<PGresult, PgResultClearer>;
using PgNotification = std::unique_ptr<PGnotify, PgMemoryFreer>;

// Where the database is: a libpq connection string ("postgresql://..." or
// "host=... dbname=...") that holds no password, and the password when it
// came from --database-password-file (libpq itself reads PGPASSWORD and
// PGPASSFILE).
struct PgTarget {
    std::string conninfo;
    std::optional<std::string> password;
};

// Why `conninfo` cannot be used, or nullopt: it must parse, and a password
// in it would show in the process list and in shell histories.
[[nodiscard]] std::optional<std::string> conninfoProblem(const std::string &conninfo);

// Connects, giving up after `timeout`, also when the database accepts the
// connection and then says nothing (a hung host). TCP keepalives are on, so
// that a path that drops packets without a reset breaks the connection.
// Throws StoreUnavailable with libpq's reason (which never holds the password).
[[nodiscard]] PgConnection pgConnect(const PgTarget &target,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The connection's last error on one line.
[[nodiscard]] std::string errorText(PGconn *connection);

// "database quillo on /tmp/x:5432 as quillo": for the log.
[[nodiscard]] std::string describe(PGconn *connection);

// A statement parameter: text, or raw bytes sent in binary form (bytea,
// and the arrays that binaryArray() builds).
struct PgParam {
    std::string_view value;
    bool binary = false;
};

// Runs one statement with its parameters and binary results. Throws
// StoreUnavailable when the connection is gone, StoreError when the
// statement failed on a working connection. With a deadline, a statement
// that was sent but got no answer by then, or whose connection broke before
// the answer came, throws StoreOutcomeUnknown: it may yet take effect, and
// the connection must not be used again.
PgResult pgExec(PGconn *connection, const char *sql, const std::vector<PgParam> &params = {},
                std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Prepares `sql` under `name` on this connection, so that each run skips
// parsing and planning. Throws as pgExec() does.
void pgPrepare(PGconn *connection, const char *name, const char *sql, std::chrono::steady_clock::time_point deadline);
// Runs a statement that pgPrepare() made, as pgExec() runs one.
PgResult pgExecPrepared(PGconn *connection, const char *name, const std::vector<PgParam> &params,
                        std::chrono::steady_clock::time_point deadline);

// The binary form of a one-dimensional array of bigint or bytea.
[[nodiscard]] std::string binaryArray(const std::vector<std::int64_t> &values);
[[nodiscard]] std::string binaryArray(const std::vector<std::string_view> &values);

// Fields of a binary result.
[[nodiscard]] std::int64_t int8At(const PGresult *result, int row, int column);
[[nodiscard]] std::string_view bytesAt(const PGresult *result, int row, int column);
// A bigint[] field (binary): its elements in order.
[[nodiscard]] std::vector<std::int64_t> int8ArrayAt(const PGresult *result, int row, int column);

// True when the connection can be used: reads whatever the server sent
// meanwhile, so that a connection the server closed (a restart) shows as
// broken before a statement is sent on it.
[[nodiscard]] bool stillConnected(PGconn *connection);

} // namespace quillo::server
