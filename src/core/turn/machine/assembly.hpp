#pragma once

// Building a session's state machine for one run, and the run as a stream
// of the session's events.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "core/agents/agent.hpp"
#include "core/agents/types.hpp"
#include "core/session/turn_lease.hpp"
#include "core/turn/machine/types.hpp"
#include "core/turn/turn_context.hpp"
#include "provider_types/provider.hpp"
#include "turn_types/events.hpp"

namespace nuvex::turn::machine {

// The settings one assembly reads, once; what is missing or unreadable
// takes its default.
struct AssemblySettings {
  // The session configuration's limit, else NUVEX_MAX_TURNS.
  std::uint32_t max_turns = 1000;
  std::uint64_t retry_timeout_seconds = 300;
  std::uint64_t on_failure_timeout_seconds = 600;
  std::uint32_t stop_hook_block_cap = 8;
  // As configured: the compaction operation takes it unchanged, only the
  // cutoff below replaces a value outside (0, 1].
  double auto_compact_threshold = 0.8;
  // NUVEX_TOOL_CALL_CUTOFF as given, else derived from the context limit.
  std::size_t tool_call_cutoff = 0;
  bool tool_pair_summarization = false;
};

AssemblySettings read_assembly_settings(const agents::types::SessionConfig& config, std::size_t context_limit);

// The model's context limit: NUVEX_CONTEXT_LIMIT when set (0 or an
// unreadable value fail: "NUVEX_CONTEXT_LIMIT must be greater than 0"),
// else what the provider knows of the model.
base::Result<std::size_t> assembly_context_limit(const provider_types::Provider& provider, std::string_view model_name,
                                                 const base::CancellationToken& token);

// What one assembly built, for the run and for those who look at it.
struct AssembledMachine {
  std::shared_ptr<NuvexStateMachine> machine;
  AssemblySettings settings;
  std::size_t context_limit = 0;
  bool provider_manages_context = false;
};

// Builds the session's machine for one run from what the turn read when it
// started: its provider ("Provider not set" without one), the effective
// model configuration of its row, the context limit, the settings (under the
// turn's pin: nothing is read from the settings files again), the operation
// list in catalogue order and the inference step, whose first model call
// goes through the turn's extension lease when it has one. The machine's
// token is a child of `token`, so dropping the run cancels the run alone.
base::Result<AssembledMachine> create_state_machine(agents::Agent& agent, const turn::TurnContext& turn,
                                                    const agents::types::SessionConfig& config,
                                                    const base::CancellationToken& token);

// One run of the session's machine as its event stream: the driver runs on
// the task pool, with the turn's settings pinned, and its steps load the
// session from a copy of the turn's row that the stored effects keep
// current. When `lease` is given, the write of a final answer gives it back
// (as the classic loop's last write does) and a later write takes it again.
// Every event the driver emitted comes out, then its error if any. Errors
// before a stream exists are those of `create_state_machine`.
base::Result<turn_types::AgentEventStream> stream_state_machine_session(
    agents::Agent& agent, const turn::TurnContext& turn, const agents::types::SessionConfig& config,
    const base::CancellationToken& token, std::shared_ptr<session::TurnLease> lease = nullptr);

}  // namespace nuvex::turn::machine
