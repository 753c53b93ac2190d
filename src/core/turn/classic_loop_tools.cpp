// The tool requests of one answer: inspected, approved by the turn's mode,
// run side by side, and turned into request and response messages.

#include <chrono>
#include <map>
#include <set>

#include "base/log.hpp"
#include "base/task_pool.hpp"
#include "core/turn/agent_names.hpp"
#include "core/turn/classic_loop.hpp"
#include "core/turn/execute_commands.hpp"
#include "core/turn/moim.hpp"
#include "core/turn/persistence.hpp"
#include "core/turn/stop_hooks.hpp"
#include "core/turn/tool_approval.hpp"
#include "core/turn/tool_dispatch.hpp"
#include "core/turn/unattended_approval.hpp"

namespace nuvex::turn {
namespace {

using conversation::Message;
using conversation::MessageContentBlock;
using conversation::ToolRequest;
using Flow = ClassicLoop::Flow;

constexpr std::chrono::milliseconds TOOL_POLL_INTERVAL{100};
constexpr std::string_view UNPARSEABLE_TOOL_NAME = "unparseable_tool_call";
// The state machine closes its open calls with the same text.
constexpr std::string_view CANCELLED_BEFORE_RUNNING = "Tool call was cancelled before execution";
constexpr std::string_view CANCELLED_WHILE_RUNNING = "Tool call was cancelled before it finished";

bool is_thinking(const MessageContentBlock& block) {
  return block.as<conversation::ThinkingContent>() || block.as<conversation::RedactedThinkingContent>();
}

}  // namespace

Flow ClassicLoop::handle_tool_requests(std::vector<ToolRequest> requests, const Message& answer) {
  // The calls may take long and read the session.
  if (book_usage() == Flow::End) return Flow::End;
  RequestToResponse responses;
  RequestMetadata request_metadata;
  for (const auto& request : requests) {
    responses.emplace(request.id, Message::user().with_generated_id());
    request_metadata.emplace(request.id, request.metadata);
  }

  if (mode_ == conversation::NuvexMode::Chat) {
    for (const auto& request : requests) {
      if (!request.tool_call) continue;
      mcp::CallToolResult result;
      result.content.push_back(mcp::TextContent{std::string(CHAT_MODE_ANSWER), std::nullopt, std::nullopt});
      responses[request.id].add_tool_response_with_metadata(request.id, std::move(result),
                                                            request_metadata[request.id]);
    }
  } else {
    std::vector<ToolRequest> inspected = requests;
    auto final_outputs = take_final_output_calls(inspected);
    const auto results = agent_->inspection().inspect_tools(session_id_, inspected, conversation_.messages(), mode_);
    auto permission = agent_->inspection().process_inspection_results_with_permission_inspector(inspected, results);
    if (!permission) permission = tool_inspection::PermissionCheckResult{{}, inspected, {}};
    permission->approved.insert(permission->approved.end(), std::make_move_iterator(final_outputs.begin()),
                                std::make_move_iterator(final_outputs.end()));

    ToolStreams streams;
    for (const auto& request : permission->approved) {
      if (!request.tool_call) continue;
      auto [id, dispatched] =
          dispatch_tool_call_on(*agent_, *request.tool_call, request.id, wait_, prepared_.session, *prepared_.lease);
      ToolCallResult result =
          dispatched ? std::move(*dispatched) : ToolCallResult::ready(std::unexpected(dispatched.error()));
      streams.emplace_back(std::move(id), tool_stream(std::move(result)));
    }
    handle_denied_tools(permission->denied, responses);
    if (runs_unattended(*agent_, session_id_)) {
      deny_unattended(permission->needs_approval, mode_, responses);
      permission->needs_approval.clear();
    }

    auto approvals = handle_approval_tool_requests(*agent_, permission->needs_approval, streams, responses, wait_,
                                                   prepared_.session, results, prepared_.lease);
    while (auto item = approvals.next(wait_)) {
      if (!*item) return fail(std::move(*item).error());
      if (!emit_message(std::move(**item))) return Flow::End;
    }
    if (gone()) return Flow::End;
    std::set<std::string, std::less<>> started;
    for (const auto& entry : streams) started.insert(entry.first);
    if (run_tool_streams(std::move(streams), responses, request_metadata) == Flow::End) return Flow::End;
    // A cancelled turn still stores this answer, so a call it cut off before
    // it ran (one waiting for its confirmation) gets an answer that says so.
    // A call cut off while running is left to a consumer that lets go at
    // once (the terminal answers it with its own reason); for one that reads
    // the turn to its end, the loop answers it too.
    if (cancel_.is_cancelled())
      for (const auto& request : requests) {
        auto& response = responses[request.id];
        const bool ran = started.contains(request.id);
        if (!request.tool_call || (ran && !answer_calls_cut_running_) ||
            response.get_tool_response_ids().contains(request.id))
          continue;
        const std::string_view why = ran ? CANCELLED_WHILE_RUNNING : CANCELLED_BEFORE_RUNNING;
        response.add_tool_response_with_metadata(
            request.id, std::unexpected(mcp::ErrorData{mcp::kInternalErrorCode, std::string(why), std::nullopt}),
            request_metadata[request.id]);
      }
  }

  // Thinking the answer carried goes with its requests: A what the gathered
  // messages of the answer's role hold already, B the rest of the answer's.
  std::vector<MessageContentBlock> a, b;
  for (const auto& message : it_.to_add)
    if (message.role == answer.role)
      for (const auto& block : message.content)
        if (is_thinking(block)) a.push_back(block);
  for (const auto& block : answer.content)
    if (is_thinking(block) && std::ranges::find(a, block) == a.end()) b.push_back(block);
  std::vector<MessageContentBlock> c = a;
  c.insert(c.end(), b.begin(), b.end());

  it_.response_id = answer.id;
  const auto& gathered = it_.to_add.messages();
  const bool linked = gathered.empty() || gathered.back().id == answer.id ||
                      std::ranges::none_of(gathered, [&](const Message& m) { return m.id == answer.id; });

  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& request = requests[i];
    Message request_message = Message::assistant();
    request_message.id = linked && i == 0 ? answer.id : std::optional(Message::generate_id());
    request_message.content = i == 0 ? b : c;
    ToolRequest copy = request;
    if (!copy.tool_call)
      copy.tool_call = mcp::CallToolRequestParams{std::nullopt, std::string(UNPARSEABLE_TOOL_NAME),
                                                  base::Json::object(), std::nullopt, std::nullopt};
    request_message.content.emplace_back(std::move(copy));
    it_.to_add.push(std::move(request_message));

    auto node = responses.extract(request.id);
    Message response = node ? std::move(node.mapped()) : Message::user().with_generated_id();
    if (!request.tool_call) {
      base::log::error("Tool call could not be parsed: " + request.tool_call.error().message);
      if (!response.get_tool_response_ids().contains(request.id))
        response.add_tool_response_with_metadata(request.id, std::unexpected(request.tool_call.error()),
                                                 request.metadata);
    }
    if (!emit_message(response.user_visible_content())) return Flow::End;
    it_.to_add.push(std::move(response));
  }
  return Flow::Continue;
}

