#include "core/agents/agent.hpp"

#include <filesystem>
#include <system_error>

#include "base/task_pool.hpp"
#include "core/agents/large_response_handler.hpp"
#include "core/agents/tool_confirmation_coordinator.hpp"
#include "core/agents/tool_confirmation_router.hpp"
#include "core/hooks/hook_manager.hpp"
#include "core/permission/permission_inspector.hpp"
#include "core/security/adversary_inspector.hpp"
#include "core/security/egress_inspector.hpp"
#include "core/security/security_inspector.hpp"
#include "core/tool_monitor/repetition_inspector.hpp"
#include "store/config/config.hpp"

namespace nuvex::agents {

namespace {

// Tells the next model call which tools are annotated read-only, through
// the permission inspector.
class InspectorAnnotations final : public ToolAnnotationSink {
 public:
  explicit InspectorAnnotations(const tool_inspection::ToolInspectionManager& manager) : manager_(manager) {}
  void apply_tool_annotations(const std::vector<mcp::Tool>& tools) override { manager_.apply_tool_annotations(tools); }

 private:
  const tool_inspection::ToolInspectionManager& manager_;
};

mcp_client::NuvexMcpClientCapabilities capabilities_of(const AgentConfig& config) {
  mcp_client::NuvexMcpClientCapabilities caps;
  caps.host_info = config.host_info;
  caps.protocol_version = config.mcp_protocol_version;
  caps.elicitation_handler = config.elicitation_handler;
  caps.mcp_ui =
      config.host_info && config.host_info->declared_extensions ? config.host_info->mcpui_enabled() : !config.cli_host;
  return caps;
}

std::string client_name_of(const AgentConfig& config) {
  if (config.host_info && config.host_info->name) return *config.host_info->name;
  return config.cli_host ? "nuvex-cli" : "nuvex-desktop";
}

}  // namespace

void MessageQueue::push(conversation::Message message) {
  std::lock_guard lock(mu);
  messages.push_back(std::move(message));
}

std::vector<conversation::Message> MessageQueue::drain() {
  std::lock_guard lock(mu);
  std::vector<conversation::Message> out(std::make_move_iterator(messages.begin()),
                                         std::make_move_iterator(messages.end()));
  messages.clear();
  return out;
}

std::shared_ptr<MessageQueue> SessionQueues::for_session(std::string_view session_id) {
  std::lock_guard lock(mu_);
  auto it = queues_.find(session_id);
  if (it == queues_.end()) it = queues_.emplace(std::string(session_id), std::make_shared<MessageQueue>()).first;
  return it->second;
}

std::shared_ptr<MessageQueue> SessionQueues::find(std::string_view session_id) const {
  std::lock_guard lock(mu_);
  auto it = queues_.find(session_id);
  return it == queues_.end() ? nullptr : it->second;
}

ActiveTurns::Guard::Guard(ActiveTurns& turns, std::string session_id)
    : turns_(turns), session_id_(std::move(session_id)) {
  std::lock_guard lock(turns_.mu_);
  ++turns_.running_[session_id_];
}

ActiveTurns::Guard::~Guard() {
  std::lock_guard lock(turns_.mu_);
  auto it = turns_.running_.find(session_id_);
  if (it != turns_.running_.end() && --it->second == 0) turns_.running_.erase(it);
}

bool ActiveTurns::contains(std::string_view session_id) const {
  std::lock_guard lock(mu_);
  return running_.contains(session_id);
}

bool ActiveTurns::any() const {
  std::lock_guard lock(mu_);
  return !running_.empty();
}

base::Result<std::shared_ptr<Agent>> Agent::create() {
  auto sessions = session::SessionManager::instance();
  if (!sessions) return std::unexpected(sessions.error());
  auto permissions = config::PermissionManager::instance();
  if (!permissions) return std::unexpected(permissions.error());
  const auto& settings = config::Config::global();
  AgentConfig config;
  config.session_manager = std::make_shared<session::SessionManager>(std::move(*sessions));
  config.permission_manager = std::move(*permissions);
  config.nuvex_mode = settings.effective_nuvex_mode();
  config.disable_session_naming = settings.get_nuvex_disable_session_naming().value_or(false);
  config.cli_host = true;
  return with_config(std::move(config));
}

std::shared_ptr<Agent> Agent::with_config(AgentConfig config) {
  std::shared_ptr<Agent> agent(new Agent());
  Agent& a = *agent;
  a.provider = std::make_shared<providers::ProviderSlot>();
  const bool apps_enabled = config.mcp_apps_enabled.value_or(!config.cli_host);
  a.extension_manager = extension_manager::ExtensionManager::create({
      .provider = a.provider,
      .sessions = config.session_manager,
      .service = config.scheduler,
      .client_name = client_name_of(config),
      .capabilities = capabilities_of(config),
      // No setting asks for the login-shell probe yet, so it stays off.
      .login_path_probe = false,
  });
  a.final_output_tool = std::make_shared<FinalOutputSlot>();
  a.prompt_manager = std::make_shared<AgentPromptState>();
  a.retry_manager.repetition = std::make_shared<tool_monitor::RepetitionTracker>(config.max_tool_repetitions);
  // Every agent carries all five; each decides through `is_enabled` whether
  // it runs.
  auto& inspectors = a.tool_inspection_manager;
  inspectors.add_inspector(std::make_unique<security::SecurityInspector>());
  inspectors.add_inspector(std::make_unique<security::EgressInspector>());
  inspectors.add_inspector(std::make_unique<security::AdversaryInspector>(a.provider, config.session_manager));
  inspectors.add_inspector(
      std::make_unique<permission::PermissionInspector>(config.permission_manager, a.provider, config.session_manager));
  inspectors.add_inspector(std::make_unique<tool_monitor::RepetitionInspector>(a.retry_manager.repetition));
  a.confirmation_senders = std::make_shared<ToolConfirmationRouter>();
  a.tool_confirmation_coordinator = std::make_shared<ToolConfirmationCoordinator>();
  if (config.disable_hooks) {
    a.hook_manager.store(std::make_shared<const hooks::HookManager>());
  } else {
    std::error_code ec;
    std::optional<std::filesystem::path> project_dir = std::filesystem::current_path(ec);
    if (ec) project_dir.reset();
    a.hook_manager.store(
        std::make_shared<const hooks::HookManager>(hooks::HookManager::load(project_dir, apps_enabled)));
  }
  // Tool responses spilled by sessions that never ended cleanly; off the
  // caller's thread, construction stays cheap.
  base::spawn([] { large_response_handler::sweep_stale_session_folders(); }).detach();
  a.mode = std::make_shared<ModeSlot>();
  a.mode->mode = config.nuvex_mode;
  a.config = std::move(config);
  a.tool_annotations = std::make_shared<InspectorAnnotations>(a.tool_inspection_manager);
  return agent;
}

Agent::~Agent() = default;

void Agent::emit_hook(hooks::HookEvent event, std::string_view session_id) {
  // Responses spilled to files belong to the session; it has ended.
  if (event == hooks::HookEvent::SessionEnd) large_response_handler::remove_session_folder(session_id);
  auto hooks = hook_manager.load();
  if (!hooks->has_hooks(event)) return;
  hooks->emit(hooks::HookContext(event, std::string(session_id)), std::nullopt);
}

void Agent::override_system_prompt(std::string text) { prompt_manager->override_system_prompt(std::move(text)); }

conversation::NuvexMode Agent::nuvex_mode() const {
  std::lock_guard lock(mode->mu);
  return mode->mode;
}

}  // namespace nuvex::agents
