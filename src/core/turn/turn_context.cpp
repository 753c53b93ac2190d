#include "core/turn/turn_context.hpp"

#include <utility>

#include "core/agents/extension_manager/manager.hpp"
#include "core/context_management/compaction.hpp"
#include "core/context_management/tool_pair_summary.hpp"
#include "core/turn/stop_hooks.hpp"

namespace nuvex::turn {

namespace {

// Read with the turn's pin in place: one look at the files for all of them.
TurnSettings read_settings(const config::Config& settings) {
  TurnSettings out;
  out.max_turns = settings.get_param<std::uint32_t>("NUVEX_MAX_TURNS").value_or(1000);
  if (auto cutoff = settings.get_param<std::uint64_t>(context_management::kToolCallCutoffKey)) out.tool_call_cutoff = *cutoff;
  out.thinking_effort = settings.get_nuvex_thinking_effort();
  out.auto_compact_threshold = context_management::configured_auto_compact_threshold();
  out.stop_hook_block_cap = stop_hook_block_cap();
  return out;
}

}  // namespace

base::Result<TurnContext> TurnContext::begin(const Agent& agent, std::string_view session_id) {
  TurnContext turn;
  const auto& settings = config::Config::global();
  // A file that cannot be read counts as none, as in every other read.
  turn.settings = settings.load_shared().value_or(std::make_shared<const config::Mapping>(config::Mapping::object()));
  const auto pin = turn.pin();
  turn.values = read_settings(settings);

  // Under the extensions' gate, so that the lease is in the directory the
  // row names.
  auto [session, lease] = NUVEX_TRY(agent.extensions()->session_snapshot(std::string(session_id), true));
  turn.session = std::move(session);
  turn.lease = std::make_shared<extension_manager::ExtensionLease>(std::move(lease));
  turn.working_dir = turn.lease->working_dir ? *turn.lease->working_dir : turn.session.working_dir;
  turn.mode = agent.nuvex_mode();
  if (auto provider = agent.get_provider()) turn.provider = std::move(*provider);
  return turn;
}

}  // namespace nuvex::turn
