#include "provider_types/context_limit.hpp"
#include "base/ascii.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "provider_types/canonical/canonical.hpp"

namespace nuvex::provider_types {

namespace {

using base::equal_ignoring_ascii_case;

}  // namespace

ContextLimitResolver ContextLimitResolver::with_configured_limits(
    std::vector<std::pair<std::string, std::size_t>> limits) && {
  configured_limits_.clear();
  for (auto& [name, limit] : limits) configured_limits_.insert_or_assign(std::move(name), limit);
  return std::move(*this);
}

std::optional<std::size_t> ContextLimitResolver::configured_limit(std::string_view model_name) const {
  if (auto it = configured_limits_.find(model_name); it != configured_limits_.end()) return it->second;
  std::optional<std::size_t> found;
  for (const auto& [name, limit] : configured_limits_) {
    if (!equal_ignoring_ascii_case(name, model_name)) continue;
    // Two spellings that differ only in case: no way to tell which is meant.
    if (found) return std::nullopt;
    found = limit;
  }
  return found;
}

std::size_t ContextLimitResolver::catalog_or_fallback(std::string_view model_name) const {
  if (auto record = canonical::maybe_get_canonical_model(provider_name_, model_name)) return record->limit.context;
  return kFallbackLimit;
}

std::size_t ContextLimitResolver::resolve_local(std::string_view model_name,
                                                std::optional<std::size_t> explicit_limit) const {
  if (explicit_limit) return *explicit_limit;
  if (auto limit = configured_limit(model_name)) return *limit;
  return catalog_or_fallback(model_name);
}

bool ContextLimitResolver::discovers(std::string_view model_name, std::optional<std::size_t> explicit_limit) const {
  return !explicit_limit && !configured_limit(model_name);
}

std::size_t ContextLimitResolver::resolve(std::string_view model_name, std::optional<std::size_t> explicit_limit,
                                          const ContextLimitDiscovery& discover) const {
  if (explicit_limit) return *explicit_limit;
  if (auto limit = configured_limit(model_name)) return *limit;
  if (auto discovered = discover()) {
    if (*discovered && **discovered > 0) return **discovered;
  } else {
    base::log::warn("Context-limit discovery failed; falling back", {{"provider", provider_name_},
                                                                     {"model", model_name},
                                                                     {"error", discovered.error().display()}});
  }
  return catalog_or_fallback(model_name);
}

}  // namespace nuvex::provider_types
