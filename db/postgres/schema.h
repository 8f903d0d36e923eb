// The store's tables on PostgreSQL, made when missing. Call on the thread
// that holds the connection; several servers may call it at once against
// one database, each with its own connection.
#pragma once

#include "common/status.h"
#include "db/postgres/connection.h"

namespace fernwick::db::postgres {

// The schema this code writes; schema_version holds it in its one row.
inline constexpr int64_t kSchemaVersion = 1;

// Creates schema_version, players and player_states where missing, in one
// transaction behind a lock of the database's own, so servers starting
// together on an empty database neither fail nor make two schemas. ok when
// the schema is there (new or old); kStore with the engine's text, or when
// the database holds a newer schema than this code knows.
Status createSchema(Connection& conn);

}  // namespace fernwick::db::postgres
