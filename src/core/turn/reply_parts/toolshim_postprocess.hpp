#pragma once

// The last step of a tool-shim model call: the collected answer gets the tool
// calls its text holds as tool requests. The streaming layer calls it once
// the provider's stream has ended.

#include <span>

#include "base/cancellation.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::turn::reply_parts {

// Never fails: when the interpreter cannot be built or fails, the failure is
// logged as a warning and the answer comes back with only its call markup
// and call text removed.
conversation::Message toolshim_postprocess(conversation::Message answer, std::span<const mcp::Tool> toolshim_tools,
                                           const base::CancellationToken& token);

}  // namespace nuvex::turn::reply_parts
