#pragma once

// The provider-inventory tables live in the sessions database beside the
// sessions, so the session store creates them with its own schema.

#include "base/error.hpp"
#include "store/sqlite/sqlite.hpp"

namespace nuvex::inventory_tables {

// Creates both inventory tables and their index when missing. Runs on the
// caller's connection and transaction; begins and commits nothing. The first
// failing statement is returned and the later ones do not run.
base::Result<void> create_tables(sqlite::Connection& conn);

}  // namespace nuvex::inventory_tables
