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
#include "core/sources/projects.hpp"
#include "core/tool_monitor/repetition_inspector.hpp"
#include "store/config/config.hpp"

namespace nuvex::agents {

namespace {

// The session's project as both turn loops put it into the prompt.
base::Result<ProjectSource> read_project_source(std::string_view name) {
  auto entry = sources::read_project(name);
  if (!entry) return base::fail(entry.error().message);
  return ProjectSource{std::move(entry->name), std::move(entry->description), std::move(entry->content)};
}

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
  std::lock_guard lock(mu_);
  messages_.push_back(std::move(message));
}

std::vector<conversation::Message> MessageQueue::drain() {
  std::lock_guard lock(mu_);
  std::vector<conversation::Message> out(std::make_move_iterator(messages_.begin()),
                                         std::make_move_iterator(messages_.end()));
  messages_.clear();
  return out;
}

bool MessageQueue::empty() const {
  std::lock_guard lock(mu_);
  return messages_.empty();
}

void MessageQueue::clear() {
  std::lock_guard lock(mu_);
  messages_.clear();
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
  turns_.enter(session_id_);
}

ActiveTurns::Guard::~Guard() { turns_.leave(session_id_); }

void ActiveTurns::enter(const std::string& session_id) {
  std::lock_guard lock(mu_);
  ++running_[session_id];
}

void ActiveTurns::leave(const std::string& session_id) {
  std::lock_guard lock(mu_);
  auto it = running_.find(session_id);
  if (it != running_.end() && --it->second == 0) running_.erase(it);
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
  a.provider_ = std::make_shared<providers::ProviderSlot>();
  const bool apps_enabled = config.mcp_apps_enabled.value_or(!config.cli_host);
  a.extension_manager_ = extension_manager::ExtensionManager::create({
      .provider = a.provider_,
      .sessions = config.session_manager,
      .service = config.scheduler,
      .client_name = client_name_of(config),
      .capabilities = capabilities_of(config),
      // A terminal already gave this process the user's PATH; a desktop or
      // server host may not have, unless its client says otherwise.
      .login_path_probe = config.use_login_shell_path.value_or(!config.cli_host),
  });
  a.final_output_ = std::make_shared<FinalOutputSlot>();
  a.prompt_ = std::make_shared<AgentPromptState>(read_project_source);
  a.repetition_ = std::make_shared<tool_monitor::RepetitionTracker>(config.max_tool_repetitions);
  // Every agent carries all five; each decides through `is_enabled` whether
  // it runs.
  auto& inspectors = a.inspection_;
  inspectors.add_inspector(std::make_unique<security::SecurityInspector>());
  inspectors.add_inspector(std::make_unique<security::EgressInspector>());
  inspectors.add_inspector(std::make_unique<security::AdversaryInspector>(a.provider_, config.session_manager));
  inspectors.add_inspector(std::make_unique<permission::PermissionInspector>(config.permission_manager, a.provider_,
                                                                             config.session_manager));
  inspectors.add_inspector(std::make_unique<tool_monitor::RepetitionInspector>(a.repetition_));
  a.confirmation_router_ = std::make_shared<ToolConfirmationRouter>();
  a.confirmation_coordinator_ = std::make_shared<ToolConfirmationCoordinator>();
  if (config.disable_hooks) {
    a.hook_manager_.store(std::make_shared<const hooks::HookManager>());
  } else {
    std::error_code ec;
    std::optional<std::filesystem::path> project_dir = std::filesystem::current_path(ec);
    if (ec) project_dir.reset();
    a.hook_manager_.store(
        std::make_shared<const hooks::HookManager>(hooks::HookManager::load(project_dir, apps_enabled)));
  }
  // Tool responses spilled by sessions that never ended cleanly; off the
  // caller's thread, construction stays cheap. The folder is named here: a
  // detached task must not read the environment, which a caller may be
  // changing (and which may be gone by the time it runs, at exit).
  base::spawn([dir = large_response_handler::responses_dir()] {
    large_response_handler::sweep_stale_session_folders(dir);
  }).detach();
  a.mode_ = std::make_shared<ModeSlot>(config.nuvex_mode);
  a.config_ = std::move(config);
  a.tool_annotations_ = std::make_shared<InspectorAnnotations>(a.inspection_);
  return agent;
}

Agent::~Agent() = default;

void Agent::emit_hook(hooks::HookEvent event, std::string_view session_id) {
  // Responses spilled to files belong to the session; it has ended.
  if (event == hooks::HookEvent::SessionEnd) large_response_handler::remove_session_folder(session_id);
  auto rules = hook_manager_.load();
  if (!rules->has_hooks(event)) return;
  rules->emit(hooks::HookContext(event, std::string(session_id)));
}

void Agent::override_system_prompt(std::string text) { prompt_->override_system_prompt(std::move(text)); }

conversation::NuvexMode Agent::nuvex_mode() const { return mode_->get(); }

void Agent::add_inspector(std::unique_ptr<tool_inspection::ToolInspector> inspector) {
  inspection_.add_inspector(std::move(inspector));
}

std::optional<std::uint32_t> Agent::max_tool_repetitions() const {
  std::lock_guard lock(retry_mu_);
  return config_.max_tool_repetitions;
}

void Agent::set_max_tool_repetitions(std::optional<std::uint32_t> limit) {
  std::lock_guard lock(retry_mu_);
  config_.max_tool_repetitions = limit;
  repetition_->set_max_repetitions(limit);
}

void Agent::reset_retry_state() {
  std::lock_guard lock(retry_mu_);
  retry_attempts_ = 0;
  repetition_->set_max_repetitions(config_.max_tool_repetitions);
  repetition_->reset();
}

std::uint32_t Agent::retry_attempts() const {
  std::lock_guard lock(retry_mu_);
  return retry_attempts_;
}

std::uint32_t Agent::bump_retry_attempts() {
  std::lock_guard lock(retry_mu_);
  return ++retry_attempts_;
}

std::optional<extension_manager::Container> Agent::container() const {
  std::lock_guard lock(container_mu_);
  return container_;
}

void Agent::set_container(std::optional<extension_manager::Container> container) {
  std::lock_guard lock(container_mu_);
  container_ = std::move(container);
}

}  // namespace nuvex::agents
