#pragma once

// One model call as a stream of answer parts: the conversation is prepared
// for the request, the provider is called with the session id set, and its
// stream is wrapped so that a failure before any real content repeats the
// call, every message carries an id (chunks of one answer share it), usages
// get their timings, and a tool-shim answer is collected whole and given the
// tool calls its text holds.

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/cancellation.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/model_config.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/thinking.hpp"

namespace nuvex::turn::reply_parts {

// Never fails: a provider that cannot start, or a stream that breaks, shows
// up as an error item, always the stream's last. `provider_tools` is empty
// with the tool shim on, `toolshim_tools` with it off. The token covers the
// first provider call; each later call and back-off wait takes the token the
// consumer pulls with. A back-off cut short by cancellation ends the stream
// with the error it was about to retry. `thinking_effort` is the configured
// one, as the turn read it, for a model configuration that names none.
provider_types::MessageStream stream_response_from_provider(
    std::shared_ptr<const provider_types::Provider> provider, provider_types::ModelConfig model_config,
    std::string_view system, std::span<const conversation::Message> messages, std::string_view session_id,
    std::vector<mcp::Tool> provider_tools, std::vector<mcp::Tool> toolshim_tools,
    std::optional<provider_types::ThinkingEffort> thinking_effort, const base::CancellationToken& token = {});

// The same over a request list already reduced to what the model sees,
// repaired and merged (the state machine's runner prepares its own); only the
// tool shim's conversion is left to make.
provider_types::MessageStream stream_prepared_response_from_provider(
    std::shared_ptr<const provider_types::Provider> provider, provider_types::ModelConfig model_config,
    std::string_view system, std::vector<conversation::Message> request, std::string_view session_id,
    std::vector<mcp::Tool> provider_tools, std::vector<mcp::Tool> toolshim_tools,
    std::optional<provider_types::ThinkingEffort> thinking_effort, const base::CancellationToken& token = {});

}  // namespace nuvex::turn::reply_parts
