#pragma once

#include "store/linestore.h"
#include "store/pg/pgconn.h"

#include <cstdint>
#include <filesystem>

namespace quillo::server {

// The target database already holds rooms or lines: nothing was copied.
class MigrationRefused : public StoreError {
public:
    using StoreError::StoreError;
};

struct MigrationCount {
    std::int64_t rooms = 0;
    std::int64_t lines = 0;
    std::int64_t bytes = 0; // of all lines together
};

// Copies every room and line of `source` (a data folder's store) into the empty
// PostgreSQL database, keeping their ids and so their order, in one
// transaction that commits only when the database then holds exactly the
// rooms, lines and bytes that were read. Reads beside a running server. Throws MigrationRefused,
// StoreError or StoreUnavailable.
MigrationCount migrateToPostgres(LineStore &source, const PgTarget &target);

} // namespace quillo::server
