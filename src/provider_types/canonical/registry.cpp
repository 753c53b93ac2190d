#include "provider_types/canonical/registry.hpp"
#include "base/ascii.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

namespace nuvex::canonical {

namespace {

struct ActiveCatalog {
  std::shared_mutex mutex;
  std::optional<base::Result<CatalogHandle>> current;  // nullopt until first use
};

ActiveCatalog& active() {
  static ActiveCatalog catalog;
  return catalog;
}

base::Result<CatalogHandle> load_builtin() { return std::make_shared<const CanonicalModelRegistry>(); }

std::string key_of(std::string_view provider, std::string_view model) { return fmt::format("{}/{}", provider, model); }

using base::equal_ignoring_ascii_case;

}  // namespace

bool CanonicalModel::has_input(Modality m) const { return std::ranges::find(input_modalities, m) != input_modalities.end(); }

base::Result<CatalogHandle> CanonicalModelRegistry::bundled() {
  auto& a = active();
  {
    std::shared_lock lock(a.mutex);
    if (a.current) return *a.current;
  }
  std::unique_lock lock(a.mutex);
  if (!a.current) a.current = load_builtin();
  return *a.current;
}

base::Result<CatalogHandle> CanonicalModelRegistry::replace_active(base::Result<CatalogHandle> catalog) {
  auto& a = active();
  std::unique_lock lock(a.mutex);
  auto previous = a.current ? std::move(*a.current) : load_builtin();
  a.current = std::move(catalog);
  return previous;
}

void CanonicalModelRegistry::insert(std::string_view provider, std::string_view model, CanonicalModel record) {
  models_.insert_or_assign(key_of(provider, model), std::move(record));
}

void CanonicalModelRegistry::set_recommended(std::string provider, std::vector<std::string> models) {
  recommended_.insert_or_assign(std::move(provider), std::move(models));
}

std::optional<CanonicalModel> CanonicalModelRegistry::get(std::string_view provider, std::string_view model) const {
  auto it = models_.find(key_of(provider, model));
  if (it == models_.end()) return std::nullopt;
  return it->second;
}

const std::vector<std::string>& CanonicalModelRegistry::recommended(std::string_view provider) const {
  static const std::vector<std::string> none;
  auto it = recommended_.find(provider);
  return it == recommended_.end() ? none : it->second;
}

std::optional<std::string> CanonicalModelRegistry::canonical_id(std::string_view provider,
                                                                std::string_view model) const {
  std::string key = key_of(provider, model);
  if (models_.contains(key)) return key;
  // Keys sort by provider first, so one provider's models are one range.
  const std::string prefix = fmt::format("{}/", provider);
  for (auto it = models_.lower_bound(prefix); it != models_.end() && it->first.starts_with(prefix); ++it)
    if (equal_ignoring_ascii_case(std::string_view(it->first).substr(prefix.size()), model)) return it->first;
  return std::nullopt;
}

std::optional<CanonicalModel> maybe_get_canonical_model(std::string_view provider, std::string_view model) {
  auto catalog = CanonicalModelRegistry::bundled();
  if (!catalog) return std::nullopt;
  auto id = map_to_canonical_model(provider, model, **catalog);
  if (!id) return std::nullopt;
  const auto slash = id->find('/');
  if (slash == std::string::npos) return std::nullopt;
  return (*catalog)->get(std::string_view(*id).substr(0, slash), std::string_view(*id).substr(slash + 1));
}

std::optional<std::string> map_to_canonical_model(std::string_view provider, std::string_view model,
                                                  const CanonicalModelRegistry& catalog) {
  return catalog.canonical_id(provider, model);
}

std::vector<std::string> recommended_models_from_registry(std::string_view provider) {
  auto catalog = CanonicalModelRegistry::bundled();
  if (!catalog) return {};
  return (*catalog)->recommended(provider);
}

}  // namespace nuvex::canonical
