#include "core/session/schema.hpp"

#include "store/inventory_tables/inventory_tables.hpp"

namespace nuvex::session {

base::Result<void> create_schema(sqlite::Connection& conn) {
  auto tx = NUVEX_TRY(conn.begin(sqlite::BeginKind::Immediate));
  NUVEX_TRY(conn.exec(kCreateSchemaVersionTable));
  auto record = NUVEX_TRY(conn.prepare(kRecordSchemaVersion));
  NUVEX_TRY(record.bind_int64(1, CURRENT_SCHEMA_VERSION));
  NUVEX_TRY(record.run());
  NUVEX_TRY(conn.exec(kCreateSessionsTable));
  NUVEX_TRY(conn.exec(kCreateMessagesTable));
  NUVEX_TRY(conn.exec(kCreateUsageLedgerTable));
  NUVEX_TRY(conn.exec(kCreateTurnLeasesTable));
  for (std::string_view index : kCreateIndexes) NUVEX_TRY(conn.exec(index));
  NUVEX_TRY(inventory_tables::create_tables(conn));
  return tx.commit();
}

}  // namespace nuvex::session
