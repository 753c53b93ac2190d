#include "core/model_catalog/model_catalog.hpp"

#include <string_view>

#include "base/log.hpp"
#include "core/turn/background_tasks.hpp"
#include "provider_types/canonical/catalog_cache.hpp"
#include "store/config/config.hpp"
#include "store/config/paths.hpp"

namespace nuvex::model_catalog {
namespace {

constexpr std::string_view kLogTarget = "nuvex::model_catalog";
constexpr std::string_view kUrlSetting = "NUVEX_MODEL_CATALOG_URL";
constexpr std::string_view kServiceHost = "models.nuvex-project.org";

}  // namespace

std::optional<std::string> catalog_url() {
  auto configured = config::Config::global().get_param<std::string>(kUrlSetting);
  if (!configured) return "https://" + std::string(kServiceHost) + "/api.json";
  if (configured->empty()) return std::nullopt;
  return std::move(*configured);
}

std::filesystem::path cache_folder() { return config::Paths::data_dir() / "model_catalog"; }

void initialize() {
  const std::filesystem::path folder = cache_folder();
  auto loaded = canonical::load_cached_catalog(folder);
  if (!loaded)
    base::log::write(kLogTarget, base::log::Level::Warn, "ignoring invalid cached model catalog",
                     {{"error", loaded.error().message()}});
  auto url = catalog_url();
  if (!url) return;
  // Revalidating a cached copy that did not load would let a 304 keep it.
  const bool revalidate = loaded && *loaded;
  turn::spawn_background_task([folder, url = std::move(*url), revalidate](const base::CancellationToken& token) {
    auto refreshed = canonical::refresh_remote_catalog(folder, url, revalidate, token);
    if (!refreshed && !token.is_cancelled())
      base::log::write(kLogTarget, base::log::Level::Warn, "failed to refresh remote model catalog",
                       {{"error", refreshed.error().message()}});
  });
}

}  // namespace nuvex::model_catalog
