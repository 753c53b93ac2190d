#pragma once

// The provider inventory in the sessions database: one entry row per
// inventory key with its refresh bookkeeping, and that key's model rows in
// order. Every call goes through the session store's pool, which opens and
// migrates the database on first use; statements of several callers may run
// at once and the database serialises the writes.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "core/inventory/models.hpp"
#include "providers/inventory_identity/identity.hpp"

namespace nuvex::session {
class SessionStorage;
}

namespace nuvex::inventory {

using inventory_identity::InventoryIdentity;

// Nothing for nothing; otherwise any RFC 3339 offset, converted to UTC.
base::Result<std::optional<TimePoint>> parse_optional_datetime(const std::optional<std::string>& text);
// How a time is stored: UTC, "+00:00", the fraction in 3, 6 or 9 digits.
std::string format_inventory_time(TimePoint t);

class InventoryStorage {
 public:
  explicit InventoryStorage(std::shared_ptr<session::SessionStorage> storage) : storage_(std::move(storage)) {}

  // Nothing when the key has no entry row. A stored time that does not parse
  // or a negative stored context limit reads as absent, with a warning naming
  // the key, so one damaged row never hides the rest of the inventory.
  base::Result<std::optional<InventorySnapshot>> read_snapshot(std::string_view inventory_key,
                                                               const base::CancellationToken& token = {}) const;
  // `read_snapshot` without the model rows.
  base::Result<std::optional<InventorySnapshot>> read_entry(std::string_view inventory_key,
                                                            const base::CancellationToken& token = {}) const;
  // Stamps the attempt now and clears the last error; models stay.
  base::Result<void> mark_refresh_started(const InventoryIdentity& identity,
                                          const base::CancellationToken& token = {}) const;
  // Replaces the key's model list in one transaction, stamping both times
  // with one instant; a failure leaves the previous list whole.
  base::Result<void> store_refreshed_models_for_identity(const InventoryIdentity& identity,
                                                         const std::vector<std::string>& model_ids,
                                                         const base::CancellationToken& token = {}) const;
  // Stamps the attempt now and keeps the text; models and the last success stay.
  base::Result<void> store_refresh_error_for_identity(const InventoryIdentity& identity, std::string_view error,
                                                      const base::CancellationToken& token = {}) const;

  const std::shared_ptr<session::SessionStorage>& session_storage() const { return storage_; }

 private:
  base::Result<void> upsert_entry(const InventoryIdentity& identity, const std::optional<std::string>& error,
                                  const base::CancellationToken& token) const;

  std::shared_ptr<session::SessionStorage> storage_;
};

}  // namespace nuvex::inventory
