#pragma once

// A live voice interaction hands work to the session's agent here: a
// delegated run is one agent turn, forwarded to the client like a prompt
// turn, whose final text the voice model speaks; a steer goes to the run in
// progress. The callbacks hold the session table, and with it the
// connection's parts, for as long as the interaction keeps them.

#include <memory>
#include <string>

#include "acp/live_voice.hpp"
#include "acp/session_table.hpp"
#include "acp_sdk/agent_side.hpp"
#include "base/cancellation.hpp"
#include "base/expected.hpp"
#include "core/agents/agent.hpp"

namespace nuvex::acp {

// The callbacks through which a live interaction hands work to the
// session's agent: start a delegated run, steer the one in progress.
LiveMainAgent live_main_agent(std::shared_ptr<SessionTable> self, acp_sdk::ClientConnection connection,
                              std::shared_ptr<agents::Agent> agent);

// Registers the run as the session's agent run; the run itself does
// nothing until it is called. "Nuvex is already working on a task." when
// the session has an agent run or no live run.
base::Expected<LiveMainAgent::DelegatedRun, std::string> start_live_delegation(std::shared_ptr<SessionTable> self,
                                                                               std::string session_id,
                                                                               std::string request,
                                                                               acp_sdk::ClientConnection connection,
                                                                               std::shared_ptr<agents::Agent> agent);

// One agent turn for the request, forwarded to the client like a prompt
// turn; the text the voice model speaks. Never fails.
std::string run_live_delegation(const MethodContext& ctx, SessionTable& table, Connection& client,
                                const std::string& session_id, const std::string& request, const std::string& run_id,
                                const base::CancellationToken& token, const acp_sdk::ClientConnection& connection,
                                const std::shared_ptr<agents::Agent>& agent);

base::Expected<std::string, std::string> steer_live_delegation(const MethodContext& ctx, const std::string& session_id,
                                                               std::string instruction);

// Sends the interaction's spoken messages (one text block each) to the
// client as message chunks.
TranscriptPublisher live_transcript_publisher(acp_sdk::ClientConnection connection, std::string session_id);

// Spawns the task that announces the interaction's end, or stops the
// interaction when the client's connection goes away first.
void watch_live_interaction(const MethodContext& ctx, Connection& client, const acp_sdk::ClientConnection& connection,
                            std::string session_id, const StartedLiveInteraction& interaction);

}  // namespace nuvex::acp
