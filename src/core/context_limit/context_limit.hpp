#pragma once

// The number of tokens a model accepts in one request: the setting
// NUVEX_CONTEXT_LIMIT when present, otherwise what the provider knows of the
// model (from its live object, or from configuration and built-in tables when
// only its name is at hand).

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/cancellation.hpp"
#include "base/expected.hpp"
#include "provider_types/provider.hpp"
#include "store/config/config_error.hpp"

namespace nuvex::context_limit {

// NUVEX_CONTEXT_LIMIT as a positive count; none when unset. Zero, or a value
// that is not a non-negative integer, is an error.
base::Expected<std::optional<std::size_t>, config::ConfigError> read_context_limit_override();

// The override, else the provider's answer for the model (which falls back to
// 128000 itself). The provider is not asked when the override cannot be read.
base::Expected<std::size_t, config::ConfigError> get_context_limit(const provider_types::Provider& provider,
                                                                   std::string_view model_name,
                                                                   const base::CancellationToken& token);

// Hands `run` work to call once on another thread (or drop): the request to
// its service that the first `get_context_limit` for this provider and model
// would make, so that it overlaps with what the caller does meanwhile; that
// call then waits for its answer instead of asking. The work holds the
// provider. Nothing is handed over when the override is set or cannot be
// read (the look-up reports that) or the provider would not ask.
using BackgroundRun = std::function<void(std::move_only_function<void(const base::CancellationToken&)> work)>;
void start_context_limit_discovery(std::shared_ptr<const provider_types::Provider> provider,
                                   std::string_view model_name, const BackgroundRun& run);

// The override, else the limit configured for the model (Bedrock's built-in
// table for "aws_bedrock", then the declarative provider of that name), else
// the canonical catalog's, else 128000.
base::Expected<std::size_t, config::ConfigError> get_local_context_limit(std::string_view provider_name,
                                                                         std::string_view model_name);

}  // namespace nuvex::context_limit