Flow ClassicLoop::run_tool_streams(ToolStreams streams, RequestToResponse& responses, const RequestMetadata& metadata) {
  if (streams.empty()) return Flow::Continue;
  // Stops the pumps (and so abandons the calls) when this answer is done
  // with them, whichever way.
  base::CancellationToken stop;
  base::CancelOnDrop stop_on_exit(stop);
  // The tools run as part of the turn: they read the turn's settings.
  auto rx = merge_tool_streams(std::move(streams), stop, turn_.settings);

  for (;;) {
    if (wait_.is_cancelled()) return gone() ? Flow::End : Flow::Continue;
    auto received = rx.recv(wait_, base::deadline_after(TOOL_POLL_INTERVAL));
    if (!received) {
      if (received.error() == base::WaitError::Closed) return Flow::Continue;
      continue;
    }
    auto& [id, item] = *received;
    if (auto* notification = std::get_if<mcp::ServerNotification>(&item)) {
      if (!emit(turn_types::ExtensionNotification{id, std::move(*notification)})) return Flow::End;
    } else if (auto* message = std::get_if<Message>(&item)) {
      Message raised = std::move(*message).with_generated_id_if_missing();
      if (gone()) return Flow::End;
      if (auto stored = sessions_->add_message(session_id_, raised, {}); !stored)
        base::log::warn("Failed to save elicitation message to session: " + stored.error().message());
      if (!emit_message(std::move(raised))) return Flow::End;
    } else {
      auto& outcome = std::get<ToolCallOutcome>(item);
      if (auto platform = platform_notification(outcome))
        if (!emit(turn_types::ExtensionNotification{id, std::move(*platform)})) return Flow::End;
      if (auto found = responses.find(id); found != responses.end()) {
        const auto meta = metadata.find(id);
        found->second.add_tool_response_with_metadata(id, std::move(outcome),
                                                      meta == metadata.end() ? std::nullopt : meta->second);
      }
    }
  }
}

}  // namespace nuvex::turn
