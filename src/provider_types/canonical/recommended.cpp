#include "provider_types/canonical/recommended.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "provider_types/canonical/name_builder.hpp"
#include "provider_types/canonical/registry.hpp"

namespace nuvex::canonical {

// The catalog's own names only: names known from the mapping report are not
// consulted yet.
std::vector<std::string> recommended_models_from_registry(std::string_view provider) {
  auto catalog = CanonicalModelRegistry::bundled();
  if (!catalog) return {};
  const std::string_view key = name_builder::map_provider_name(provider);
  struct Entry {
    std::string name;
    std::optional<std::string> date;
  };
  std::vector<Entry> entries;
  for (auto& m : (*catalog)->get_all_models_for_provider(key)) {
    if (!m.has_input(Modality::Text) || !m.tool_call) continue;
    if (key == "openai" && m.id.contains("realtime")) continue;
    if (key == "google" && (m.id.contains("deep-research") || m.id.contains("live"))) continue;
    const auto slash = m.id.find('/');
    if (slash == std::string::npos) continue;
    entries.push_back({provider_wire_name(provider, m.id, std::string_view(m.id).substr(slash + 1)), m.release_date});
  }
  std::ranges::stable_sort(entries, [](const Entry& a, const Entry& b) {
    if (a.date && b.date) return *a.date != *b.date ? *a.date > *b.date : a.name < b.name;
    if (a.date || b.date) return a.date.has_value();
    return a.name < b.name;
  });
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (auto& e : entries)
    if (seen.insert(e.name).second) out.push_back(std::move(e.name));
  return out;
}

std::string provider_wire_name(std::string_view provider, std::string_view, std::string_view model_part) {
  std::string out(model_part);
  if (name_builder::map_provider_name(provider) != "anthropic") return out;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t i = 1; i + 1 < out.size(); ++i)
    if (out[i] == '.' && digit(out[i - 1]) && digit(out[i + 1])) out[i] = '-';
  return out;
}

}  // namespace nuvex::canonical
