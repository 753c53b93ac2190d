#pragma once

// An external coding agent that speaks ACP, used as the model of a session:
// its program runs as a child for the provider's life, its session takes the
// session's mode, model and thinking effort, each turn is one prompt, and
// its permission questions are answered by the session's mode or the user.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/channel.hpp"
#include "base/oneshot.hpp"
#include "provider_types/provider.hpp"
#include "providers/acp_agent/client_loop.hpp"
#include "providers/acp_agent/loop_records.hpp"
#include "providers/acp_agent/requests.hpp"

namespace nuvex::providers::acp_agent {

// Permission questions waiting for the user, by tool call id.
struct PendingConfirmations {
  std::mutex lock;
  std::map<std::string, base::OneshotSender<conversation::PermissionConfirmation>, std::less<>> waiting;
};

class AcpProvider final : public provider_types::Provider, public std::enable_shared_from_this<AcpProvider> {
 public:
  // Starts the agent and waits until it is initialised and its first
  // session is open and set up (both bounded in time).
  static base::Result<std::shared_ptr<AcpProvider>> connect(std::string name, AcpProviderConfig config,
                                                            conversation::NuvexMode mode);
  // The same with the agent started by `start` in place of its program.
  static base::Result<std::shared_ptr<AcpProvider>> start(std::string name, AcpProviderConfig config,
                                                          conversation::NuvexMode mode, AgentStarter start);
  // Closes the queue, waits for the loop thread, which kills the agent.
  ~AcpProvider() override;

  std::string get_name() const override { return name_; }
  std::optional<std::string> provider_session_id() const override { return acp_session_id(); }
  provider_types::ProviderResult<void> resume(std::string_view provider_session_id,
                                              const base::CancellationToken& token) const override;
  provider_types::ProviderResult<provider_types::MessageStream> stream(
      const provider_types::ModelConfig& model_config, std::string_view system,
      const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
      const base::CancellationToken& token) const override;
  std::size_t get_context_limit(std::string_view model_name, std::optional<std::size_t> explicit_limit,
                                const base::CancellationToken& token) const override;
  provider_types::retry::RetryConfig retry_config() const override;
  provider_types::ProviderResult<std::vector<std::string>> fetch_supported_models(
      const base::CancellationToken& token) const override;
  bool skip_canonical_filtering() const override { return false; }
  bool manages_own_context() const override { return true; }
  bool uses_local_session_naming() const override { return true; }
  bool supports_builtin_tools() const override { return false; }
  provider_types::ProviderResult<void> refresh_credentials(const base::CancellationToken& token) const override;
  provider_types::ProviderResult<void> update_mode(std::string_view session_id, conversation::NuvexMode mode,
                                                   const base::CancellationToken& token) const override;
  provider_types::ThinkingEffortSupport thinking_effort_support() const override;
  std::optional<base::WatchReceiver<provider_types::ThinkingEffortSupport>> subscribe_thinking_effort_support()
      const override;
  provider_types::ProviderResult<bool> set_thinking_effort(std::string_view session_id, std::string_view effort,
                                                           const base::CancellationToken& token) const override;
  provider_types::ProviderResult<void> apply_model_selection(const provider_types::ModelConfig& model_config,
                                                             const base::CancellationToken& token) const override;
  provider_types::PermissionRouting permission_routing() const override {
    return provider_types::PermissionRouting::ProviderManaged;
  }
  bool handle_permission_confirmation(std::string_view request_id,
                                      const conversation::PermissionConfirmation& confirmation,
                                      const base::CancellationToken& token) const override;

  std::string acp_session_id() const;
  conversation::NuvexMode nuvex_mode() const { return shared_->mode(); }

  // Through the queue, each waiting for the agent's answer.
  base::Result<void> send_set_config_option(const std::string& config_id, const std::string& value) const;
  base::Result<void> send_set_mode(const std::string& mode_id) const;
  base::Result<void> apply_model_if_changed(const std::string& model) const;
  base::Result<void> set_effort_option(const std::string& config_id, const std::string& value) const;

  AcpProvider(std::string name, AcpProviderConfig config, std::shared_ptr<LoopShared> shared);

  // Puts a request on the queue, waiting for room.
  base::Result<void> queue(ClientRequest request) const;

 private:
  // The memo of the conversation before the prompt, within its budget.
  std::optional<std::string> bounded_handoff_memo(const std::vector<conversation::Message>& earlier,
                                                  const std::vector<acp_sdk::ContentBlock>& prompt,
                                                  std::string_view model_name) const;
  base::Result<void> ask(ClientRequest request, base::OneshotReceiver<base::Result<void>> reply) const;

  std::string name_;
  std::string display_name_;
  bool has_read_only_mode_;
  ModeMapping mode_mapping_;
  std::optional<std::string> model_config_id_;
  std::shared_ptr<LoopShared> shared_;

  mutable std::mutex session_lock_;
  mutable std::string session_id_;
  mutable SessionRecord session_;

  std::shared_ptr<PendingConfirmations> pending_ = std::make_shared<PendingConfirmations>();
  std::shared_ptr<std::atomic<bool>> first_prompt_sent_ = std::make_shared<std::atomic<bool>>(false);

  mutable std::mutex applied_model_lock_;
  mutable std::optional<std::string> applied_model_;

  std::optional<base::Sender<ClientRequest>> requests_;
  std::thread loop_;

  friend class TurnStarter;
};

// The refusal of chat for an agent that has no mode in which it only reads.
std::string chat_unavailable_text(std::string_view display_name);

}  // namespace nuvex::providers::acp_agent
