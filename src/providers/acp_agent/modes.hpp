#pragma once

// Approval modes against the agent's own session modes, and the agent's
// thinking-effort option as the rest of the program sees it.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp_sdk/types/session_config.hpp"
#include "base/watch.hpp"
#include "provider_types/conversation/permission.hpp"
#include "provider_types/model_config.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::providers::acp_agent {

using conversation::NuvexMode;
using provider_types::ThinkingEffortCapability;
using provider_types::ThinkingEffortOption;
using provider_types::ThinkingEffortSupport;

// Candidate agent mode ids for each approval mode, in order of preference.
using ModeMapping = std::map<NuvexMode, std::vector<std::string>>;
// Agent mode id -> the approval modes mapped to it.
using ReverseModeMapping = std::map<std::string, std::vector<NuvexMode>, std::less<>>;

ReverseModeMapping reverse_mode_mapping(const ModeMapping& mapping);
// The approval mode an agent's reported mode stands for; with several, the
// current one when it is among them.
std::optional<NuvexMode> resolve_mode(const ReverseModeMapping& reverse, std::string_view agent_mode_id,
                                      NuvexMode current);
// chat > approve > smart_approve > auto: a report may tighten the session's
// mode but never loosen it, or the agent could allow itself what the user
// would be asked about.
bool is_looser(NuvexMode reported, NuvexMode session);

// The mapping's list for the mode, else the one fixed mode id, else none.
std::vector<std::string> initial_mode_candidates(const ModeMapping& mapping,
                                                 const std::optional<std::string>& session_mode_id,
                                                 std::optional<NuvexMode> mode);

std::vector<ThinkingEffortOption> select_option_values(const acp_sdk::SessionConfigSelect& select);
// The agent's spelling of `requested` (case aside), through the aliases
// max/xhigh and off/default.
std::optional<std::string> map_effort_value(const std::vector<ThinkingEffortOption>& options,
                                            std::string_view requested);
// The model settings' "thinking_effort", else the configured effort.
std::optional<std::string> resolve_effort_value(const ThinkingEffortCapability& capability,
                                                const provider_types::ModelConfig& model_config);

// The thinking-effort option of the current agent session, shared by the
// provider and its loop; subscribers see each change of what it supports.
class AcpEffortState {
 public:
  AcpEffortState();

  std::optional<ThinkingEffortCapability> capability() const;
  // The option is the first of category thought_level, else the one with id
  // "effort"; a boolean or empty one counts as none.
  void publish(const std::vector<acp_sdk::SessionConfigOption>& options);
  // Returns the previous capability.
  std::optional<ThinkingEffortCapability> replace(std::optional<ThinkingEffortCapability> capability);
  base::WatchReceiver<ThinkingEffortSupport> subscribe() const;

 private:
  struct State {
    mutable std::mutex lock;
    std::optional<ThinkingEffortCapability> capability;
    base::WatchSender<ThinkingEffortSupport> support;
    explicit State(base::WatchSender<ThinkingEffortSupport> s) : support(std::move(s)) {}
  };
  std::shared_ptr<State> state_;
};

// The first select option of category model, its values in order.
std::optional<std::vector<ThinkingEffortOption>> model_options(
    const std::vector<acp_sdk::SessionConfigOption>& options);

}  // namespace nuvex::providers::acp_agent

namespace nuvex::config {
class Config;
}

namespace nuvex::providers::acp_agent {

// The configured model when the configured provider is `provider_name`;
// otherwise "current", which leaves the agent's model as it is.
std::string configured_model_for_provider(const config::Config& config, std::string_view provider_name);

}  // namespace nuvex::providers::acp_agent
