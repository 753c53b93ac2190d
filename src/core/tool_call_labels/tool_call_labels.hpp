#pragma once

// Short human labels for tool calls, written by the session's own model: a
// title for one call ("reading project configuration") and a summary for a
// chain of consecutive calls ("refactored config loading"). Each label is
// stored in its tool request's `_meta` so it survives a reload; the client
// side decides when to ask. Every failure ends in "no label"; only a failed
// store is logged, and the label is still returned.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "core/session/session_manager.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/model_config.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::tool_call_labels {

inline constexpr std::string_view TOOL_TITLE_INSTRUCTION =
    "Summarize this tool call in a short lowercase phrase (3-8 words). No punctuation. No quotes. Examples: reading "
    "project configuration, checking network connectivity, listing files in src directory";
inline constexpr std::string_view TOOL_CHAIN_INSTRUCTION =
    "Summarize this sequence of tool calls in a short lowercase phrase (3-8 words). No punctuation. No quotes. "
    "Examples: applied dark mode polish, scanned for security issues, refactored config loading";

// Byte limits of the argument text shown to the model.
inline constexpr std::size_t TITLE_ARGUMENTS_LIMIT = 300;
inline constexpr std::size_t CHAIN_STEP_ARGUMENTS_LIMIT = 200;

struct ToolChainStep {
  std::string tool_name;
  std::string arguments;  // compact JSON, shortened past the chain-step limit
  bool operator==(const ToolChainStep&) const = default;
};

// The arguments as compact JSON (empty without arguments). Text over `limit`
// bytes is cut to `limit` characters ("..." ending it when that shortens it)
// and gains "…".
std::string argument_text(const mcp::CallToolRequestParams& call, std::size_t limit);

// One step per request whose call was read, in order.
std::vector<ToolChainStep> prepare_tool_chain_steps(const std::vector<conversation::ToolRequest>& requests);

// Asks the model for a label with `instruction` as system prompt: the reply's
// texts joined and trimmed. A failed or blank reply is tried once more after
// 150 ms; nothing after two, or when `token` is cancelled during the pause.
// The request is tagged with `session_id`.
std::optional<std::string> complete_label(const provider_types::Provider& provider,
                                          const provider_types::ModelConfig& model_config, std::string_view session_id,
                                          std::string_view instruction, const conversation::Message& message,
                                          const base::CancellationToken& token = {});

// The model comes from the session's agent: `provider` is its provider (null
// while it has none, which gives no label) and `model_config` the session's
// model settings (an error gives no label).

// A title for one call, stored as "nuvex.toolSummary.title" on the request.
std::optional<std::string> generate_tool_title(const std::shared_ptr<provider_types::Provider>& provider,
                                               const base::Result<provider_types::ModelConfig>& model_config,
                                               const session::SessionManager& sessions, std::string_view session_id,
                                               const conversation::ToolRequest& request,
                                               const base::CancellationToken& token = {});

// A summary of a chain of at least two readable calls, stored as
// "nuvex.toolChain.summary" on the first request (the anchor). `count` counts
// every request given, unreadable ones too.
std::optional<conversation::ToolChainSummary> generate_tool_chain_summary(
    const std::shared_ptr<provider_types::Provider>& provider,
    const base::Result<provider_types::ModelConfig>& model_config, const session::SessionManager& sessions,
    std::string_view session_id, const std::vector<conversation::ToolRequest>& requests,
    const base::CancellationToken& token = {});

}  // namespace nuvex::tool_call_labels
