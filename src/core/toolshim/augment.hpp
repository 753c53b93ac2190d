#pragma once

// Turning the tool calls written in one answer into tool requests: the
// markup first, then inline JSON, then (only when neither is found and the
// answer has no tool request of its own) the interpreter model.

#include <expected>
#include <span>

#include "base/cancellation.hpp"
#include "base/expected.hpp"
#include "core/toolshim/interpreter.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::toolshim {

using AugmentResult = base::Expected<conversation::Message, provider_types::ProviderError>;

// The answer with its calls added as tool requests after all its blocks and
// their text taken out of its text blocks. Fails only when the interpreter
// fails.
AugmentResult augment_message_with_tool_calls(const ToolInterpreter& interpreter, conversation::Message answer,
                                              std::span<const mcp::Tool> tools, const base::CancellationToken& token);

// The same with the interpreter that NUVEX_TOOLSHIM_BACKEND chooses, built
// anew (so its settings are read anew) before the tools are looked at.
AugmentResult augment_message_with_selected_tool_interpreter(conversation::Message answer,
                                                             std::span<const mcp::Tool> tools,
                                                             const base::CancellationToken& token);

}  // namespace nuvex::toolshim
