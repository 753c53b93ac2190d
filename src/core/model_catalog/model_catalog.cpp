#include "core/model_catalog/model_catalog.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/log.hpp"
#include "core/agents/extension_manager/streamable_http.hpp"
#include "provider_types/canonical/catalog_cache.hpp"
#include "provider_types/canonical/registry.hpp"
#include "providers/host_rule.hpp"
#include "store/config/config.hpp"
#include "store/config/paths.hpp"

namespace nuvex::model_catalog {
namespace {

constexpr std::string_view kLogTarget = "nuvex::model_catalog";
constexpr std::string_view kUrlSetting = "NUVEX_MODEL_CATALOG_URL";
// The public model-metadata service whose document lists each provider's
// models, the form the catalog converts.
constexpr std::string_view kServiceUrl = "https://models.dev/api.json";

// How long exit waits for a cancelled download to unwind: cancelling ends
// the request at once, so this only matters for a thread stuck elsewhere.
constexpr auto kUnwindWait = std::chrono::milliseconds(500);

// Whether the download thread has returned. Shared with the thread, so it
// outlives whichever side finishes last.
struct RefreshDone {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
};

// The token of the running download, cancelled when the program exits.
std::mutex refresh_mutex;
base::CancellationToken refresh_token;
std::shared_ptr<RefreshDone> refresh_done;

}  // namespace

base::Result<std::optional<std::string>> catalog_url() {
  auto configured = config::Config::global().get_param<std::string>(kUrlSetting);
  if (!configured) return std::optional<std::string>(kServiceUrl);
  if (configured->empty()) return std::optional<std::string>();
  // The document sets the models' limits and prices and is kept for later
  // runs, so it is held to the rule of every other host setting.
  NUVEX_TRY(providers::require_https_unless_loopback(*configured, kUrlSetting));
  return std::optional<std::string>(std::move(*configured));
}

std::filesystem::path cache_folder() { return config::Paths::data_dir() / "model_catalog"; }

void initialize() {
  const std::filesystem::path folder = cache_folder();
  // Whether this process activated the cached copy: only then may the
  // download revalidate it, since a 304 would otherwise keep a copy that
  // never loads.
  auto activated = std::make_shared<std::atomic<bool>>(false);
  canonical::defer_first_load([folder, activated] {
    auto loaded = canonical::load_cached_catalog(folder);
    if (!loaded)
      base::log::write(kLogTarget, base::log::Level::Warn, "ignoring invalid cached model catalog",
                       {{"error", loaded.error().message()}});
    activated->store(loaded && *loaded);
  });
  auto url = catalog_url();
  if (!url) {
    base::log::write(kLogTarget, base::log::Level::Warn, "failed to refresh remote model catalog",
                     {{"error", url.error().message()}});
    return;
  }
  if (!*url) return;

  const base::CancellationToken token;
  auto done = std::make_shared<RefreshDone>();
  {
    std::lock_guard lock(refresh_mutex);
    refresh_token = token;
    refresh_done = done;
  }
  // Its own thread, detached: the program never waits for a download, and
  // the cache files are replaced only by renames, so one abandoned half way
  // leaves the cache whole. Exit cancels it and waits only for it to unwind,
  // since it uses the logger, the active catalog and the HTTP library, all
  // of which end with the process's static objects.
  std::thread([folder, url = std::move(**url), activated, token, done] {
    struct MarkDone {
      std::shared_ptr<RefreshDone> done;
      ~MarkDone() {
        {
          std::lock_guard lock(done->mutex);
          done->done = true;
        }
        done->changed.notify_all();
      }
    } mark{done};
    // Activated first, so that the older cache never replaces a download.
    canonical::run_deferred_load();
    auto refreshed = canonical::refresh_remote_catalog(
        folder, url, activated->load(), agents::extension_manager::streamable_http::default_user_agent(), token);
    if (!refreshed && !token.is_cancelled())
      base::log::write(kLogTarget, base::log::Level::Warn, "failed to refresh remote model catalog",
                       {{"error", refreshed.error().message()}});
  }).detach();
}

void abandon_refresh() {
  std::shared_ptr<RefreshDone> done;
  {
    std::lock_guard lock(refresh_mutex);
    refresh_token.cancel();
    done = refresh_done;
  }
  if (!done) return;
  std::unique_lock lock(done->mutex);
  done->changed.wait_for(lock, kUnwindWait, [&] { return done->done; });
}

}  // namespace nuvex::model_catalog
