#include "core/turn/turn_context.hpp"

#include <algorithm>
#include <utility>

#include "base/json.hpp"
#include "core/agents/extension_manager/manager.hpp"
#include "core/context_management/compaction.hpp"
#include "core/context_management/tool_pair_summary.hpp"
#include "core/session/session_manager.hpp"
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
  turn.facts = agents::TurnFacts::of(turn.session, turn.working_dir, turn.settings);
  turn.lease->turn = turn.facts;
  turn.mode = agent.nuvex_mode();
  if (auto provider = agent.get_provider()) turn.provider = std::move(*provider);
  return turn;
}

bool append_as_stored(session::Session& session, const conversation::Message& message) {
  if (!session.conversation || !message.id) return false;
  auto& conversation = *session.conversation;
  // Read through the const side: the list stays shared with the store's.
  const auto& messages = std::as_const(conversation).messages();
  // The store keeps the order of its writes by never storing a message
  // before the newest one; the conversation is read in stored-time order.
  std::int64_t stored_time = message.created;
  if (!messages.empty()) stored_time = std::max(stored_time, messages.back().created);
  // What the row holds: the content's and the metadata's JSON texts.
  base::Json blocks = base::Json::array();
  for (const auto& block : message.content) blocks.push_back(to_json(block));
  auto content = base::read_json_text<std::vector<conversation::MessageContentBlock>>(base::to_compact(blocks));
  if (!content) return false;
  conversation::Message stored;
  stored.id = message.id;
  stored.role = message.role;
  stored.created = stored_time;
  stored.content = std::move(*content);
  stored.metadata = base::read_json_text<conversation::MessageMetadata>(base::to_compact(to_json(message.metadata)))
                        .value_or(conversation::MessageMetadata{});
  if (stored.metadata.user_visible) ++session.message_count;
  if (auto at = session::message_timestamp_to_datetime(stored_time);
      at && (!session.last_message_at || *at > *session.last_message_at))
    session.last_message_at = at;
  conversation.push(std::move(stored));
  return true;
}

}  // namespace nuvex::turn
