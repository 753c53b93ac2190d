#include "providers/acp_agent/modes.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/overloaded.hpp"
#include "provider_types/thinking.hpp"
#include "store/config/config.hpp"
#include "store/config/providers_section.hpp"

namespace nuvex::providers::acp_agent {

namespace {

int strictness(NuvexMode mode) {
  switch (mode) {
    case NuvexMode::Auto: return 0;
    case NuvexMode::SmartApprove: return 1;
    case NuvexMode::Approve: return 2;
    case NuvexMode::Chat: return 3;
  }
  return 3;
}

ThinkingEffortSupport support_of(const std::optional<ThinkingEffortCapability>& capability) {
  if (!capability) return {ThinkingEffortSupport::NoEffortControl{}};
  return {ThinkingEffortSupport::AgentOptions{*capability}};
}

}  // namespace

ReverseModeMapping reverse_mode_mapping(const ModeMapping& mapping) {
  ReverseModeMapping reverse;
  for (const auto& [mode, ids] : mapping)
    for (const auto& id : ids) reverse[id].push_back(mode);
  return reverse;
}

std::optional<NuvexMode> resolve_mode(const ReverseModeMapping& reverse, std::string_view agent_mode_id,
                                      NuvexMode current) {
  const auto it = reverse.find(agent_mode_id);
  if (it == reverse.end() || it->second.empty()) return std::nullopt;
  if (std::ranges::find(it->second, current) != it->second.end()) return current;
  return it->second.front();
}

bool is_looser(NuvexMode reported, NuvexMode session) { return strictness(reported) < strictness(session); }

std::vector<std::string> initial_mode_candidates(const ModeMapping& mapping,
                                                 const std::optional<std::string>& session_mode_id,
                                                 std::optional<NuvexMode> mode) {
  if (mode) {
    if (const auto it = mapping.find(*mode); it != mapping.end()) return it->second;
  }
  if (session_mode_id) return {*session_mode_id};
  return {};
}

std::vector<ThinkingEffortOption> select_option_values(const acp_sdk::SessionConfigSelect& select) {
  std::vector<ThinkingEffortOption> out;
  std::visit(base::Overloaded{
                 [&](const std::vector<acp_sdk::SessionConfigSelectOption>& flat) {
                   for (const auto& o : flat) out.push_back({o.value, o.name});
                 },
                 [&](const std::vector<acp_sdk::SessionConfigSelectGroup>& groups) {
                   for (const auto& g : groups)
                     for (const auto& o : g.options) out.push_back({o.value, o.name});
                 },
             },
             select.options);
  return out;
}

std::optional<std::string> map_effort_value(const std::vector<ThinkingEffortOption>& options,
                                            std::string_view requested) {
  const auto find = [&](std::string_view want) -> std::optional<std::string> {
    for (const auto& o : options)
      if (base::equal_ignoring_ascii_case(o.value, want)) return o.value;
    return std::nullopt;
  };
  if (auto hit = find(requested)) return hit;
  const std::string lower = base::ascii_lower(requested);
  if (lower == "max") return find("xhigh");
  if (lower == "xhigh") return find("max");
  if (lower == "off") return find("default");
  return std::nullopt;
}

std::optional<std::string> resolve_effort_value(const ThinkingEffortCapability& capability,
                                                const provider_types::ModelConfig& model_config) {
  if (auto requested = model_config.request_param<std::string>("thinking_effort")) {
    if (auto hit = map_effort_value(capability.options, *requested)) return hit;
  }
  if (auto configured = config::Config::global().get_nuvex_thinking_effort())
    return map_effort_value(capability.options, provider_types::to_string(*configured));
  return std::nullopt;
}

AcpEffortState::AcpEffortState() {
  auto [tx, rx] = base::watch(ThinkingEffortSupport{ThinkingEffortSupport::NoEffortControl{}});
  state_ = std::make_shared<State>(std::move(tx));
}

std::optional<ThinkingEffortCapability> AcpEffortState::capability() const {
  std::lock_guard lk(state_->lock);
  return state_->capability;
}

void AcpEffortState::publish(const std::vector<acp_sdk::SessionConfigOption>& options) {
  const acp_sdk::SessionConfigOption* found = nullptr;
  for (const auto& o : options)
    if (o.category == "thought_level") {
      found = &o;
      break;
    }
  if (!found)
    for (const auto& o : options)
      if (o.id == "effort") {
        found = &o;
        break;
      }
  std::optional<ThinkingEffortCapability> capability;
  if (found) {
    if (const auto* select = std::get_if<acp_sdk::SessionConfigSelect>(&found->kind)) {
      auto values = select_option_values(*select);
      if (!values.empty()) capability = ThinkingEffortCapability{found->id, std::move(values), select->current_value};
    }
  }
  replace(std::move(capability));
}

std::optional<ThinkingEffortCapability> AcpEffortState::replace(std::optional<ThinkingEffortCapability> capability) {
  std::lock_guard lk(state_->lock);
  auto previous = std::exchange(state_->capability, std::move(capability));
  auto support = support_of(state_->capability);
  if (!(state_->support.borrow() == support)) state_->support.send(std::move(support));
  return previous;
}

base::WatchReceiver<ThinkingEffortSupport> AcpEffortState::subscribe() const { return state_->support.subscribe(); }

std::optional<std::vector<ThinkingEffortOption>> model_options(
    const std::vector<acp_sdk::SessionConfigOption>& options) {
  for (const auto& o : options) {
    if (o.category != "model") continue;
    if (const auto* select = std::get_if<acp_sdk::SessionConfigSelect>(&o.kind)) return select_option_values(*select);
  }
  return std::nullopt;
}

}  // namespace nuvex::providers::acp_agent

namespace nuvex::providers::acp_agent {

std::string configured_model_for_provider(const config::Config& config, std::string_view provider_name) {
  auto provider = config::providers::get_active_provider(config);
  if (!provider || *provider != provider_name) return "current";
  return config::providers::get_active_model(config).value_or("current");
}

}  // namespace nuvex::providers::acp_agent
