#pragma once

// "session/prompt": how an ACP prompt becomes the user message of a turn,
// which engine runs it, and the turn itself, forwarded to the client; and
// the taking up, after a load, of a turn that stopped for confirmations.

#include <cstddef>
#include <optional>
#include <string>

#include "acp/session_table.hpp"
#include "acp_sdk/types/content.hpp"
#include "acp_sdk/types/prompt.hpp"
#include "base/json.hpp"
#include "core/session/session_manager.hpp"
#include "mcp_sdk/types.hpp"

namespace nuvex::acp {

// A linked local file larger than this is not put into the prompt.
inline constexpr std::size_t kMaxInlinedFileBytes = 4 * 1024 * 1024;

// The text without Unicode tag characters, with the ACP audience (and only
// that) carried over as MCP annotations.
mcp::TextContent annotated_prompt_text(std::string_view text, const std::optional<acp_sdk::Annotations>& annotations);

// The text a resource link puts into the prompt: a readable regular "file:"
// of at most `kMaxInlinedFileBytes` of UTF-8 inlined under its path, anything
// else named as not inlined. Never blocks on a FIFO or a device.
std::string resource_link_text(const acp_sdk::ResourceLink& link);

// Which turn engine a request asks for in its "_meta": "nuvex" ->
// "unrolledAgentLoop" when that is a boolean; anything else leaves it to the
// process-wide setting (NUVEX_STATE_MACHINE).
bool use_state_machine_from_meta(const std::optional<base::Json>& meta);

// The prompt as one new user message (no id).
conversation::Message convert_acp_prompt_to_message(const std::vector<acp_sdk::ContentBlock>& prompt);

AcpResult<acp_sdk::PromptResponse> run_prompt(const MethodContext& ctx, SessionTable& table, Connection& client,
                                              const acp_sdk::PromptRequest& request,
                                              const acp_sdk::ClientConnection& connection,
                                              const base::CancellationToken& token);

// After a load: takes up a state-machine turn that stopped for tool
// confirmations (on a connection task), else asks the pending ones again.
AcpResult<void> start_resumed_state_machine_turn(SessionTable& table, const session::Session& session,
                                                 const acp_sdk::ClientConnection& connection,
                                                 const std::shared_ptr<agents::Agent>& agent);

}  // namespace nuvex::acp
