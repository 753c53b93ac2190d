// Reading and writing 1,000 provider inventory entries (the record the
// custom protocol lists providers with: one nested list of setting keys, one
// of models, optional texts left out when absent) through the record codec's
// field tables, against a hand-written walk of the same tree.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/record_codec.hpp"
#include "protocol_types/custom_requests/providers.hpp"

namespace {

using nuvex::base::Json;
using nuvex::base::Result;
using nuvex::base::Tag;
namespace base = nuvex::base;

using ConfigKey = nuvex::protocol_types::ProviderConfigKey;
using Model = nuvex::protocol_types::ProviderInventoryModelDto;
using Entry = nuvex::protocol_types::ProviderInventoryEntryDto;

// ---- by hand, the way records were written before the tables ----

namespace hand {

Result<ConfigKey> read_key(Json& v) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct ProviderConfigKey"));
  ConfigKey k;
  k.name = NUVEX_TRY(base::take_required_string(base::find_member(v, "name"), "name"));
  k.required = NUVEX_TRY(base::read_required_bool(base::find_member(v, "required"), "required"));
  k.secret = NUVEX_TRY(base::read_required_bool(base::find_member(v, "secret"), "secret"));
  k.default_value = NUVEX_TRY(base::take_optional_string(base::find_member(v, "default")));
  k.oauth_flow = NUVEX_TRY(base::read_required_bool(base::find_member(v, "oauthFlow"), "oauthFlow"));
  k.device_code_flow = NUVEX_TRY(base::read_required_bool(base::find_member(v, "deviceCodeFlow"), "deviceCodeFlow"));
  k.primary = NUVEX_TRY(base::read_required_bool(base::find_member(v, "primary"), "primary"));
  return k;
}

Result<Model> read_model(Json& v) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct ProviderInventoryModelDto"));
  Model m;
  m.id = NUVEX_TRY(base::take_required_string(base::find_member(v, "id"), "id"));
  m.name = NUVEX_TRY(base::take_required_string(base::find_member(v, "name"), "name"));
  m.family = NUVEX_TRY(base::take_optional_string(base::find_member(v, "family")));
  if (Json* c = base::present(base::find_member(v, "contextLimit"))) m.context_limit = NUVEX_TRY(base::read_u64(*c));
  if (Json* r = base::present(base::find_member(v, "reasoning"))) m.reasoning = NUVEX_TRY(base::read_bool(*r));
  m.recommended = NUVEX_TRY(base::read_required_bool(base::find_member(v, "recommended"), "recommended"));
  return m;
}

template <class T, class F>
Result<std::vector<T>> read_list(Json* v, std::string_view key, F item) {
  if (!v) return std::unexpected(base::missing_field(key));
  if (!v->is_array()) return std::unexpected(base::invalid_type(*v, "a sequence"));
  std::vector<T> out;
  out.reserve(v->size());
  for (auto& x : v->get_ref<Json::array_t&>()) out.push_back(NUVEX_TRY(item(x)));
  return out;
}

Result<Entry> read_entry(Json& v) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct ProviderInventoryEntryDto"));
  auto text = [&](std::string_view key) { return base::take_required_string(base::find_member(v, key), key); };
  auto flag = [&](std::string_view key) { return base::read_required_bool(base::find_member(v, key), key); };
  auto maybe = [&](std::string_view key) { return base::take_optional_string(base::find_member(v, key)); };
  Entry e;
  e.provider_id = NUVEX_TRY(text("providerId"));
  e.provider_name = NUVEX_TRY(text("providerName"));
  e.description = NUVEX_TRY(text("description"));
  e.default_model = NUVEX_TRY(text("defaultModel"));
  e.configured = NUVEX_TRY(flag("configured"));
  e.available = NUVEX_TRY(flag("available"));
  e.provider_type = NUVEX_TRY(text("providerType"));
  e.acp = NUVEX_TRY(flag("acp"));
  e.visible_in_setup = NUVEX_TRY(flag("visibleInSetup"));
  e.deprecated = NUVEX_TRY(flag("deprecated"));
  e.replacement = NUVEX_TRY(maybe("replacement"));
  e.config_keys = NUVEX_TRY(read_list<ConfigKey>(base::find_member(v, "configKeys"), "configKeys", read_key));
  e.setup_steps = NUVEX_TRY(read_list<std::string>(base::find_member(v, "setupSteps"), "setupSteps",
                                                   [](Json& x) { return base::take_string(x); }));
  e.supports_refresh = NUVEX_TRY(flag("supportsRefresh"));
  e.refreshing = NUVEX_TRY(flag("refreshing"));
  e.models = NUVEX_TRY(read_list<Model>(base::find_member(v, "models"), "models", read_model));
  e.last_updated_at = NUVEX_TRY(maybe("lastUpdatedAt"));
  e.last_refresh_attempt_at = NUVEX_TRY(maybe("lastRefreshAttemptAt"));
  e.last_refresh_error = NUVEX_TRY(maybe("lastRefreshError"));
  e.stale = NUVEX_TRY(flag("stale"));
  return e;
}

