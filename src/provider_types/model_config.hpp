#pragma once

// Which model a provider call talks to and with which settings. Besides the
// typed fields it carries an open map of request parameters (thinking effort,
// prompt-cache settings, thinking budgets, ...) that the wire formats read by
// key.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/record.hpp"
#include "provider_types/canonical/model.hpp"
#include "provider_types/thinking.hpp"

namespace nuvex::provider_types {

using base::Json;
using base::Result;
using base::Tag;

// Request parameters: key to JSON value, in insertion order.
using JsonMap = Json::object_t;

struct ModelConfig {
  std::string model_name;
  // Read from the stored form but never written back.
  std::optional<std::size_t> context_limit;
  std::optional<float> temperature;
  std::optional<std::int32_t> max_tokens;
  bool toolshim = false;
  std::optional<std::string> toolshim_model;
  std::optional<JsonMap> request_params;
  // Absent: the model name decides.
  std::optional<bool> reasoning;
  std::optional<bool> supports_vision;
  // Extra HTTP headers of every request; not part of the stored form.
  std::optional<std::map<std::string, std::string>> request_headers;

  ModelConfig() = default;
  // All other fields absent, then the effort suffix of the name is normalised.
  explicit ModelConfig(std::string model_name);

  bool operator==(const ModelConfig&) const = default;

  // Absent when the key is missing or its value does not convert to T.
  // Defined for std::string, bool and std::int32_t.
  template <class T>
  std::optional<T> request_param(std::string_view key) const;

  std::optional<ThinkingEffort> thinking_effort() const;
  std::optional<std::string> cache_ttl() const;
  bool prompt_cache_disabled() const;

  bool is_reasoning_model() const;
  bool is_glm_5_3_reasoning_model() const;
  bool is_kimi_k3_reasoning_model() const;

  // The catalog record of (provider, model), retried without a trailing
  // reasoning-effort suffix of a responses-style model name.
  static std::shared_ptr<const canonical::CanonicalModel> canonical_model(std::string_view model_name,
                                                                          std::string_view provider_name);

  // Moves a trailing "-none|low|medium|high|xhigh" of a reasoning-effort model
  // name into the "thinking_effort" parameter (an existing one wins).
  void normalize_effort_suffix();

  ModelConfig with_merged_request_params(JsonMap params) &&;
  ModelConfig with_cache_ttl(std::string ttl) &&;
  // Any cache_ttl text other than "5m" becomes "5m".
  ModelConfig with_cache_ttl_clamped() &&;
  ModelConfig without_cache_ttl() &&;
  ModelConfig with_prompt_cache_disabled() &&;
  ModelConfig with_thinking_effort(ThinkingEffort effort) &&;
  // Sets the effort only when no text "thinking_effort" is present.
  ModelConfig with_default_thinking_effort(std::optional<ThinkingEffort> effort) &&;
  ModelConfig with_toolshim_model(std::optional<std::string> model) &&;
  // Fills absent max_tokens, reasoning and supports_vision from the catalog.
  ModelConfig with_canonical_limits(std::string_view provider_name) &&;
  ModelConfig with_canonical_vision_support(std::string_view provider_name) &&;
  // Carries the session-level thinking settings of `previous` over (this
  // configuration's own values win), then merges `overrides` on top.
  ModelConfig with_inherited_session_settings_from(const ModelConfig* previous,
                                                   std::optional<JsonMap> overrides) &&;
};

template <>
std::optional<std::string> ModelConfig::request_param<std::string>(std::string_view key) const;
template <>
std::optional<bool> ModelConfig::request_param<bool>(std::string_view key) const;
template <>
std::optional<std::int32_t> ModelConfig::request_param<std::int32_t>(std::string_view key) const;

Json to_json(const ModelConfig&);
Result<ModelConfig> from_json(Json&, Tag<ModelConfig>);

}  // namespace nuvex::provider_types
