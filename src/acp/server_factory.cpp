#include "acp/server_factory.hpp"

#include <utility>

#include "acp/agent.hpp"
#include "base/log.hpp"
#include "core/agents/agent.hpp"
#include "core/agents/schedule_tool/schedule_tool.hpp"
#include "core/execution/manager.hpp"
#include "core/inventory/service.hpp"
#include "core/scheduler/scheduler.hpp"
#include "core/session/session_manager.hpp"
#include "providers/init/create.hpp"
#include "store/config/config.hpp"
#include "store/config/paths.hpp"
#include "store/config/permission_file.hpp"

namespace nuvex::acp {

base::Result<SchedulerHandle> make_scheduler(const std::filesystem::path& data_dir,
                                             std::shared_ptr<session::SessionManager> sessions) {
  auto scheduler = scheduler::Scheduler::create(data_dir / "schedule.json", sessions);
  if (!scheduler) return std::unexpected(scheduler.error().into_error());
  return std::make_shared<agents::SchedulerScheduleTool>(std::move(*scheduler), std::move(sessions));
}

ProviderFactory make_provider_factory() {
  return [](std::string_view provider, std::vector<config::ExtensionConfig> extensions,
            std::optional<std::filesystem::path> working_dir,
            bool use_default_model) -> base::Result<std::shared_ptr<provider_types::Provider>> {
    if (use_default_model) {
      auto entry = NUVEX_TRY(providers::init::get_from_registry(provider));
      return entry.create_with_default_model(std::move(extensions));
    }
    if (working_dir) {
      auto entry = NUVEX_TRY(providers::init::get_from_registry(provider));
      return entry.create_with_working_dir(std::move(extensions), std::move(*working_dir));
    }
    return providers::init::create(provider, std::move(extensions));
  };
}

AcpServer::AcpServer(AcpServerFactoryConfig config, SchedulerFactory make_scheduler)
    : config_(std::move(config)),
      data_dir_(config::Paths::data_dir()),
      active_runs_(std::make_shared<execution::ActiveRunRegistry>()),
      live_voice_(LiveVoiceService::from_config(active_runs_)),
      make_scheduler_(std::move(make_scheduler)) {}

base::Result<SchedulerHandle> AcpServer::scheduler() {
  if (!config_.enable_scheduler) return SchedulerHandle{};
  {
    std::lock_guard lock(scheduler_mu_);
    if (scheduler_) return scheduler_;
  }
  std::lock_guard permit(scheduler_permit_);
  {
    std::lock_guard lock(scheduler_mu_);
    if (scheduler_) return scheduler_;
  }
  auto storage = NUVEX_TRY(session_storage());
  auto made = NUVEX_TRY(make_scheduler_(data_dir_, std::make_shared<session::SessionManager>(storage)));
  std::lock_guard lock(scheduler_mu_);
  scheduler_ = std::move(made);
  return scheduler_;
}

base::Result<std::shared_ptr<session::SessionStorage>> AcpServer::session_storage() {
  std::lock_guard lock(storage_mu_);
  if (!storage_) storage_ = NUVEX_TRY(session::SessionStorage::create(data_dir_));
  return storage_;
}

base::Result<std::shared_ptr<NuvexAcpAgent>> AcpServer::create_agent() {
  return create_agent_with_session_cwd(config_.session_cwd);
}

base::Result<std::shared_ptr<NuvexAcpAgent>> AcpServer::create_agent_with_session_cwd(
    std::optional<std::filesystem::path> session_cwd) {
  auto provider_factory = make_provider_factory();
  const auto& settings = config::Config::global();
  const bool disable_session_naming = settings.get_param<bool>("NUVEX_DISABLE_SESSION_NAMING").value_or(false);
  auto scheduler_handle = NUVEX_TRY(scheduler());

  auto storage = NUVEX_TRY(session_storage());
  auto session_manager = std::make_shared<session::SessionManager>(storage);
  auto permission_manager = NUVEX_TRY(config::PermissionManager::create(config_.config_dir));
  auto inventory = std::make_shared<inventory::ProviderInventoryService>(storage);
  const auto mode = settings.get_nuvex_mode().value_or(conversation::NuvexMode::Auto);

  agents::AgentConfig agent_config;
  agent_config.session_manager = session_manager;
  agent_config.permission_manager = permission_manager;
  // The schedule methods work on the scheduler behind the agents' tool.
  std::shared_ptr<scheduler::SchedulerTrait> jobs;
  if (const auto tool = std::dynamic_pointer_cast<agents::SchedulerScheduleTool>(scheduler_handle))
    jobs = tool->scheduler();
  agent_config.scheduler = std::move(scheduler_handle);
  agent_config.disable_session_naming = disable_session_naming;
  agent_config.cli_host = config_.cli_platform;
  agent_config.nuvex_mode = mode;
  auto agent_manager = execution::AgentManager::create(std::nullopt, std::move(agent_config));

  NuvexAcpAgentParts parts;
  parts.provider_factory = std::move(provider_factory);
  parts.builtins = config_.builtins;
  parts.source_roots = config_.source_roots;
  parts.session_cwd = std::move(session_cwd);
  parts.active_runs = active_runs_;
  parts.live_voice = live_voice_;
  parts.disable_session_naming = disable_session_naming;
  parts.session_storage = std::move(storage);
  parts.session_manager = std::move(session_manager);
  parts.permission_manager = std::move(permission_manager);
  parts.provider_inventory = std::move(inventory);
  parts.agent_manager = std::move(agent_manager);
  parts.scheduler = std::move(jobs);
  parts.agent_version = config_.agent_version;
  auto agent = NuvexAcpAgent::create(std::move(parts));
  base::log::info("Created new ACP agent");
  return agent;
}

}  // namespace nuvex::acp