Json write_key(const ConfigKey& k) {
  Json out = Json::object();
  out["name"] = k.name;
  out["required"] = k.required;
  out["secret"] = k.secret;
  out["default"] = k.default_value ? Json(*k.default_value) : Json(nullptr);
  out["oauthFlow"] = k.oauth_flow;
  out["deviceCodeFlow"] = k.device_code_flow;
  out["primary"] = k.primary;
  return out;
}

Json write_model(const Model& m) {
  Json out = Json::object();
  out["id"] = m.id;
  out["name"] = m.name;
  if (m.family) out["family"] = *m.family;
  if (m.context_limit) out["contextLimit"] = *m.context_limit;
  if (m.reasoning) out["reasoning"] = *m.reasoning;
  out["recommended"] = m.recommended;
  return out;
}

Json write_entry(const Entry& e) {
  Json out = Json::object();
  out["providerId"] = e.provider_id;
  out["providerName"] = e.provider_name;
  out["description"] = e.description;
  out["defaultModel"] = e.default_model;
  out["configured"] = e.configured;
  out["available"] = e.available;
  out["providerType"] = e.provider_type;
  out["acp"] = e.acp;
  out["visibleInSetup"] = e.visible_in_setup;
  out["deprecated"] = e.deprecated;
  if (e.replacement) out["replacement"] = *e.replacement;
  Json keys = Json::array();
  for (const auto& k : e.config_keys) keys.push_back(write_key(k));
  out["configKeys"] = std::move(keys);
  out["setupSteps"] = e.setup_steps;
  out["supportsRefresh"] = e.supports_refresh;
  out["refreshing"] = e.refreshing;
  Json models = Json::array();
  for (const auto& m : e.models) models.push_back(write_model(m));
  out["models"] = std::move(models);
  if (e.last_updated_at) out["lastUpdatedAt"] = *e.last_updated_at;
  if (e.last_refresh_attempt_at) out["lastRefreshAttemptAt"] = *e.last_refresh_attempt_at;
  if (e.last_refresh_error) out["lastRefreshError"] = *e.last_refresh_error;
  out["stale"] = e.stale;
  return out;
}

}  // namespace hand

std::vector<Entry> sample_entries() {
  std::vector<Entry> entries;
  entries.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    Entry e;
    e.provider_id = "provider-" + std::to_string(i);
    e.provider_name = "Provider number " + std::to_string(i);
    e.description = "A provider of models used to measure how records are read and written";
    e.default_model = "model-large-" + std::to_string(i % 7);
    e.configured = i % 2 == 0;
    e.available = i % 3 != 0;
    e.provider_type = i % 4 == 0 ? "Custom" : "Preferred";
    e.visible_in_setup = true;
    if (i % 10 == 0) e.replacement = "provider-" + std::to_string(i + 1);
    e.config_keys = {ConfigKey{"API_KEY", true, true, std::nullopt, false, false, true},
                     ConfigKey{"HOST", false, false, "https://api.example.com", false, false, false}};
    e.setup_steps = {"Create an account", "Copy the key"};
    e.supports_refresh = true;
    for (int m = 0; m < 4; ++m)
      e.models.push_back(Model{"model-" + std::to_string(m), "Model " + std::to_string(m),
                               m % 2 ? std::optional<std::string>("large") : std::nullopt, 128000u,
                               m == 0 ? std::optional<bool>(true) : std::nullopt, m == 1});
    if (i % 5 == 0) e.last_updated_at = "2026-01-01T00:00:00Z";
    entries.push_back(std::move(e));
  }
  return entries;
}

Json sample_tree() {
  Json tree = Json::array();
  for (const auto& e : sample_entries()) tree.push_back(hand::write_entry(e));
  return tree;
}

void BM_WriteTables(benchmark::State& state) {
  const auto entries = sample_entries();
  for (auto _ : state) {
    Json out = Json::array();
    for (const auto& e : entries) out.push_back(nuvex::protocol_types::to_json(e));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WriteTables)->Unit(benchmark::kMicrosecond);

void BM_WriteByHand(benchmark::State& state) {
  const auto entries = sample_entries();
  for (auto _ : state) {
    Json out = Json::array();
    for (const auto& e : entries) out.push_back(hand::write_entry(e));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WriteByHand)->Unit(benchmark::kMicrosecond);

// Reading consumes the tree, so each round reads a fresh copy; the copy is
// timed out.
void BM_ReadTables(benchmark::State& state) {
  const Json tree = sample_tree();
  for (auto _ : state) {
    state.PauseTiming();
    Json copy = tree;
    state.ResumeTiming();
    std::vector<Entry> out;
    out.reserve(copy.size());
    for (auto& v : copy) out.push_back(*nuvex::protocol_types::from_json(v, Tag<Entry>{}));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ReadTables)->Unit(benchmark::kMicrosecond);

void BM_ReadByHand(benchmark::State& state) {
  const Json tree = sample_tree();
  for (auto _ : state) {
    state.PauseTiming();
    Json copy = tree;
    state.ResumeTiming();
    std::vector<Entry> out;
    out.reserve(copy.size());
    for (auto& v : copy) out.push_back(*hand::read_entry(v));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ReadByHand)->Unit(benchmark::kMicrosecond);

}  // namespace
