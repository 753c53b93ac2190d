#pragma once

// The one place that orders the sources of a model's context window: an
// explicit limit, limits configured for the provider's models, the
// provider's own discovery, the canonical catalog, then a fixed fallback.

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "provider_types/provider_error.hpp"

namespace nuvex::provider_types {

// Asks the provider's service for a model's limit; nothing when it does not say.
using ContextLimitDiscovery = std::function<base::Expected<std::optional<std::size_t>, ProviderError>()>;

class ContextLimitResolver {
 public:
  static constexpr std::size_t kFallbackLimit = 128000;

  explicit ContextLimitResolver(std::string provider_name) : provider_name_(std::move(provider_name)) {}

  // Replaces the configured limits; a later pair for the same name wins.
  ContextLimitResolver with_configured_limits(std::vector<std::pair<std::string, std::size_t>> limits) &&;

  // An exact name match, else the one key equal ignoring ASCII case (none
  // when several are).
  std::optional<std::size_t> configured_limit(std::string_view model_name) const;

  std::size_t resolve_local(std::string_view model_name, std::optional<std::size_t> explicit_limit) const;
  // Runs `discover` (blocking) only when neither an explicit nor a
  // configured limit applies; its failure is logged and passed over.
  std::size_t resolve(std::string_view model_name, std::optional<std::size_t> explicit_limit,
                      const ContextLimitDiscovery& discover) const;
  // Whether `resolve` with these arguments would run its discovery.
  bool discovers(std::string_view model_name, std::optional<std::size_t> explicit_limit) const;

  const std::string& provider_name() const { return provider_name_; }

 private:
  std::size_t catalog_or_fallback(std::string_view model_name) const;

  std::string provider_name_;
  std::map<std::string, std::size_t, std::less<>> configured_limits_;
};

}  // namespace nuvex::provider_types
