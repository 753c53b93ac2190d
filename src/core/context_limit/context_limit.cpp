#include "core/context_limit/context_limit.hpp"

#include <string>
#include <utility>
#include <vector>

#include "provider_types/context_limit.hpp"
#include "providers/bedrock_context_limits.hpp"
#include "providers/declarative/custom_providers.hpp"
#include "store/config/config.hpp"

namespace nuvex::context_limit {

namespace {

constexpr std::string_view kOverrideKey = "NUVEX_CONTEXT_LIMIT";

std::vector<std::pair<std::string, std::size_t>> configured_limits(std::string_view provider_name,
                                                                   std::string_view model_name) {
  std::vector<std::pair<std::string, std::size_t>> limits;
  auto add = [&](std::string name, std::size_t limit) {
    // A zero limit says nothing; it must not hide an earlier pair for the model.
    if (limit > 0) limits.emplace_back(std::move(name), limit);
  };
  if (provider_name == "aws_bedrock") {
    if (auto limit = providers::bedrock::local_context_limit(model_name)) add(std::string(model_name), *limit);
  }
  // A provider that cannot be loaded configures nothing.
  if (auto loaded = providers::declarative::load_provider(provider_name)) {
    for (auto& model : loaded->config.models) {
      if (model.context_limit) add(std::move(model.name), *model.context_limit);
    }
  }
  return limits;
}

}  // namespace

base::Expected<std::optional<std::size_t>, config::ConfigError> read_context_limit_override() {
  auto value = config::Config::global().get_param<std::size_t>(kOverrideKey);
  if (!value) {
    if (value.error().kind() == config::ConfigError::Kind::NotFound) return std::nullopt;
    return std::unexpected(std::move(value).error());
  }
  if (*value == 0) {
    return std::unexpected(config::ConfigError::deserialize("NUVEX_CONTEXT_LIMIT must be greater than 0"));
  }
  return *value;
}

base::Expected<std::size_t, config::ConfigError> get_context_limit(const provider_types::Provider& provider,
                                                                   std::string_view model_name,
                                                                   const base::CancellationToken& token) {
  auto override_limit = read_context_limit_override();
  if (!override_limit) return std::unexpected(std::move(override_limit).error());
  return provider.get_context_limit(model_name, *override_limit, token);
}

void start_context_limit_discovery(std::shared_ptr<const provider_types::Provider> provider,
                                   std::string_view model_name, const BackgroundRun& run) {
  auto override_limit = read_context_limit_override();
  if (!override_limit) return;
  auto probe = provider->context_limit_probe(model_name, *override_limit);
  if (!probe) return;
  run([provider = std::move(provider), probe = std::move(probe)](const base::CancellationToken& token) mutable {
    probe(token);
  });
}

base::Expected<std::size_t, config::ConfigError> get_local_context_limit(std::string_view provider_name,
                                                                         std::string_view model_name) {
  auto override_limit = read_context_limit_override();
  if (!override_limit) return std::unexpected(std::move(override_limit).error());
  auto resolver = provider_types::ContextLimitResolver(std::string(provider_name))
                      .with_configured_limits(configured_limits(provider_name, model_name));
  return resolver.resolve_local(model_name, *override_limit);
}

}  // namespace nuvex::context_limit
