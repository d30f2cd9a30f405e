#pragma once

#include "store/linestore.h"
#include "store/migration.h"
#include "store/pg/pgconn.h"

namespace quillo::server {

// Copies every room and line of `source` (a data folder's store) into the empty
// PostgreSQL database, keeping their ids and so their order, in one
// transaction that commits only when the database then holds exactly the
// rooms, lines and bytes that were read. Reads beside a running server. Throws MigrationRefused,
// StoreError or StoreUnavailable.
MigrationCount migrateToPostgres(LineStore &source, const PgTarget &target);

} // namespace quillo::server
