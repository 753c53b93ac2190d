#include "provider_types/canonical/metadata_service.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "provider_types/canonical/name_builder.hpp"

namespace nuvex::canonical {
namespace {

using base::Json;

constexpr std::string_view kServiceName = "metadata service";
constexpr std::uint64_t kDefaultContext = 128000;

// The service names three providers differently from the catalog.
std::string_view provider_name(std::string_view key) {
  if (key == "xai") return "x-ai";
  if (key == "mistral") return "mistralai";
  if (key == "llama") return "meta-llama";
  return key;
}

// Models whose document says nothing of how thinking is switched on.
std::optional<ThinkingMode> default_thinking_mode(std::string_view id) {
  static constexpr std::pair<std::string_view, ThinkingMode> kModes[] = {
      {"anthropic/claude-opus-5", ThinkingMode::Adaptive},
      {"anthropic/claude-opus-4.6", ThinkingMode::Adaptive},
      {"anthropic/claude-opus-4.7", ThinkingMode::Adaptive},
      {"anthropic/claude-opus-4.8", ThinkingMode::Adaptive},
      {"anthropic/claude-sonnet-5", ThinkingMode::Adaptive},
      {"anthropic/claude-sonnet-4.6", ThinkingMode::Adaptive},
      {"anthropic/claude-fable-5", ThinkingMode::AlwaysOnAdaptive},
      {"anthropic/claude-fable-5.1", ThinkingMode::AlwaysOnAdaptive},
      {"anthropic/claude-opus-5.5", ThinkingMode::AlwaysOnAdaptive},
      {"anthropic/claude-haiku-5.5", ThinkingMode::AlwaysOnAdaptive},
      {"anthropic/claude-sonnet-5.5", ThinkingMode::AlwaysOnAdaptive},
  };
  for (const auto& [known, mode] : kModes)
    if (known == id) return mode;
  return std::nullopt;
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> flag_of(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<double> price_of(const Json& cost, std::string_view key) {
  const Json* v = member(cost, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// Negative, fractional and too large counts are no count at all.
std::optional<std::uint64_t> count_of(const Json* limit, std::string_view key) {
  const Json* v = limit == nullptr ? nullptr : member(*limit, key);
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  const auto n = v->get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

base::Result<CanonicalModel> convert_model(std::string_view provider, const std::string& key, const Json& object,
                                           const std::string& stripped) {
  CanonicalModel m;
  auto name = text_of(object, "name");
  if (!name) return base::fail("Model " + key + " missing name");
  m.id = std::string(provider) + "/" + stripped;
  m.name = std::move(*name);
  m.family = text_of(object, "family");
  m.attachment = flag_of(object, "attachment");
  m.reasoning = flag_of(object, "reasoning");
  m.tool_call = flag_of(object, "tool_call").value_or(false);
  m.temperature = flag_of(object, "temperature");
  m.knowledge = text_of(object, "knowledge");
  m.release_date = text_of(object, "release_date");
  m.last_updated = text_of(object, "last_updated");
  m.modalities = {parse_modalities(object, "input"), parse_modalities(object, "output")};
  m.open_weights = flag_of(object, "open_weights");
  if (const Json* cost = member(object, "cost"); cost != nullptr && !cost->is_null()) {
    m.cost = {price_of(*cost, "input"), price_of(*cost, "output"), price_of(*cost, "cache_read"),
              price_of(*cost, "cache_write")};
  }
  const Json* limit = member(object, "limit");
  m.limit.context = count_of(limit, "context").value_or(kDefaultContext);
  m.limit.output = count_of(limit, "output");
  const auto mode_text = text_of(object, "thinking_mode");
  const auto mode = mode_text ? parse_thinking_mode(*mode_text) : std::nullopt;
  m.thinking_mode = mode ? mode : default_thinking_mode(m.id);
  return m;
}

// A later date beats an earlier one and a present date an absent one.
int compare_dates(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  return *a < *b ? -1 : 1;
}

// Whether `candidate` replaces `current` as the entry of their shared name:
// the shortest key (the undated alias) first, then the freshest entry, then
// the smallest key, so that the choice does not depend on document order.
bool better(const std::string& candidate_key, const CanonicalModel& candidate, const std::string& current_key,
            const CanonicalModel& current) {
  if (candidate_key.size() != current_key.size()) return candidate_key.size() < current_key.size();
  if (int c = compare_dates(candidate.last_updated, current.last_updated); c != 0) return c > 0;
  if (int c = compare_dates(candidate.release_date, current.release_date); c != 0) return c > 0;
  return candidate_key < current_key;
}

struct Choice {
  std::string key;
  CanonicalModel model;
};

}  // namespace

std::vector<Modality> parse_modalities(const Json& model, std::string_view direction) {
  const Json* modalities = member(model, "modalities");
  const Json* list = modalities == nullptr ? nullptr : member(*modalities, direction);
  if (list == nullptr || !list->is_array()) return {Modality::Text};
  std::vector<Modality> out;
  out.reserve(list->size());
  for (const Json& item : *list) {
    if (!item.is_string()) continue;
    if (auto m = parse_modality(item.get_ref<const std::string&>())) out.push_back(*m);
  }
  return out;
}

base::Result<CanonicalModelRegistry> from_metadata_service(std::string_view text) {
  const Json document = NUVEX_TRY(base::parse_json(text));
  if (!document.is_object()) return base::fail("Expected object in " + std::string(kServiceName) + " response");
  const auto empty = [] { return base::fail(std::string(kServiceName) + " catalog is empty"); };
  if (document.empty()) return empty();

  CanonicalModelRegistry registry;
  for (const auto& [provider_key, provider] : document.items()) {
    const Json* models = member(provider, "models");
    if (models == nullptr || !models->is_object()) continue;
    const std::string_view provider_text = provider_name(provider_key);
    // Registered in name order; the choice within a name is made as the
    // models come, which gives the same result as comparing them all at once.
    std::map<std::string, Choice, std::less<>> groups;
    for (const auto& [model_key, object] : models->items()) {
      std::string stripped = name_builder::strip_version_suffix(model_key);
      auto model = NUVEX_TRY(convert_model(provider_text, model_key, object, stripped));
      auto [it, inserted] = groups.try_emplace(std::move(stripped), Choice{model_key, {}});
      if (inserted) {
        it->second.model = std::move(model);
      } else if (better(model_key, model, it->second.key, it->second.model)) {
        it->second = Choice{model_key, std::move(model)};
      }
    }
    for (auto& [name, choice] : groups) registry.register_model(provider_text, name, std::move(choice.model));
  }
  if (registry.size() == 0) return empty();
  return registry;
}

}  // namespace nuvex::canonical
