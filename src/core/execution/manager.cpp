#include "core/execution/manager.hpp"

#include <fmt/format.h>

#include <iterator>
#include <utility>

#include "base/log.hpp"
#include "core/session/session_manager.hpp"
#include "core/tools/register.hpp"
#include "provider_types/provider_error.hpp"
#include "providers/model_setup.hpp"
#include "store/config/config.hpp"
#include "store/config/permission_file.hpp"
#include "store/config/providers_section.hpp"

namespace nuvex::execution {

using agents::Agent;
using agents::AgentConfig;

std::shared_ptr<AgentManager> AgentManager::create(std::optional<std::size_t> max_agents, AgentConfig config) {
  const std::size_t capacity = max_agents && *max_agents != 0 ? *max_agents : kDefaultCapacity;
  return std::make_shared<AgentManager>(capacity, std::move(config));
}

AgentManager::AgentManager(std::size_t capacity, AgentConfig config)
    : capacity_(capacity == 0 ? kDefaultCapacity : capacity), config_(std::move(config)) {}

std::size_t AgentManager::capacity_from_settings() {
  auto max = config::Config::global().get_nuvex_max_active_agents();
  return max && *max != 0 ? *max : kDefaultCapacity;
}

base::Result<std::shared_ptr<AgentManager>> AgentManager::instance() {
  // Held through the first build, so concurrent first callers share it.
  static std::mutex mu;
  static std::shared_ptr<AgentManager> manager;
  std::lock_guard lock(mu);
  if (manager) return manager;

  const auto& settings = config::Config::global();
  AgentConfig config;
  config.session_manager = std::make_shared<session::SessionManager>(NUVEX_TRY(session::SessionManager::instance()));
  config.permission_manager = NUVEX_TRY(config::PermissionManager::instance());
  config.disable_session_naming = settings.get_nuvex_disable_session_naming().value_or(false);
  config.cli_host = false;
  config.disable_hooks = false;
  config.nuvex_mode = settings.effective_nuvex_mode();
  manager = create(capacity_from_settings(), std::move(config));
  return manager;
}

base::Result<std::shared_ptr<Agent>> AgentManager::get_or_create_agent(std::string_view session_id) {
  auto result = NUVEX_TRY(get_or_create_agent_with_runtime_context(session_id, {}));
  return std::move(result.agent);
}

base::Result<AgentManagerGetResult> AgentManager::get_or_create_agent_with_runtime_context(std::string_view session_id,
                                                                                           RuntimeContext context) {
  {
    std::unique_lock lock(sessions_mu_);
    if (auto cached = touch_locked(session_id)) return AgentManagerGetResult{{}, std::move(cached), false};
  }

  std::shared_ptr<std::mutex> creation;
  {
    std::lock_guard lock(creation_locks_mu_);
    auto [it, inserted] = creation_locks_.try_emplace(std::string(session_id));
    if (inserted) it->second = std::make_shared<std::mutex>();
    creation = it->second;
  }

  const std::string id(session_id);
  base::Result<AgentManagerGetResult> built = [&] {
    std::lock_guard lock(*creation);
    return create_agent_locked(id, std::move(context));
  }();
  creation.reset();
  if (!built) prune_creation_lock(id);
  return built;
}

base::Result<AgentManagerGetResult> AgentManager::create_agent_locked(const std::string& session_id,
                                                                      RuntimeContext context) {
  {
    // Built by the caller that held the creation lock before this one.
    std::unique_lock lock(sessions_mu_);
    if (auto cached = touch_locked(session_id)) return AgentManagerGetResult{{}, std::move(cached), false};
  }

  // A session that cannot be read still gets an agent, from the template.
  auto stored = context.stored_session && context.stored_session->id == session_id
                    ? base::Result<session::Session>(std::move(*context.stored_session))
                    : config_.session_manager->get_session(session_id, false, {});
  conversation::NuvexMode mode = config_.nuvex_mode;
  if (stored) {
    mode = stored->nuvex_mode;
    base::log::info("Session loaded", {{"nuvex_mode", conversation::to_string(mode)}, {"session_id", session_id}});
  }

  AgentConfig config = config_;
  config.nuvex_mode = mode;
  config.host_info = std::move(context.host_info);
  config.session_name_sender = std::move(context.session_name_sender);
  config.mcp_apps_enabled = context.mcp_apps_enabled;
  config.use_login_shell_path = context.use_login_shell_path;
  tools::register_all();
  std::shared_ptr<Agent> agent = Agent::with_config(std::move(config));

  std::vector<agents::ExtensionLoadResult> extension_results;
  if (stored) {
    if (stored->provider_name) {
      base::log::info(fmt::format("Restoring evicted session {} (provider: {})", session_id, *stored->provider_name));
      if (auto restored = agent->restore_provider_from_session(*stored); !restored) {
        // The host answers these with its own sign-in request.
        if (provider_types::is_auth_required(restored.error())) return std::unexpected(std::move(restored.error()));
        base::log::warn(
            fmt::format("Failed to restore provider for session {}: {}", session_id, restored.error().full_message()));
      }
    }
    extension_results = agent->load_extensions_from_session(*stored);
    if (stored->recipe) NUVEX_TRY(agent->apply_recipe_components(agents::recipe_response(*stored->recipe), true));
  }

  if (!agent->get_provider()) {
    std::shared_lock lock(default_provider_mu_);
    if (default_provider_) {
      const auto& settings = config::Config::global();
      const auto provider_name = config::providers::get_active_provider(settings);
      const auto model_name = config::providers::get_active_model(settings);
      std::optional<provider_types::ModelConfig> model;
      if (provider_name && model_name) {
        if (auto configured = providers::model_config_from_user_config(*provider_name, *model_name))
          model = std::move(*configured);
      }
      if (!model) model = provider_types::ModelConfig("unknown");
      NUVEX_TRY(agent->update_provider(default_provider_, std::move(*model), session_id));
      if (auto updated = default_provider_->update_mode(session_id, mode, {}); !updated)
        return base::fail("Failed to propagate mode to provider: " + updated.error().display());
    }
  }

  std::vector<Entry> evicted;
  {
    std::unique_lock lock(sessions_mu_);
    if (auto cached = touch_locked(session_id)) return AgentManagerGetResult{{}, std::move(cached), false};
    evicted = insert_locked(session_id, agent);
  }
  // The cache's handles go here, outside the lock; holders elsewhere keep
  // their agents alive.
  for (auto& entry : evicted) {
    entry.agent.reset();
    prune_creation_lock(entry.session_id);
  }
  return AgentManagerGetResult{std::move(extension_results), std::move(agent), true};
}

std::shared_ptr<Agent> AgentManager::touch_locked(std::string_view session_id) {
  auto found = index_.find(session_id);
  if (found == index_.end()) return nullptr;
  order_.splice(order_.begin(), order_, found->second);
  return found->second->agent;
}

std::vector<AgentManager::Entry> AgentManager::insert_locked(const std::string& session_id,
                                                             std::shared_ptr<Agent> agent) {
  order_.push_front(Entry{session_id, std::move(agent)});
  index_.emplace(session_id, order_.begin());

  std::vector<Entry> evicted;
  std::shared_lock tokens(cancel_tokens_mu_);
  // Walks from the least recent entry towards the new one, which stays.
  auto it = order_.end();
  while (order_.size() > capacity_ && it != std::next(order_.begin())) {
    --it;
    if (it->agent->active_turns().any() || cancel_tokens_.contains(it->session_id)) continue;
    index_.erase(it->session_id);
    evicted.push_back(std::move(*it));
    it = order_.erase(it);
  }
  tokens.unlock();

  if (order_.size() <= capacity_) {
    over_capacity_ = false;
  } else if (!over_capacity_) {
    over_capacity_ = true;
    base::log::warn(
        fmt::format("Every cached agent is busy; keeping {} agents, over the limit of {}", order_.size(), capacity_));
  }
  return evicted;
}

void AgentManager::prune_creation_lock(std::string_view session_id) {
  std::lock_guard lock(creation_locks_mu_);
  auto it = creation_locks_.find(session_id);
  if (it == creation_locks_.end()) return;
  // Another holder is building, or waiting to build, this session.
  if (it->second.use_count() > 1) return;
  creation_locks_.erase(it);
}

void AgentManager::remove_session_if_loaded(std::string_view session_id) {
  std::optional<base::CancellationToken> token;
  {
    std::unique_lock lock(cancel_tokens_mu_);
    if (auto it = cancel_tokens_.find(session_id); it != cancel_tokens_.end()) {
      token = std::move(it->second);
      cancel_tokens_.erase(it);
    }
  }
  // Cancelled outside the lock: its callbacks may come back to this manager.
  if (token) token->cancel();

  std::shared_ptr<Agent> removed;
  {
    std::unique_lock lock(sessions_mu_);
    auto found = index_.find(session_id);
    if (found == index_.end()) return;
    removed = std::move(found->second->agent);
    order_.erase(found->second);
    index_.erase(found);
  }
  removed.reset();
  prune_creation_lock(session_id);
  base::log::info(fmt::format("Removed session {}", session_id));
}

bool AgentManager::is_session_busy(std::string_view session_id) const {
  std::shared_lock lock(cancel_tokens_mu_);
  return cancel_tokens_.contains(session_id);
}

base::Result<void> AgentManager::try_register_cancel_token(std::string_view session_id, base::CancellationToken token) {
  std::unique_lock lock(cancel_tokens_mu_);
  auto [it, inserted] = cancel_tokens_.try_emplace(std::string(session_id), std::move(token));
  if (!inserted) return base::fail(fmt::format("Session '{}' is currently busy", session_id));
  return {};
}

void AgentManager::unregister_cancel_token(std::string_view session_id) {
  std::unique_lock lock(cancel_tokens_mu_);
  if (auto it = cancel_tokens_.find(session_id); it != cancel_tokens_.end()) cancel_tokens_.erase(it);
}

base::Result<void> AgentManager::cancel_session(std::string_view session_id) const {
  std::optional<base::CancellationToken> token;
  {
    std::shared_lock lock(cancel_tokens_mu_);
    if (auto it = cancel_tokens_.find(session_id); it != cancel_tokens_.end()) token = it->second;
  }
  if (!token) return base::fail(fmt::format("No active operation for session {}", session_id));
  // Cancelled outside the lock: its callbacks may unregister the token.
  token->cancel();
  return {};
}

std::vector<std::string> AgentManager::list_active_session_ids() const {
  std::shared_lock lock(sessions_mu_);
  std::vector<std::string> ids;
  ids.reserve(order_.size());
  for (const auto& entry : order_) ids.push_back(entry.session_id);
  return ids;
}

void AgentManager::set_default_provider(std::shared_ptr<provider_types::Provider> provider) {
  std::unique_lock lock(default_provider_mu_);
  default_provider_ = std::move(provider);
}

bool AgentManager::has_creation_lock(std::string_view session_id) const {
  std::lock_guard lock(creation_locks_mu_);
  return creation_locks_.contains(session_id);
}

}  // namespace nuvex::execution
