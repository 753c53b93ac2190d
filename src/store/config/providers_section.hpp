#pragma once

// The "providers" section of the settings (the providers the user has set up,
// each with its chosen model) and the provider and model in use. The legacy
// keys NUVEX_PROVIDER and NUVEX_MODEL of older settings are still honoured as
// fallbacks. Reads never fail and take no lock: an unreadable value counts as
// absent. Writes go through the user file under the store's write lock.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/config/config.hpp"
#include "store/config/section_entries.hpp"

namespace nuvex::config::providers {

// Provider name to entry, in section order.
using ProvidersMap = std::vector<std::pair<std::string, ProviderEntry>>;

// Keeps the entries that read as a ProviderEntry; every other pair is logged
// ("Skipping malformed provider config entry") and dropped.
ProvidersMap parse_providers_map(Mapping raw);

std::optional<ProviderEntry> get_provider_entry(const Config& config, std::string_view name);
// Rewrites the whole section from its parsed form, so malformed entries
// leave the file here. A section that is no mapping refuses the change and
// stays as written.
ConfigResult<void> set_provider_entry(const Config& config, std::string_view name, const ProviderEntry& entry);

// The NUVEX_PROVIDER variable, else "active_provider", else the legacy key.
std::optional<std::string> get_active_provider(const Config& config);
// Stores `active_provider` and gives the provider a fresh, enabled and
// configured entry with `model`, in one write.
ConfigResult<void> set_active_provider(const Config& config, std::string_view name, std::string_view model);
// Deletes "active_provider", "NUVEX_PROVIDER" and "NUVEX_MODEL" from the user file.
ConfigResult<void> clear_active_provider(const Config& config);

// The NUVEX_MODEL variable, else the active provider's chosen model, else the
// legacy key.
std::optional<std::string> get_active_model(const Config& config);

}  // namespace nuvex::config::providers
