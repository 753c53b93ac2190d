#pragma once

// The road of the tool requests of one model response: sorting them
// (repaired names, coerced arguments, duplicates and tools that were not
// offered), the classes hooks select on, the stream a running call is seen
// through, and the refusal a declined call gets.

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "base/json.hpp"
#include "base/stream.hpp"
#include "core/agents/tool_call_context.hpp"
#include "core/turn/agent_names.hpp"
#include "mcp_sdk/notification.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/conversation/message.hpp"
#include "store/config/config.hpp"

namespace nuvex::turn {

// What a tool does, judged by the last "__" segment of its name.
enum class ToolClass { Execute = 0, Read = 1, Edit = 2, Other = 3 };

ToolClass categorize_tool(std::string_view tool_name);

// The first of `keys` whose value in the object `value` is a non-empty
// string; nothing for a value that is not an object or has no such key.
std::optional<std::string> extract_string_arg(const base::Json& value, std::span<const std::string_view> keys);

// The argument names that hold a file path, in the order they are tried.
inline constexpr std::array<std::string_view, 3> kPathArgumentKeys{"path", "file", "file_path"};

// The requests to run, and the response as the caller shows it.
struct CategorizedToolRequests {
  std::vector<conversation::ToolRequest> requests;
  conversation::Message filtered;
};

// Sorts one finished response against the tools offered this turn
// (`provider_tools` natively, `shim_tools` through the tool shim). Pure.
CategorizedToolRequests categorize_tool_requests(const conversation::Message& response,
                                                 std::span<const mcp::Tool> provider_tools,
                                                 std::span<const mcp::Tool> shim_tools, bool had_thinking);

// One item of a running call: a notification, a message it produced, or its
// outcome, which always comes last.
using ToolStreamItem = std::variant<mcp::ServerNotification, conversation::Message, ToolCallOutcome>;

// The call's notifications and messages as they arrive, then its outcome.
// The call runs on the task pool from the first pull; sources are tried from
// a random starting point each time so none starves the others. Once the
// outcome has arrived, what the sources hold already (up to 256 items each)
// comes before it; what arrives later is dropped. Sources backed by channels
// are read in place, so nothing is in flight between them and this stream.
// Dropping the stream early leaves the call to finish unobserved.
base::Stream<ToolStreamItem> tool_stream(ToolCallResult result);

// The running calls of one response, by request id, in the order started.
using ToolStreams = std::vector<std::pair<std::string, base::Stream<ToolStreamItem>>>;

// One item of a running call, tagged with the call's request id.
using TaggedToolStreamItem = std::pair<std::string, ToolStreamItem>;

// The items of every call as they arrive, from one pump task per call into
// one channel, which closes once every call has ended. Cancelling `stop`
// ends the pumps and so abandons the calls still running. `settings`, when
// not null, are the settings the calls read (pinned on each pump thread).
base::Receiver<TaggedToolStreamItem> merge_tool_streams(ToolStreams streams, const base::CancellationToken& stop,
                                                        std::shared_ptr<const config::Mapping> settings);

// The server notification a successful result asks for in its "_meta":
// "platform_notification" holding a string "method" (and "params", null
// when absent).
std::optional<mcp::ServerNotification> platform_notification(const ToolCallOutcome& outcome);

// What a declined call answers the model (167 characters).
inline constexpr std::string_view DECLINED_RESPONSE =
    "The user has declined to run this tool. DO NOT attempt to call this tool again. If there are no alternative "
    "methods to proceed, clearly explain the situation and STOP.";

// What a call skipped in chat mode answers the model (454 characters); not
// flagged as an error.
inline constexpr std::string_view CHAT_MODE_ANSWER =
    "Let the user know the tool call was skipped in nuvex chat mode. DO NOT apologize for skipping the tool call. DO "
    "NOT say sorry. Provide an explanation of what the tool call would do, structured as a plan for the user. Again, "
    "DO NOT apologize. **Example Plan:**\n 1. **Identify Task Scope** - Determine the purpose and expected outcome.\n "
    "2. **Outline Steps** - Break down the steps.\n If needed, adjust the explanation based on user preferences or "
    "questions.";

// Request id -> the message collecting the tool responses of one model
// response.
using RequestToResponse = std::map<std::string, conversation::Message, std::less<>>;

// Appends the refusal of `request` to its response message, when the map
// holds one.
void add_declined_response(const conversation::ToolRequest& request, RequestToResponse& responses);

}  // namespace nuvex::turn
