#include "core/inventory/models.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "provider_types/canonical/name_builder.hpp"
#include "provider_types/canonical/registry.hpp"

namespace nuvex::inventory {

namespace {

constexpr std::string_view kEndpointPrefix = "nuvex-";

std::optional<canonical::CanonicalModel> canonical_record(std::string_view family, std::string_view id) {
  auto catalog = canonical::CanonicalModelRegistry::bundled();
  if (!catalog || !*catalog) return std::nullopt;
  const auto canonical_id = canonical::name_builder::map_to_canonical_model(family, id, **catalog);
  if (!canonical_id) return std::nullopt;
  const auto slash = canonical_id->find('/');
  if (slash == std::string::npos) return std::nullopt;
  return (*catalog)->get(std::string_view(*canonical_id).substr(0, slash),
                         std::string_view(*canonical_id).substr(slash + 1));
}

// Databricks serving endpoints named like "a.b.c" are distinct deployments
// even when they serve one catalog model, so they never fold.
bool is_dotted_endpoint(std::string_view id) { return std::ranges::count(id, '.') >= 2; }

void mark_recommended(std::vector<InventoryModel>& rows) {
  std::set<std::string, std::less<>> seen;
  for (auto& row : rows) {
    if (!row.family) continue;
    if (std::ranges::find(RECOMMENDED_FAMILIES, std::string_view(*row.family)) == std::end(RECOMMENDED_FAMILIES))
      continue;
    if (seen.insert(*row.family).second) row.recommended = true;
  }
}

template <class Key>
std::vector<InventoryModel> fold(std::vector<InventoryModel> rows, Key key) {
  std::set<std::string, std::less<>> seen;
  std::vector<InventoryModel> kept;
  kept.reserve(rows.size());
  for (auto& row : rows)
    if (seen.insert(key(row)).second) kept.push_back(std::move(row));
  return kept;
}

}  // namespace

base::Json to_json(const InventoryModel& model) {
  base::Json j = base::Json::object();
  j["id"] = model.id;
  j["name"] = model.name;
  j["family"] = model.family ? base::Json(*model.family) : base::Json(nullptr);
  j["contextLimit"] = model.context_limit ? base::Json(*model.context_limit) : base::Json(nullptr);
  j["reasoning"] = model.reasoning ? base::Json(*model.reasoning) : base::Json(nullptr);
  j["recommended"] = model.recommended;
  return j;
}

InventoryModel enriched_model(std::string_view provider_family, std::string_view model_id,
                              std::optional<std::uint64_t> fallback_context_limit) {
  InventoryModel row{.id = std::string(model_id), .name = std::string(model_id)};
  if (auto record = canonical_record(provider_family, model_id)) {
    if (!record->name.empty()) row.name = record->name;
    row.family = record->family;
    row.context_limit = record->limit.context;
    row.reasoning = record->reasoning;
  } else {
    row.context_limit = fallback_context_limit;
  }
  return row;
}

std::vector<InventoryModel> enrich_model_ids_with_canonical(std::string_view provider_family,
                                                            const std::vector<std::string>& model_ids) {
  std::vector<InventoryModel> rows;
  rows.reserve(model_ids.size());
  if (provider_family == "litellm") {
    for (const auto& id : model_ids) rows.push_back({.id = id, .name = id});
    return rows;
  }
  const bool v2 = provider_family == "databricks_v2";
  for (const auto& id : model_ids) rows.push_back(enriched_model(provider_family, id, std::nullopt));
  rows = fold(std::move(rows), [&](const InventoryModel& row) {
    return v2 && is_dotted_endpoint(row.id) ? "id:" + row.id : "name:" + row.name;
  });

  if (v2 || provider_family == "databricks") {
    std::map<std::string, std::size_t, std::less<>> by_name;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (v2 && is_dotted_endpoint(rows[i].id)) continue;
      by_name.emplace(rows[i].name, i);
    }
    for (const auto& id : model_ids) {
      if (!id.starts_with(kEndpointPrefix)) continue;
      const auto found = by_name.find(enriched_model(provider_family, id, std::nullopt).name);
      if (found == by_name.end()) continue;
      auto& row = rows[found->second];
      if (!row.id.starts_with(kEndpointPrefix)) row.id = id;
    }
  }
  mark_recommended(rows);
  return rows;
}

std::vector<InventoryModel> configured_models_to_inventory(std::string_view provider_family,
                                                           const std::vector<provider_types::ModelInfo>& known_models) {
  std::vector<InventoryModel> rows;
  rows.reserve(known_models.size());
  for (const auto& model : known_models) {
    std::optional<std::uint64_t> limit;
    if (model.context_limit) limit = *model.context_limit;
    rows.push_back(enriched_model(provider_family, model.name, limit));
  }
  rows = fold(std::move(rows), [](const InventoryModel& row) { return row.name; });
  mark_recommended(rows);
  return rows;
}

std::vector<InventoryModel> inventory_models_from_snapshot(const std::optional<InventorySnapshot>& snapshot,
                                                           std::string_view provider_family,
                                                           const std::vector<provider_types::ModelInfo>& known_models,
                                                           bool supports_refresh) {
  if (supports_refresh && snapshot && (!snapshot->models.empty() || snapshot->last_updated_at)) return snapshot->models;
  return configured_models_to_inventory(provider_family, known_models);
}

}  // namespace nuvex::inventory
