#include "cli/session/completion_refresh.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <set>

#include "base/log.hpp"
#include "base/task_pool.hpp"
#include "cli/session/cli_session.hpp"
#include "providers/init/registry_cell.hpp"
#include "store/config/providers_section.hpp"

namespace nuvex::cli {

namespace {

std::mutex& inventory_reader_lock() {
  static std::mutex lock;
  return lock;
}
StoredInventoryReader& inventory_reader() {
  static StoredInventoryReader reader;
  return reader;
}

void append_new(std::vector<std::string>& list, const std::string& name) {
  if (std::ranges::find(list, name) == list.end()) list.push_back(name);
}

}  // namespace

StoredInventoryReader set_stored_inventory_reader(StoredInventoryReader reader) {
  std::lock_guard lock(inventory_reader_lock());
  return std::exchange(inventory_reader(), std::move(reader));
}

std::map<std::string, std::vector<std::string>> read_stored_inventory(const std::vector<std::string>& providers) {
  StoredInventoryReader reader;
  {
    std::lock_guard lock(inventory_reader_lock());
    reader = inventory_reader();
  }
  if (!reader) return {};
  std::vector<std::string> names = providers;
  std::ranges::sort(names);
  names.erase(std::unique(names.begin(), names.end()), names.end());

  using Read = base::Result<std::optional<std::vector<std::string>>>;
  std::vector<base::JoinHandle<Read>> pending;
  pending.reserve(names.size());
  for (const auto& name : names) {
    pending.push_back(base::spawn([reader, name]() -> Read {
      try {
        return reader(name);
      } catch (const std::exception& e) {
        return base::fail(std::string("provider inventory task panicked: ") + e.what());
      } catch (...) {
        return base::fail("provider inventory task panicked");
      }
    }));
  }
  std::map<std::string, std::vector<std::string>> out;
  bool failed = false;
  for (std::size_t i = 0; i < pending.size(); ++i) {
    auto read = pending[i].join();
    if (!read) {
      failed = true;
      base::log::debug("failed to read the provider inventory", {{"error", read.error().full_message()}});
      continue;
    }
    if (*read) out.emplace(names[i], std::move(**read));
  }
  if (failed) return {};
  return out;
}

void swap_in(SharedCompletionCache& shared, const CompletionSources& sources) {
  shared.write([&](CompletionCache& cache) {
    cache.prompts.clear();
    cache.prompt_info.clear();
    for (const auto& [extension, prompts] : sources.prompts) {
      auto& names = cache.prompts[extension];
      for (const auto& prompt : prompts) {
        names.push_back(prompt.name);
        cache.prompt_info.insert_or_assign(
            prompt.name, output::PromptInfo{prompt.name, prompt.description, prompt.arguments, extension});
      }
    }
    cache.provider_names.clear();
    for (const auto& provider : sources.providers) cache.provider_names.push_back(provider.name);
    cache.current_provider = sources.current_provider;
    cache.models.clear();
    for (const auto& provider : sources.providers) {
      std::vector<std::string> models;
      for (const auto& model : provider.known_models) append_new(models, model);
      if (auto stored = sources.inventory.find(provider.name); stored != sources.inventory.end())
        for (const auto& model : stored->second) append_new(models, model);
      if (auto configured = sources.configured_models.find(provider.name);
          configured != sources.configured_models.end())
        append_new(models, configured->second);
      cache.models.insert_or_assign(provider.name, std::move(models));
    }
  });
}

base::Result<void> refresh_completion_cache(const std::string& session_id, agents::Agent& agent,
                                            const CompletionCacheHandle& cache) {
  CompletionSources sources;

  auto stored = agent.sessions()->get_session(session_id, false, {});
  std::optional<std::filesystem::path> working_dir;
  if (stored) working_dir = stored->working_dir;
  sources.prompts =
      agent.extensions()->lease_for_working_dir(session_id, working_dir).list_prompts(base::CancellationToken());

  auto listing = NUVEX_TRY(providers::init::providers());
  for (const auto& [metadata, kind] : listing) {
    CompletionSources::Provider provider{metadata.name, {}};
    for (const auto& model : metadata.known_models) provider.known_models.push_back(model.name);
    sources.providers.push_back(std::move(provider));
  }

  auto provider = NUVEX_TRY(agent.get_provider());
  sources.current_provider = provider->get_name();

  std::vector<std::string> names;
  for (const auto& p : sources.providers) names.push_back(p.name);
  sources.inventory = read_stored_inventory(names);

  const auto& config = config::Config::global();
  for (const auto& name : names) {
    auto entry = config::providers::get_provider_entry(config, name);
    if (entry && !entry->model.empty()) sources.configured_models.insert_or_assign(name, entry->model);
  }

  swap_in(*cache, sources);
  return {};
}

base::Result<void> CliSession::refresh_completion_cache() {
  return cli::refresh_completion_cache(session_id_, *agent_, completion_cache_);
}

}  // namespace nuvex::cli
