#pragma once

// Renewing stored model lists from the providers themselves. Planning marks
// each job's inventory key as refreshing (in the process-wide set) and
// stamps the attempt; whoever runs a job holds a RefreshGuard for its key
// until the job ends, so no second refresh of that key starts meanwhile.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/inventory/service.hpp"

namespace nuvex::inventory {

struct RefreshJob {
  std::string provider_id;
  InventoryIdentity identity;
  bool toolshim = false;
};

enum class RefreshSkipReason { UnknownProvider, NotConfigured, DoesNotSupportRefresh, AlreadyRefreshing };

// "unknown_provider", "not_configured", "does_not_support_refresh", "already_refreshing".
std::string_view to_string(RefreshSkipReason reason);
base::Json to_json(RefreshSkipReason reason);

struct RefreshSkip {
  std::string provider_id;
  RefreshSkipReason reason;
  bool operator==(const RefreshSkip&) const = default;
};

// What the caller is told: the providers whose refresh was started.
struct RefreshPublicPlan {
  std::vector<std::string> started{};
  std::vector<RefreshSkip> skipped{};
};

struct RefreshJobPlan {
  std::vector<RefreshJob> jobs{};      // in the order examined
  std::vector<RefreshSkip> skipped{};  // likewise

  RefreshPublicPlan into_public_plan() &&;
};

// Holds one planned key as refreshing; completing it, or dropping it
// uncompleted, releases the key exactly once. Making one touches nothing:
// planning already marked the key.
class [[nodiscard]] RefreshGuard {
 public:
  explicit RefreshGuard(std::string inventory_key) : key_(std::move(inventory_key)) {}
  RefreshGuard(RefreshGuard&& other) noexcept : key_(std::move(other.key_)), completed_(other.completed_) {
    other.completed_ = true;
  }
  RefreshGuard& operator=(RefreshGuard&&) = delete;
  RefreshGuard(const RefreshGuard&) = delete;
  RefreshGuard& operator=(const RefreshGuard&) = delete;
  ~RefreshGuard() { complete(); }

  void complete();
  bool completed() const { return completed_; }

 private:
  std::string key_;
  bool completed_ = false;
};

// Examines the resolved ids in order: unknown, cannot refresh, not set up
// and already refreshing are skipped; every other gets a job, its key marked
// and its attempt stamped. A failure releases every key this call marked.
base::Result<RefreshJobPlan> plan_refresh_jobs(const ProviderInventoryService& service,
                                               const std::vector<std::string>& provider_ids);

// Keys that are not marked are ignored.
void clear_refreshing_many(const std::vector<InventoryIdentity>& identities);

// Refreshes one provider's stored list from `provider` now and returns its
// entry afterwards. Never fails: failures are stored as the entry's last
// error and logged as warnings with `provider`, `context` and `error`.
// `refresh_with_provider` for a caller that does not read the entry back.
void run_refresh_with_provider(const ProviderInventoryService& service, std::string_view provider_id,
                               const providers::ProviderHandle& provider, std::string_view context);

std::optional<ProviderInventoryEntry> refresh_with_provider(const ProviderInventoryService& service,
                                                            std::string_view provider_id,
                                                            const providers::ProviderHandle& provider,
                                                            std::string_view context);

}  // namespace nuvex::inventory
