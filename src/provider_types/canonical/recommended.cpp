#include "provider_types/canonical/recommended.hpp"

#include <algorithm>
#include <initializer_list>
#include <tuple>

#include "provider_types/canonical/builtin_tables.hpp"
#include "provider_types/canonical/name_builder.hpp"
#include "provider_types/canonical/registry.hpp"

namespace nuvex::canonical {

namespace mapping_report {

namespace {

// The report's two parts that change behaviour, from the tables the build
// compiled it into.
Report load() {
  Report out;
  const auto mappings = builtin::report_mappings();
  out.all_mappings.reserve(builtin::report_providers().size());
  for (const builtin::ProviderMappings& p : builtin::report_providers()) {
    std::vector<Mapping> list;
    list.reserve(p.count);
    for (const builtin::Mapping& m : mappings.subspan(p.first, p.count))
      list.push_back({std::string(builtin::text(m.provider_model)), builtin::optional_text(m.canonical_model)});
    out.all_mappings.emplace_back(std::string(builtin::text(p.provider)), std::move(list));
  }
  out.unmapped_models.reserve(builtin::report_unmapped().size());
  for (const builtin::Unmapped& u : builtin::report_unmapped())
    out.unmapped_models.push_back({std::string(builtin::text(u.provider)), std::string(builtin::text(u.model))});
  return out;
}

}  // namespace

const std::vector<Mapping>* Report::mappings_of(std::string_view provider) const {
  auto it = std::ranges::find(all_mappings, provider, &std::pair<std::string, std::vector<Mapping>>::first);
  return it == all_mappings.end() ? nullptr : &it->second;
}

const Report& report() {
  static const Report parsed = load();
  return parsed;
}

}  // namespace mapping_report

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::ranges::any_of(needles, [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

// The catalog writes versions with dots (claude-sonnet-4.5), the Anthropic
// API with dashes (claude-sonnet-4-5).
std::string dashed_versions(std::string_view model) {
  std::string out(model);
  for (std::size_t i = 1; i + 1 < model.size(); ++i)
    if (model[i] == '.' && is_ascii_digit(model[i - 1]) && is_ascii_digit(model[i + 1])) out[i] = '-';
  return out;
}

struct Candidate {
  std::string name;
  std::optional<std::string> release_date;
};

// Dated before undated; later dates first (compared as text); then by name.
bool sorts_before(const Candidate& a, const Candidate& b) {
  if (a.release_date.has_value() != b.release_date.has_value()) return a.release_date.has_value();
  if (a.release_date && *a.release_date != *b.release_date) return *a.release_date > *b.release_date;
  return a.name < b.name;
}

}  // namespace

std::string provider_wire_name(std::string_view provider, std::string_view canonical_id, std::string_view model_part) {
  if (name_builder::map_provider_name(provider) == "anthropic") return dashed_versions(model_part);
  const auto& report = mapping_report::report();
  if (const auto* mappings = report.mappings_of(provider)) {
    // A "-latest" alias follows the model, so it beats a dated or bare name;
    // then the shortest, then byte order; ties keep the report's order.
    auto key = [](const std::string& name) { return std::tuple(name.ends_with("-latest") ? 0 : 1, name.size(), name); };
    const mapping_report::Mapping* best = nullptr;
    for (const auto& m : *mappings) {
      if (m.canonical_model != canonical_id) continue;
      if (!best || key(m.provider_model) < key(best->provider_model)) best = &m;
    }
    if (best) return best->provider_model;
  }
  const std::string latest = std::string(model_part) + "-latest";
  for (const auto& u : report.unmapped_models)
    if (u.provider == provider && u.model == latest) return latest;
  return std::string(model_part);
}

std::vector<std::string> recommended_models_from_registry(std::string_view provider) {
  auto catalog = CanonicalModelRegistry::bundled();
  if (!catalog) return {};
  const std::string_view key = name_builder::map_provider_name(provider);

  std::vector<Candidate> candidates;
  for (auto& model : (*catalog)->get_all_models_for_provider(key)) {
    if (!model.has_input(Modality::Text) || !model.tool_call) continue;
    if (key == "openai" && contains_any(model.id, {"realtime"})) continue;
    if (key == "google" && contains_any(model.id, {"deep-research", "live"})) continue;
    const auto slash = model.id.find('/');
    if (slash == std::string::npos) continue;
    candidates.push_back({provider_wire_name(provider, model.id, std::string_view(model.id).substr(slash + 1)),
                          std::move(model.release_date)});
  }

  // The report knows API names of these two providers that the catalog's
  // ids do not spell out (dated and "-latest" aliases).
  if (provider == "xai" || provider == "google") {
    if (const auto* mappings = mapping_report::report().mappings_of(provider)) {
      for (const auto& m : *mappings) {
        if (provider == "google" &&
            contains_any(m.provider_model, {"deep-research", "live", "image", "tts", "embedding"}))
          continue;
        candidates.push_back({m.provider_model, std::nullopt});
      }
    }
  }

  std::ranges::stable_sort(candidates, sorts_before);
  std::vector<std::string> names;
  names.reserve(candidates.size());
  for (auto& c : candidates)
    if (std::ranges::find(names, c.name) == names.end()) names.push_back(std::move(c.name));
  return names;
}

}  // namespace nuvex::canonical
