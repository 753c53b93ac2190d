#include "provider_types/model_config.hpp"
#include "base/ascii.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "provider_types/canonical/canonical.hpp"
#include "provider_types/model_families.hpp"

namespace nuvex::provider_types {

namespace {

constexpr std::array<std::string_view, 6> kSessionKeys = {
    "thinking_effort",           "thinking_budget",           "budget_tokens", "enable_thinking",
    "preserve_thinking_context", "preserve_unsigned_thinking"};

const Json* find_param(const std::optional<JsonMap>& params, std::string_view key) {
  if (!params) return nullptr;
  auto it = params->find(std::string(key));
  return it == params->end() ? nullptr : &it->second;
}

void set_param(std::optional<JsonMap>& params, std::string_view key, Json value) {
  if (!params) params.emplace();
  (*params)[std::string(key)] = std::move(value);
}

using base::ascii_lower;

// The name a family test looks at: a cross-region or vendor-qualified id such
// as us.vendor.glm-5.3 names its model after the second dot.
std::vector<std::string> family_name_pieces(std::string_view model_name) {
  std::string_view base = model_name;
  if (auto first = base.find('.'); first != std::string_view::npos) {
    if (auto second = base.find('.', first + 1); second != std::string_view::npos) base = base.substr(second + 1);
  }
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : ascii_lower(base)) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      piece += c;
    } else if (!piece.empty()) {
      pieces.push_back(std::move(piece));
      piece.clear();
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

bool has_run(const std::vector<std::string>& pieces, std::initializer_list<std::string_view> run) {
  if (pieces.size() < run.size()) return false;
  for (std::size_t i = 0; i + run.size() <= pieces.size(); ++i)
    if (std::ranges::equal(run, std::span(pieces).subspan(i, run.size()))) return true;
  return false;
}

std::optional<std::string_view> effort_for_suffix(std::string_view suffix) {
  if (suffix == "none") return "off";
  if (suffix == "low" || suffix == "medium" || suffix == "high") return suffix;
  if (suffix == "xhigh") return "max";
  return std::nullopt;
}

// A 32-bit float is written in its own shortest form (0.7, not
// 0.699999988079071), as it was typed.
Json float_json(float f) {
  if (!std::isfinite(f)) return nullptr;
  return std::strtod(fmt::format("{}", f).c_str(), nullptr);
}

// Past the float range the value becomes an infinity; a plain cast would be
// undefined there.
float narrow_to_float(double d) {
  if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (d < std::numeric_limits<float>::lowest()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

}  // namespace

ModelConfig::ModelConfig(std::string name) : model_name(std::move(name)) { normalize_effort_suffix(); }

template <>
std::optional<std::string> ModelConfig::request_param<std::string>(std::string_view key) const {
  const Json* v = find_param(request_params, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

template <>
std::optional<bool> ModelConfig::request_param<bool>(std::string_view key) const {
  const Json* v = find_param(request_params, key);
  if (!v) return std::nullopt;
  auto b = base::read_bool(*v);
  return b ? std::optional<bool>(*b) : std::nullopt;
}

template <>
std::optional<std::int32_t> ModelConfig::request_param<std::int32_t>(std::string_view key) const {
  const Json* v = find_param(request_params, key);
  if (!v) return std::nullopt;
  auto i = base::read_i32(*v);
  return i ? std::optional<std::int32_t>(*i) : std::nullopt;
}

std::optional<ThinkingEffort> ModelConfig::thinking_effort() const {
  auto text = request_param<std::string>("thinking_effort");
  if (!text) return std::nullopt;
  auto effort = parse_thinking_effort(*text);
  return effort ? std::optional<ThinkingEffort>(*effort) : std::nullopt;
}

std::optional<std::string> ModelConfig::cache_ttl() const { return request_param<std::string>("cache_ttl"); }

bool ModelConfig::prompt_cache_disabled() const { return request_param<bool>("disable_prompt_cache").value_or(false); }

bool ModelConfig::is_reasoning_model() const {
  if (reasoning) return *reasoning;
  if (provider_types::is_openai_responses_model(model_name)) return true;
  const std::string lower = ascii_lower(model_name);
  if (lower.contains("claude")) return true;
  if (lower.starts_with("gemini-3") || lower.contains("/gemini-3") || lower.contains("-gemini-3")) return true;
  if (is_glm_5_3_reasoning_model() || is_kimi_k3_reasoning_model()) return true;
  return provider_types::is_xai_reasoning_model(model_name);
}

bool ModelConfig::is_glm_5_3_reasoning_model() const {
  return has_run(family_name_pieces(model_name), {"glm", "5", "3"});
}

bool ModelConfig::is_kimi_k3_reasoning_model() const {
  return has_run(family_name_pieces(model_name), {"kimi", "k3"});
}

std::shared_ptr<const canonical::CanonicalModel> ModelConfig::canonical_model(std::string_view model_name,
                                                                              std::string_view provider_name) {
  if (auto record = canonical::maybe_get_canonical_model(provider_name, model_name)) return record;
  auto split = provider_types::extract_reasoning_effort(model_name);
  if (split.base == model_name) return nullptr;
  return canonical::maybe_get_canonical_model(provider_name, split.base);
}

void ModelConfig::normalize_effort_suffix() {
  if (!provider_types::is_openai_responses_model(model_name) && !provider_types::supports_xai_reasoning_effort(model_name)) return;
  const auto dash = model_name.rfind('-');
  const std::string_view last =
      dash == std::string::npos ? std::string_view(model_name) : std::string_view(model_name).substr(dash + 1);
  auto effort = effort_for_suffix(last);
  if (!effort) return;
  const std::string effort_text(*effort);
  model_name.resize(dash == std::string::npos ? 0 : dash);
  if (!find_param(request_params, "thinking_effort")) set_param(request_params, "thinking_effort", effort_text);
}

ModelConfig ModelConfig::with_merged_request_params(JsonMap params) && {
  if (!request_params) {
    request_params = std::move(params);
  } else {
    for (auto& [key, value] : params) (*request_params)[key] = std::move(value);
  }
  return std::move(*this);
}

ModelConfig ModelConfig::with_cache_ttl(std::string ttl) && {
  JsonMap params;
  params.emplace("cache_ttl", std::move(ttl));
  return std::move(*this).with_merged_request_params(std::move(params));
}

ModelConfig ModelConfig::with_cache_ttl_clamped() && {
  // For services that offer only the five-minute cache.
  if (auto ttl = cache_ttl(); ttl && *ttl != "5m") return std::move(*this).with_cache_ttl("5m");
  return std::move(*this);
}

ModelConfig ModelConfig::without_cache_ttl() && {
  if (request_params) {
    request_params->erase("cache_ttl");
    if (request_params->empty()) request_params.reset();
  }
  return std::move(*this);
}

ModelConfig ModelConfig::with_prompt_cache_disabled() && {
  JsonMap params;
  params.emplace("disable_prompt_cache", true);
  return std::move(*this).with_merged_request_params(std::move(params));
}

ModelConfig ModelConfig::with_thinking_effort(ThinkingEffort effort) && {
  set_param(request_params, "thinking_effort", std::string(to_string(effort)));
  return std::move(*this);
}

ModelConfig ModelConfig::with_default_thinking_effort(std::optional<ThinkingEffort> effort) && {
  if (effort && !request_param<std::string>("thinking_effort")) return std::move(*this).with_thinking_effort(*effort);
  return std::move(*this);
}

ModelConfig ModelConfig::with_toolshim_model(std::optional<std::string> model) && {
  toolshim_model = std::move(model);
  return std::move(*this);
}

ModelConfig ModelConfig::with_canonical_limits(std::string_view provider_name) && {
  auto record = canonical_model(model_name, provider_name);
  if (!record) return std::move(*this);
  if (!max_tokens && record->limit.output && *record->limit.output < record->limit.context) {
    max_tokens = static_cast<std::int32_t>(
        std::min<std::uint64_t>(*record->limit.output, std::numeric_limits<std::int32_t>::max()));
  }
  if (!reasoning) reasoning = record->reasoning;
  if (!supports_vision) supports_vision = record->has_input(canonical::Modality::Image);
  return std::move(*this);
}

ModelConfig ModelConfig::with_canonical_vision_support(std::string_view provider_name) && {
  if (supports_vision) return std::move(*this);
  if (auto record = canonical_model(model_name, provider_name))
    supports_vision = record->has_input(canonical::Modality::Image);
  return std::move(*this);
}

ModelConfig ModelConfig::with_inherited_session_settings_from(const ModelConfig* previous,
                                                              std::optional<JsonMap> overrides) && {
  if (previous && previous->request_params && !previous->request_params->empty()) {
    for (std::string_view key : kSessionKeys) {
      const Json* value = find_param(previous->request_params, key);
      if (!value) continue;
      if (!request_params) request_params.emplace();
      if (!find_param(request_params, key)) (*request_params)[std::string(key)] = *value;
    }
  }
  if (overrides) return std::move(*this).with_merged_request_params(std::move(*overrides));
  return std::move(*this);
}

Json to_json(const ModelConfig& c) {
  Json out = Json::object();
  out["model_name"] = c.model_name;
  out["temperature"] = c.temperature ? float_json(*c.temperature) : Json(nullptr);
  out["max_tokens"] = c.max_tokens ? Json(*c.max_tokens) : Json(nullptr);
  out["toolshim"] = c.toolshim;
  out["toolshim_model"] = c.toolshim_model ? Json(*c.toolshim_model) : Json(nullptr);
  if (c.request_params) out["request_params"] = Json(*c.request_params);
  if (c.reasoning) out["reasoning"] = *c.reasoning;
  if (c.supports_vision) out["supports_vision"] = *c.supports_vision;
  return out;
}

Result<ModelConfig> from_json(Json& v, Tag<ModelConfig>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct ModelConfig"));
  ModelConfig c;
  c.model_name = NUVEX_TRY(base::take_required_string(base::find_member(v, "model_name"), "model_name"));
  if (Json* limit = base::present(base::find_member(v, "context_limit")))
    c.context_limit = NUVEX_TRY(base::read_u64(*limit));
  if (Json* temperature = base::present(base::find_member(v, "temperature")))
    c.temperature = narrow_to_float(NUVEX_TRY(base::read_f64(*temperature)));
  if (Json* max_tokens = base::present(base::find_member(v, "max_tokens")))
    c.max_tokens = NUVEX_TRY(base::read_i32(*max_tokens));
  c.toolshim = NUVEX_TRY(base::read_required_bool(base::find_member(v, "toolshim"), "toolshim"));
  c.toolshim_model = NUVEX_TRY(base::take_optional_string(base::find_member(v, "toolshim_model")));
  if (auto params = NUVEX_TRY(base::take_optional_object(base::find_member(v, "request_params"))))
    c.request_params = std::move(params->get_ref<Json::object_t&>());
  if (Json* reasoning = base::present(base::find_member(v, "reasoning")))
    c.reasoning = NUVEX_TRY(base::read_bool(*reasoning));
  if (Json* vision = base::present(base::find_member(v, "supports_vision")))
    c.supports_vision = NUVEX_TRY(base::read_bool(*vision));
  c.normalize_effort_suffix();
  return c;
}

}  // namespace nuvex::provider_types
