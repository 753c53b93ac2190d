// The extensions of a session: which are connected, in which directory and
// container, under which locks, and the set stored with the session so a
// later agent restores it.

#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "base/task_pool.hpp"
#include "core/agents/agent.hpp"
#include "core/session/extension_data.hpp"

namespace nuvex::agents {

namespace {

using config::ExtensionConfig;
using extension::ExtensionError;

ExtensionLoadResult failed(const ExtensionConfig& extension, const ExtensionError& error) {
  const std::string text = error.display();
  base::log::warn(fmt::format("Failed to load extension {}: {}", extension.name(), text));
  return {extension.name(), false, text};
}

// Connected by another process: the provider runs them itself.
bool runs_in_the_provider(const ExtensionConfig& extension) {
  return std::holds_alternative<ExtensionConfig::Stdio>(extension.kind) ||
         std::holds_alternative<ExtensionConfig::StreamableHttp>(extension.kind);
}

// Runs `make(i)` for every index on the task pool and joins them in order.
template <class F>
std::vector<ExtensionLoadResult> join_all(std::size_t n, F make) {
  std::vector<base::JoinHandle<ExtensionLoadResult>> running;
  running.reserve(n);
  for (std::size_t i = 0; i < n; ++i) running.push_back(base::spawn([make, i] { return make(i); }));
  std::vector<ExtensionLoadResult> out;
  out.reserve(n);
  for (auto& handle : running) out.push_back(handle.join());
  return out;
}

}  // namespace

base::Json to_json(const ExtensionLoadResult& result) {
  base::Json out = base::Json::object();
  out["name"] = result.name;
  out["success"] = result.success;
  out["error"] = result.error ? base::Json(*result.error) : base::Json(nullptr);
  return out;
}

base::Result<bool> has_unique_persisted_extension(const std::vector<ExtensionConfig>& extensions,
                                                  std::string_view key) {
  bool found = false;
  for (const auto& extension : extensions) {
    if (extension.key() != key) continue;
    if (found) return base::fail(fmt::format("Duplicate session extension key '{}'", key));
    found = true;
  }
  return found;
}

namespace {

// The set a bulk add stores: what was running before and is not among
// `requested`, then every requested extension that did not fail, in the
// order asked for. The loads finish in any order, and the set must read the
// same on every start so that it is not written again; an extension this
// agent has no client for (a row a later build fills in, the scheduler
// without one) stays the session's, as its start stored it.
std::vector<ExtensionConfig> bulk_stored_set(const std::vector<ExtensionConfig>& requested,
                                             const std::vector<ExtensionLoadResult>& results,
                                             const std::vector<ExtensionConfig>& running) {
  auto running_as = [&](const ExtensionConfig& extension) {
    return std::ranges::find_if(running, [&](const ExtensionConfig& r) { return r.key() == extension.key(); });
  };
  std::vector<ExtensionConfig> out;
  for (const auto& extension : running)
    if (std::ranges::none_of(requested, [&](const ExtensionConfig& r) { return r.key() == extension.key(); }))
      out.push_back(extension);
  for (std::size_t i = 0; i < requested.size() && i < results.size(); ++i) {
    if (results[i].success) {
      out.push_back(requested[i]);
    } else if (auto kept = running_as(requested[i]); kept != running.end()) {
      // A failed reconnect leaves the one that ran before.
      out.push_back(*kept);
    }
  }
  return out;
}

}  // namespace

// Holds the container lock while connecting, so single adds run one after
// another.
extension::ExtensionResult<void> Agent::add_extension_in_session(const ExtensionConfig& extension,
                                                                 std::string_view session_id) {
  auto session = config_.session_manager->get_session(session_id, false, {});
  if (!session)
    return std::unexpected(ExtensionError::setup(
        fmt::format("Failed to get session '{}': {}", session_id, session.error().full_message())));
  std::lock_guard lock(container_mu_);
  return extension_manager_->add_extension(extension, session->working_dir, container_, std::string(session_id));
}

extension::ExtensionResult<void> Agent::add_extension(const ExtensionConfig& extension, std::string_view session_id) {
  NUVEX_TRY(add_extension_in_session(extension, session_id));
  if (auto stored = persist_extension_state(session_id); !stored) {
    const std::string text = "Failed to persist extension state: " + stored.error().full_message();
    base::log::error(text);
    return std::unexpected(ExtensionError::setup(text));
  }
  return {};
}

base::Result<std::vector<ExtensionLoadResult>> Agent::add_extensions_bulk(
    const std::vector<ExtensionConfig>& extensions, std::string_view session_id, const base::CancellationToken& token,
    std::optional<std::filesystem::path> working_dir) {
  const std::optional<extension_manager::Container> copied = container();
  const std::string id(session_id);
  std::vector<ExtensionLoadResult> results;
  {
    // One read of the session for all of them: each add reading it for
    // itself opened a database connection per extension at once.
    auto scope = extension_manager_->enter_session(id, std::move(working_dir));
    if (!scope) {
      base::log::warn("Failed to get session for bulk load: " + scope.error().display());
      for (const auto& extension : extensions) results.push_back(failed(extension, scope.error()));
    } else {
      results = join_all(extensions.size(), [&](std::size_t i) {
        const auto& extension = extensions[i];
        auto added = extension_manager_->add_extension_in(*scope, extension, copied, id, token);
        return added ? ExtensionLoadResult{extension.name(), true, std::nullopt} : failed(extension, added.error());
      });
    }
  }
  NUVEX_TRY(persist_extension_configs(bulk_stored_set(extensions, results, get_extension_configs()), session_id));
  return results;
}

std::vector<ExtensionLoadResult> Agent::load_extensions_from_session(const session::Session& session) {
  auto state = session::EnabledExtensionsState::from_extension_data(session.extension_data);
  if (!state) {
    base::log::warn(fmt::format("No extensions found in session {}. This is unexpected.", session.id));
    return {};
  }
  auto current = get_provider();
  const bool provider_runs_some = current && (*current)->manages_own_context();
  std::vector<const ExtensionConfig*> load;
  bool set_aside = false;
  for (const auto& extension : state->extensions) {
    if (provider_runs_some && runs_in_the_provider(extension)) {
      set_aside = true;
      continue;
    }
    load.push_back(&extension);
  }

  // The caller holds the row: its directory serves every connect, which
  // then run side by side instead of each reading the session twice and
  // waiting for the one before it.
  const std::optional<extension_manager::Container> copied = container();
  std::vector<ExtensionLoadResult> results;
  {
    auto scope = extension_manager_->enter_session(session.id, session.working_dir);
    if (!scope) {
      for (const auto* extension : load) results.push_back(failed(*extension, scope.error()));
    } else {
      results = join_all(load.size(), [&](std::size_t i) {
        const auto& extension = *load[i];
        if (extension_manager_->is_extension_enabled(extension.name())) {
          base::log::debug(fmt::format("Extension {} already loaded, skipping", extension.name()));
          return ExtensionLoadResult{extension.name(), true, std::nullopt};
        }
        auto added = extension_manager_->add_extension_in(*scope, extension, copied, session.id);
        return added ? ExtensionLoadResult{extension.name(), true, std::nullopt} : failed(extension, added.error());
      });
    }
  }

  const bool any_success = std::ranges::any_of(results, &ExtensionLoadResult::success);
  if (any_success && !set_aside) {
    // Kept in the session's own order rather than the order the connects
    // finished in, so a session whose extensions all came up writes nothing.
    std::vector<ExtensionConfig> requested;
    requested.reserve(load.size());
    for (const auto* extension : load) requested.push_back(*extension);
    if (auto stored =
            persist_extension_configs(bulk_stored_set(requested, results, get_extension_configs()), session.id);
        !stored)
      base::log::warn("Failed to persist extension state after bulk load: " + stored.error().full_message());
  }
  return results;
}

base::Result<void> Agent::persist_extension_state(std::string_view session_id) {
  return persist_extension_configs(extension_manager_->get_extension_configs(), session_id);
}

base::Result<void> Agent::persist_extension_configs(const std::vector<ExtensionConfig>& extensions,
                                                    std::string_view session_id) {
  // Read and written back in one transaction, so the other states of the
  // session (a to-do pad written meanwhile) are kept.
  const session::EnabledExtensionsState state(extensions);
  NUVEX_TRY(config_.session_manager->update_extension_data(
      session_id, [&](session::ExtensionData& data) -> base::Result<void> {
        if (auto written = state.to_extension_data(data); !written)
          return base::fail("Failed to serialize extension state: " + written.error().full_message());
        return {};
      }));
  return {};
}

extension::ExtensionResult<void> Agent::update_extension_working_dir(std::string_view session_id,
                                                                     const std::filesystem::path& working_dir) {
  std::lock_guard lock(container_mu_);
  return extension_manager_->update_working_dir(working_dir, std::string(session_id), container_);
}

std::vector<ExtensionConfig> Agent::get_extension_configs() const {
  return extension_manager_->get_extension_configs();
}

std::map<std::string, std::vector<mcp::Prompt>> Agent::list_extension_prompts() const {
  return extension_manager_->current_lease("").list_prompts(base::CancellationToken());
}

base::Result<mcp::GetPromptResult> Agent::get_prompt(std::string_view name, const base::Json& arguments,
                                                     std::string_view session_id) const {
  // Held until the server answers, so the extension cannot go away meanwhile.
  const auto lease = extension_manager_->current_lease(std::string(session_id));
  for (const auto& [extension, prompts] : lease.list_prompts(base::CancellationToken())) {
    for (const auto& prompt : prompts)
      if (prompt.name == name) return lease.get_prompt(extension, prompt.name, arguments, base::CancellationToken());
  }
  return base::fail(fmt::format("Prompt '{}' not found", name));
}

base::Result<void> Agent::remove_extension(std::string_view name, std::string_view session_id) {
  const std::string key = config::extensions::name_to_key(name);
  auto session = NUVEX_TRY(config_.session_manager->get_session(session_id, false, {}));
  auto state = session::EnabledExtensionsState::from_extension_data(session.extension_data);
  const std::vector<ExtensionConfig> stored = state ? std::move(state->extensions) : std::vector<ExtensionConfig>{};
  if (!NUVEX_TRY(has_unique_persisted_extension(stored, key))) return {};
  extension_manager_->remove_extension(key);
  if (auto persisted = persist_extension_state(session_id); !persisted) {
    const std::string text = "Failed to persist extension state: " + persisted.error().full_message();
    base::log::error(text);
    return base::fail(text);
  }
  return {};
}

}  // namespace nuvex::agents
