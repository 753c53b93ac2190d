#pragma once

// The model rows of a provider's inventory, built from the ids a provider
// lists or from the known models its metadata declares, and described from
// the active canonical catalog. Plain computations: no input or output.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::inventory {

using TimePoint = std::chrono::system_clock::time_point;

struct InventoryModel {
  std::string id{};    // what is sent to the provider
  std::string name{};  // the catalog's display name, else the id
  std::optional<std::string> family{};
  std::optional<std::uint64_t> context_limit{};
  std::optional<bool> reasoning{};  // absent when the catalog does not know the model
  bool recommended = false;
  bool operator==(const InventoryModel&) const = default;
};

// The keys the ACP methods send: id, name, family, contextLimit, reasoning,
// recommended; absent values are null.
base::Json to_json(const InventoryModel& model);

// The stored state of one inventory key.
struct InventorySnapshot {
  std::vector<InventoryModel> models{};  // in stored order
  std::optional<TimePoint> last_updated_at{};
  std::optional<TimePoint> last_refresh_attempt_at{};
  std::optional<std::string> last_refresh_error{};
  bool operator==(const InventorySnapshot&) const = default;
};

// The first row of each of these families in a list is marked recommended.
inline constexpr std::string_view RECOMMENDED_FAMILIES[] = {
    "gpt", "glm", "gemma", "gpt-mini", "gemini-pro", "claude-opus", "gemini-flash", "claude-sonnet",
};

InventoryModel enriched_model(std::string_view provider_family, std::string_view model_id,
                              std::optional<std::uint64_t> fallback_context_limit);

// Rows for the ids a provider listed: one per catalog model (first id wins),
// with the endpoint-naming rules of the LiteLLM and Databricks families.
std::vector<InventoryModel> enrich_model_ids_with_canonical(std::string_view provider_family,
                                                            const std::vector<std::string>& model_ids);

// Rows for the known models of a provider's metadata.
std::vector<InventoryModel> configured_models_to_inventory(std::string_view provider_family,
                                                           const std::vector<provider_types::ModelInfo>& known_models);

// A refreshed list once one was stored (even an empty one); the known models
// until then, and always for providers that cannot be refreshed.
std::vector<InventoryModel> inventory_models_from_snapshot(const std::optional<InventorySnapshot>& snapshot,
                                                           std::string_view provider_family,
                                                           const std::vector<provider_types::ModelInfo>& known_models,
                                                           bool supports_refresh);

}  // namespace nuvex::inventory
