#include "core/turn/machine/entry_points.hpp"

#include <utility>

#include "core/turn/machine/assembly.hpp"
#include "core/turn/machine/machine_turn_stream.hpp"
#include "core/turn/machine/tool_confirmation.hpp"
#include "core/turn/turn_context.hpp"
#include "core/turn/turn_stream.hpp"
#include "provider_types/session_context/session_context.hpp"

namespace nuvex::turn::machine {

namespace {

using turn_types::AgentEventStream;

// The agent goes last: the guard refers to its record of running turns.
struct ActiveHold {
  std::shared_ptr<agents::Agent> agent;
  std::unique_ptr<agents::ActiveTurns::Guard> active;
};

// Each run builds a fresh machine. The first starts from the turn's context;
// a later one from the row read again (the answers came in meanwhile), with
// the agent's provider as it is then and a lease taken anew, the turn's
// settings kept. A run that was still going when the answers came in may
// have applied them itself; then the turn is over, and a further run would
// only repeat its end (stop hooks, reminders, retries), so the starter hands
// back an empty run.
RunStarter run_starter(std::shared_ptr<agents::Agent> agent, std::shared_ptr<turn::TurnContext> turn,
                       agents::types::SessionConfig config, base::CancellationToken token,
                       std::shared_ptr<session::TurnLease> lease) {
  return [agent = std::move(agent), turn = std::move(turn), config = std::move(config), token = std::move(token),
          lease = std::move(lease)]() -> base::Result<AgentEventStream> {
    auto session = NUVEX_TRY(agent->sessions()->get_session(config.id, true, {}));
    if (session.conversation && !tool_confirmation::has_unapplied_tool_confirmation_response(*session.conversation))
      return AgentEventStream::from_vector({});
    turn->session = std::move(session);
    if (auto provider = agent->get_provider()) turn->provider = std::move(*provider);
    turn->lease.reset();
    return stream_state_machine_session(*agent, *turn, config, token, lease);
  };
}

}  // namespace

base::Result<AgentEventStream> NuvexEngine::stream_state_machine_turn(std::shared_ptr<agents::Agent> agent,
                                                                      turn::TurnContext turn,
                                                                      const agents::types::SessionConfig& config,
                                                                      base::CancellationToken token,
                                                                      agents::ActiveTurnGuard guard) {
  auto confirmations = agent->confirmation_coordinator()->session(config.id);
  auto first = NUVEX_TRY(stream_state_machine_session(*agent, turn, config, token, guard.lease()));
  // The run holds the row now; a later run reads it again.
  turn.session.conversation.reset();
  auto context = std::make_shared<turn::TurnContext>(std::move(turn));
  auto lease = guard.lease();
  return turn_stream(run_starter(agent, std::move(context), config, token, std::move(lease)), std::move(confirmations),
                     token, std::move(guard), std::move(first));
}

base::Result<std::optional<AgentEventStream>> NuvexEngine::resume_state_machine_turn(
    std::shared_ptr<agents::Agent> agent, const agents::types::SessionConfig& config, base::CancellationToken token) {
  return resume_state_machine_turn_inner(std::move(agent), config, std::move(token));
}

base::Result<std::optional<AgentEventStream>> resume_state_machine_turn_inner(
    std::shared_ptr<agents::Agent> agent, const agents::types::SessionConfig& config,
    std::optional<base::CancellationToken> token) {
  if (!turn::seam::enabled()) return std::optional<AgentEventStream>();
  const std::string& id = config.id;
  return session_context::with_session_id(id, [&]() -> base::Result<std::optional<AgentEventStream>> {
    auto turn = NUVEX_TRY(turn::TurnContext::begin(*agent, id));
    const auto& session = turn.session;
    if (!session.conversation) return base::fail("Session " + id + " has no conversation");
    const auto waiting = tool_confirmation::pending_tool_confirmations(*session.conversation);
    const bool answered = tool_confirmation::has_unapplied_tool_confirmation_response(*session.conversation);
    if (waiting.empty() && !answered) return std::optional<AgentEventStream>();

    auto confirmations = agent->confirmation_coordinator()->session(id);
    auto guard = NUVEX_TRY(confirmations->try_start_turn());
    // Kept by the resumed turn until it ends, as a reply's turn keeps it.
    guard.hold_lease(NUVEX_TRY(session::TurnLease::check(*agent->sessions(), id)));
    NUVEX_TRY(guard.lease()->take());
    for (const auto& question : waiting) confirmations->register_request(question.id);
    const base::CancellationToken turn_token = token.value_or(base::CancellationToken());
    auto lease = guard.lease();
    auto stream = resume_stream(
        run_starter(agent, std::make_shared<turn::TurnContext>(std::move(turn)), config, turn_token, std::move(lease)),
        std::move(confirmations), turn_token, std::move(guard), answered, !waiting.empty());
    // Counted as a running turn of the session, as a reply's turn is.
    auto hold = std::make_shared<ActiveHold>();
    hold->agent = agent;
    hold->active = std::make_unique<agents::ActiveTurns::Guard>(agent->active_turns(), id);
    return std::optional<AgentEventStream>(
        session_context::with_session_id_stream(id, turn::holding(std::move(stream), std::move(hold))));
  });
}

}  // namespace nuvex::turn::machine
