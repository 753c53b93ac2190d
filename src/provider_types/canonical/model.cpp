#include "provider_types/canonical/model.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace nuvex::canonical {

namespace {

using base::present;

constexpr std::array<std::string_view, 5> kModalities = {"text", "image", "audio", "video", "pdf"};
constexpr std::array<std::string_view, 3> kThinkingModes = {"enabled", "adaptive", "always_on_adaptive"};

template <class E, std::size_t N>
std::optional<E> parse_word(const std::array<std::string_view, N>& words, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i)
    if (words[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

template <class T>
Result<T> in_field(std::string_view key, Result<T> r) {
  if (r) return r;
  return std::unexpected(std::move(r).error().context(fmt::format("field `{}`", key)));
}

Result<std::optional<bool>> optional_bool(Json* v, std::string_view key) {
  if (!present(v)) return std::optional<bool>();
  return std::optional<bool>(NUVEX_TRY(in_field(key, base::read_bool(*v))));
}

Result<std::optional<double>> optional_price(Json* v, std::string_view key) {
  if (!present(v)) return std::optional<double>();
  return std::optional<double>(NUVEX_TRY(in_field(key, base::read_f64(*v))));
}

Result<std::optional<std::string>> optional_text(Json* v, std::string_view key) {
  return in_field(key, base::take_optional_string(v));
}

Result<std::vector<Modality>> modality_list(Json* v, std::string_view key) {
  std::vector<Modality> out;
  if (!present(v)) return out;
  if (!v->is_array())
    return std::unexpected(base::invalid_type(*v, "a sequence").context(fmt::format("field `{}`", key)));
  for (const Json& item : v->get_ref<const Json::array_t&>()) {
    if (!item.is_string())
      return std::unexpected(base::invalid_type(item, "a string").context(fmt::format("field `{}`", key)));
    // A modality this build does not know is left out rather than refusing
    // the whole catalog.
    if (auto m = parse_modality(item.get_ref<const std::string&>())) out.push_back(*m);
  }
  return out;
}

Json modality_list_json(const std::vector<Modality>& list) {
  Json out = Json::array();
  for (Modality m : list) out.push_back(to_json(m));
  return out;
}

}  // namespace

bool CanonicalModel::has_input(Modality m) const {
  return std::ranges::find(modalities.input, m) != modalities.input.end();
}

std::string_view to_string(Modality m) { return kModalities[static_cast<std::size_t>(m)]; }
std::string_view to_string(ThinkingMode m) { return kThinkingModes[static_cast<std::size_t>(m)]; }
std::optional<Modality> parse_modality(std::string_view text) { return parse_word<Modality>(kModalities, text); }
std::optional<ThinkingMode> parse_thinking_mode(std::string_view text) {
  return parse_word<ThinkingMode>(kThinkingModes, text);
}

Json to_json(Modality m) { return Json(to_string(m)); }
Json to_json(ThinkingMode m) { return Json(to_string(m)); }

Json to_json(const Modalities& m) {
  Json out = Json::object();
  out["input"] = modality_list_json(m.input);
  out["output"] = modality_list_json(m.output);
  return out;
}

Json to_json(const Pricing& p) {
  Json out = Json::object();
  if (p.input) out["input"] = *p.input;
  if (p.output) out["output"] = *p.output;
  if (p.cache_read) out["cache_read"] = *p.cache_read;
  if (p.cache_write) out["cache_write"] = *p.cache_write;
  return out;
}

Json to_json(const Limit& l) {
  Json out = Json::object();
  out["context"] = l.context;
  if (l.output) out["output"] = *l.output;
  return out;
}

Json to_json(const CanonicalModel& m) {
  Json out = Json::object();
  out["id"] = m.id;
  out["name"] = m.name;
  if (m.family) out["family"] = *m.family;
  if (m.attachment) out["attachment"] = *m.attachment;
  if (m.reasoning) out["reasoning"] = *m.reasoning;
  if (m.thinking_mode) out["thinking_mode"] = to_json(*m.thinking_mode);
  out["tool_call"] = m.tool_call;
  if (m.temperature) out["temperature"] = *m.temperature;
  if (m.knowledge) out["knowledge"] = *m.knowledge;
  if (m.release_date) out["release_date"] = *m.release_date;
  if (m.last_updated) out["last_updated"] = *m.last_updated;
  out["modalities"] = to_json(m.modalities);
  if (m.open_weights) out["open_weights"] = *m.open_weights;
  out["cost"] = to_json(m.cost);
  out["limit"] = to_json(m.limit);
  return out;
}

Result<Modality> from_json(Json& v, Tag<Modality>) {
  if (!v.is_string()) return std::unexpected(base::invalid_type(v, "a string"));
  const auto& text = v.get_ref<const std::string&>();
  if (auto m = parse_modality(text)) return *m;
  return std::unexpected(base::unknown_variant(text, kModalities));
}

Result<ThinkingMode> from_json(Json& v, Tag<ThinkingMode>) {
  if (!v.is_string()) return std::unexpected(base::invalid_type(v, "a string"));
  const auto& text = v.get_ref<const std::string&>();
  if (auto m = parse_thinking_mode(text)) return *m;
  return std::unexpected(base::unknown_variant(text, kThinkingModes));
}

Result<Modalities> from_json(Json& v, Tag<Modalities>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct Modalities"));
  Modalities m;
  m.input = NUVEX_TRY(modality_list(base::find_member(v, "input"), "input"));
  m.output = NUVEX_TRY(modality_list(base::find_member(v, "output"), "output"));
  return m;
}

Result<Pricing> from_json(Json& v, Tag<Pricing>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct Pricing"));
  Pricing p;
  p.input = NUVEX_TRY(optional_price(base::find_member(v, "input"), "input"));
  p.output = NUVEX_TRY(optional_price(base::find_member(v, "output"), "output"));
  p.cache_read = NUVEX_TRY(optional_price(base::find_member(v, "cache_read"), "cache_read"));
  p.cache_write = NUVEX_TRY(optional_price(base::find_member(v, "cache_write"), "cache_write"));
  return p;
}

Result<Limit> from_json(Json& v, Tag<Limit>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct Limit"));
  Limit l;
  Json* context = present(base::find_member(v, "context"));
  if (!context) return std::unexpected(base::missing_field("context"));
  l.context = NUVEX_TRY(in_field("context", base::read_u64(*context)));
  if (Json* output = present(base::find_member(v, "output")))
    l.output = NUVEX_TRY(in_field("output", base::read_u64(*output)));
  return l;
}

Result<CanonicalModel> from_json(Json& v, Tag<CanonicalModel>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct CanonicalModel"));
  Json *id = nullptr, *name = nullptr, *family = nullptr, *attachment = nullptr, *reasoning = nullptr,
       *thinking_mode = nullptr, *tool_call = nullptr, *temperature = nullptr, *knowledge = nullptr,
       *release_date = nullptr, *last_updated = nullptr, *modalities = nullptr, *open_weights = nullptr,
       *cost = nullptr, *limit = nullptr;
  for (auto& [k, m] : v.get_ref<Json::object_t&>()) {
    if (k == "id") id = &m;
    else if (k == "name") name = &m;
    else if (k == "family") family = &m;
    else if (k == "attachment") attachment = &m;
    else if (k == "reasoning") reasoning = &m;
    else if (k == "thinking_mode") thinking_mode = &m;
    else if (k == "tool_call") tool_call = &m;
    else if (k == "temperature") temperature = &m;
    else if (k == "knowledge") knowledge = &m;
    else if (k == "release_date") release_date = &m;
    else if (k == "last_updated") last_updated = &m;
    else if (k == "modalities") modalities = &m;
    else if (k == "open_weights") open_weights = &m;
    else if (k == "cost") cost = &m;
    else if (k == "limit") limit = &m;
  }
  CanonicalModel m;
  m.id = NUVEX_TRY(in_field("id", base::take_required_string(id, "id")));
  m.name = NUVEX_TRY(in_field("name", base::take_required_string(name, "name")));
  m.family = NUVEX_TRY(optional_text(family, "family"));
  m.attachment = NUVEX_TRY(optional_bool(attachment, "attachment"));
  m.reasoning = NUVEX_TRY(optional_bool(reasoning, "reasoning"));
  if (present(thinking_mode))
    m.thinking_mode = NUVEX_TRY(in_field("thinking_mode", from_json(*thinking_mode, Tag<ThinkingMode>{})));
  if (present(tool_call)) m.tool_call = NUVEX_TRY(in_field("tool_call", base::read_bool(*tool_call)));
  m.temperature = NUVEX_TRY(optional_bool(temperature, "temperature"));
  m.knowledge = NUVEX_TRY(optional_text(knowledge, "knowledge"));
  m.release_date = NUVEX_TRY(optional_text(release_date, "release_date"));
  m.last_updated = NUVEX_TRY(optional_text(last_updated, "last_updated"));
  if (present(modalities)) m.modalities = NUVEX_TRY(in_field("modalities", from_json(*modalities, Tag<Modalities>{})));
  m.open_weights = NUVEX_TRY(optional_bool(open_weights, "open_weights"));
  if (present(cost)) m.cost = NUVEX_TRY(in_field("cost", from_json(*cost, Tag<Pricing>{})));
  if (present(limit)) m.limit = NUVEX_TRY(in_field("limit", from_json(*limit, Tag<Limit>{})));
  return m;
}

}  // namespace nuvex::canonical
