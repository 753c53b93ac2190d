#include "core/turn/machine/tool_execution_operation.hpp"

#include <fmt/format.h>

#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.hpp"
#include "core/agents/extension_manager/tool_name_repair.hpp"
#include "core/hints/subdirectory_hints.hpp"
#include "core/hooks/hook_manager.hpp"
#include "core/otel/gen_ai/gen_ai_telemetry.hpp"
#include "core/turn/machine/pending_requests.hpp"
#include "core/turn/machine/prompt_commands.hpp"
#include "core/turn/machine/tool_hooks_span.hpp"
#include "core/turn/reply_parts/coerce_arguments.hpp"

namespace nuvex::turn::machine {
namespace {

using agents::ToolCallResult;
using agents::extension_manager::ExtensionLease;
using conversation::Message;
using conversation::ToolRequest;
using Kind = ToolDisposition::Kind;

// Tools this operation leaves to the skill operation.
constexpr std::string_view SKILLS_EXTENSION = "skills";

constexpr std::string_view EXTENSIONS_PROMPT_KEY = "extensions";
constexpr std::string_view EXTENSIONS_PARAGRAPH =
    "Extensions provide additional tools and context from different data sources and applications.\n"
    "You can dynamically enable or disable extensions as needed to help complete tasks.\n\n"
    "Because you dynamically load extensions, your conversation history may refer to interactions with extensions "
    "that are not currently active. The currently active extensions are below. Each of these extensions provides "
    "tools that are in your tool specification.";

void answer(Message& response, const ToolRequest& request, std::string_view text, bool is_error) {
  response.add_tool_response_with_metadata(request.id, text_tool_result(text, is_error), request.metadata);
}

// Whether a call may run once its lease is there: marked executable, or in
// chat mode (where nothing is marked) any decided-nowhere call, which is then
// answered as skipped.
bool would_run(const PendingToolRequest& pending, bool chat) {
  return pending.disposition.kind == Kind::Executable || (chat && pending.disposition.kind == Kind::Unapproved);
}

// The request predates the lease slot: it comes from a message no model
// call of this engine produced (no operation notes) and was never the
// subject of a question or an answer.
bool can_be_resumed(std::span<const Message> messages, const std::string& request_id) {
  bool held = false;
  for (const Message& message : messages) {
    for (const auto& block : message.content) {
      if (const auto* request = block.as<ToolRequest>()) {
        if (request->id == request_id && message.role == conversation::Role::Assistant &&
            (!message.metadata.operations || message.metadata.operations->empty()))
          held = true;
      } else if (const auto* action = block.as<conversation::ActionRequired>()) {
        if (const auto* question = std::get_if<conversation::ToolConfirmationAction>(&action->data);
            question && question->id == request_id)
          return false;
        if (const auto* reply = std::get_if<conversation::ToolConfirmationResponseAction>(&action->data);
            reply && reply->id == request_id)
          return false;
      }
    }
  }
  return held;
}

NuvexOperationResult handled_with(Message message, agent_engine::Emitter& emitter) {
  NuvexStepResult answer;
  answer.effects.push_back(agent_engine::ConversationEffect::append(emitter.message(std::move(message))));
  return answer;
}

// A kept request with the call as it will run: the tool's exposed name
// (repaired when the model wrote it differently) and its arguments coerced
// to the tool's schema.
struct KeptRequest {
  PendingToolRequest pending;
  std::optional<mcp::CallToolRequestParams> call;
};

}  // namespace

std::string invalid_call_text(std::string_view error) {
  return fmt::format("The tool call could not be parsed: {}. Correct the arguments and try again.", error);
}

std::string invalid_call_text_in_chat(std::string_view error) {
  return fmt::format("The tool call could not be parsed: {}.", error);
}

mcp::CallToolResult text_tool_result(std::string_view text, bool is_error) {
  mcp::CallToolResult result;
  result.content.push_back(mcp::TextContent{std::string(text), std::nullopt, std::nullopt});
  result.is_error = is_error;
  return result;
}

ToolExecutionOperation::ToolExecutionOperation(
    std::optional<std::string> container, std::shared_ptr<const hooks::HookManager> hooks,
    std::shared_ptr<agents::ModeSlot> mode,
    std::shared_ptr<agents::extension_manager::ExtensionManager> extension_manager,
    std::shared_ptr<agents::SessionToolConfirmationState> lease_slot)
    : container_(std::move(container)),
      hooks_(std::move(hooks)),
      mode_(std::move(mode)),
      extension_manager_(std::move(extension_manager)),
      lease_slot_(std::move(lease_slot)) {}

std::shared_ptr<ToolExecutionOperation> ToolExecutionOperation::for_agent(const std::shared_ptr<agents::Agent>& agent,
                                                                          const std::string& session_id,
                                                                          std::shared_ptr<const agents::TurnFacts> turn) {
  std::optional<std::string> container;
  if (auto current = agent->container()) container = current->id;
  auto operation = std::make_shared<ToolExecutionOperation>(std::move(container), agent->hook_manager(),
                                                            agent->mode_slot(), agent->extensions(),
                                                            agent->confirmation_coordinator()->session(session_id));
  operation->turn_ = std::move(turn);
  return operation;
}

ToolExecutionOperation::LeaseHandle ToolExecutionOperation::lease(const session::Session& session) {
  if (auto cached = lease_slot_->extension_lease(); cached && cached->session_id == session.id) return cached;
  return resolve_lease(session);
}

ToolExecutionOperation::LeaseHandle ToolExecutionOperation::resolve_lease(const session::Session& session) {
  // In the directory of the session as the run loads it, which is the stored one.
  auto fresh = std::make_shared<ExtensionLease>(extension_manager_->lease_in(session.id, session.working_dir));
  if (turn_ && turn_->session_id == session.id) fresh->turn = turn_;
  lease_slot_->set_extension_lease(fresh);
  return fresh;
}

base::Result<std::vector<mcp::Tool>> ToolExecutionOperation::inference_tools(const session::Session& session) {
  return lease(session)->tools_excluding(SKILLS_EXTENSION);
}

base::Result<std::vector<agent_engine::PromptPart>> ToolExecutionOperation::prompt_parts(
    const session::Session& session, const conversation::Conversation& conversation) {
  hints::SubdirectoryHintTracker hints;
  for (const Message& message : conversation.messages())
    for (const auto& block : message.content)
      if (const auto* request = block.as<ToolRequest>(); request && request->tool_call)
        hints.record_tool_arguments(request->tool_call->arguments, session.working_dir);
  std::vector<agent_engine::PromptPart> parts = hints.load_new_hints(session.working_dir);

  auto extensions = lease(session)->instructions();
  std::erase_if(extensions, [](const auto& info) { return info.name == SKILLS_EXTENSION; });
  if (extensions.empty()) return parts;
  std::vector<std::string> sections{"# Extensions", std::string(EXTENSIONS_PARAGRAPH)};
  for (const auto& info : extensions) {
    sections.push_back("## " + info.name);
    if (info.has_resources) sections.push_back(info.name + " supports resources.");
    if (!info.instructions.empty()) sections.push_back("### Instructions\n" + info.instructions);
  }
  parts.emplace_back(std::string(EXTENSIONS_PROMPT_KEY), fmt::format("{}", fmt::join(sections, "\n\n")));
  return parts;
}

base::Result<std::vector<std::string>> ToolExecutionOperation::moim_parts(
    const session::Session& session, const conversation::Conversation& /*conversation*/) {
  return lease(session)->moim();
}

ToolCallResult ToolExecutionOperation::dispatch_tool_call(
    const ExtensionLease& lease, const mcp::CallToolRequestParams& call, const std::string& request_id,
    const session::Session& session, const base::CancellationToken& token, const base::CancellationToken& turn_token) {
  auto span = tool_span(call.name, request_id, session.id);
  const otel::CurrentToolSpan current(span);
  otel::gen_ai_telemetry::record_tool_arguments(*span, call);

  // The call runs where its lease's extensions run.
  std::optional<session::Session> moved;
  if (lease.working_dir && *lease.working_dir != session.working_dir) {
    moved.emplace(session);
    moved->working_dir = *lease.working_dir;
  }
  const session::Session& where = moved ? *moved : session;

  if (auto denied = run_pre_tool_hooks(*hooks_, where, request_id, call.name, call.arguments, turn_token))
    return ToolCallResult::ready(std::unexpected(std::move(*denied)));
  emit_extended_pre_hooks(*hooks_, call.name, call.arguments, where, turn_token);

  auto request = agents::extension_manager::CallRequest{.tool_call_request_id = request_id, .foreground_subagents = true}
                     .with_container(container_);
  auto prepared = lease.call(call, std::move(request), token);
  ToolCallResult result;
  if (prepared) {
    result = std::move(*prepared);
  } else {
    base::log::debug(fmt::format("{}: {}", call.name, prepared.error().message));
    result = ToolCallResult::ready(std::unexpected(std::move(prepared.error())));
  }
  result = agents::extension_manager::ExtensionManager::applying_mutation(extension_manager_, std::move(result),
                                                                          container_, session.id, token);
  return with_post_tool_hooks(hooks_, std::move(result), call, where, span, request_id, turn_token);
}

ToolExecutionOperation::Result ToolExecutionOperation::run_command(std::string_view command, std::string_view args,
                                                                   const session::Session& session,
                                                                   const conversation::Conversation& conversation,
                                                                   agent_engine::Emitter& emitter) {
  return prompt_commands::run_command(
      command, args, [&] { return lease(session); }, conversation, emitter);
}

ToolExecutionOperation::Result ToolExecutionOperation::run(const session::Session& session,
                                                           const conversation::Conversation& conversation,
                                                           agent_engine::Emitter& emitter) {
  const auto turn = NUVEX_TRY(agent_engine::operation::turn_since_kickoff(conversation));
  const bool chat = mode_->get() == conversation::NuvexMode::Chat;
  auto pairs = pending_advertised_tool_requests(turn);
  // Undecided calls belong to the approval operation outside chat mode.
  if (!chat) std::erase_if(pairs, [](const auto& p) { return p.disposition.kind == Kind::Unapproved; });
  if (pairs.empty()) return NuvexOperationResult();

  LeaseHandle lease = lease_slot_->extension_lease();
  if (!lease) {
    bool any = false;
    bool resumable = true;
    for (const auto& pair : pairs) {
      if (!would_run(pair, chat)) continue;
      any = true;
      resumable = resumable && can_be_resumed(turn, pair.request.id);
    }
    if (any && resumable) {
      lease = resolve_lease(session);
    } else {
      Message response = Message::user();
      for (const auto& pair : pairs) {
        if (pair.disposition.kind == Kind::Invalid)
          answer(response, pair.request, invalid_call_text(pair.disposition.error), true);
        else if (pair.disposition.kind == Kind::Declined) answer(response, pair.request, DECLINED_RESPONSE, true);
        else answer(response, pair.request, EXPIRED_APPROVAL_TEXT, true);
      }
      return handled_with(std::move(response), emitter);
    }
  }

  const std::vector<mcp::Tool> tools = lease->tools_excluding(SKILLS_EXTENSION);
  std::vector<agents::extension_manager::ToolNameCandidate> candidates;
  candidates.reserve(tools.size());
  for (const auto& tool : tools) candidates.push_back({tool.name, agents::extension_manager::get_tool_owner(tool)});
  auto find_tool = [&](std::string_view name) -> const mcp::Tool* {
    for (const auto& tool : tools)
      if (tool.name == name) return &tool;
    return nullptr;
  };

  std::vector<KeptRequest> kept;
  for (auto& pair : pairs) {
    if (!pair.request.tool_call) {
      kept.push_back({std::move(pair), std::nullopt});
      continue;
    }
    mcp::CallToolRequestParams call = *pair.request.tool_call;
    const mcp::Tool* tool = find_tool(call.name);
    if (!tool) {
      if (auto repaired = agents::extension_manager::recover_mangled_tool_name(call.name, candidates)) {
        call.name = std::move(*repaired);
        tool = find_tool(call.name);
      }
    }
    if (!tool) continue;  // another operation's tool, or nobody's
    // A schema that declares no properties converts nothing: the call
    // keeps the arguments as the model wrote them.
    if (auto coerced = turn::reply_parts::coerce_tool_arguments(call.arguments, tool->input_schema))
      call.arguments = std::move(coerced);
    kept.push_back({std::move(pair), std::move(call)});
  }
  if (kept.empty()) return NuvexOperationResult();

  if (chat) {
    Message response = Message::user();
    for (const auto& k : kept) {
      if (k.pending.disposition.kind == Kind::Invalid)
        answer(response, k.pending.request, invalid_call_text_in_chat(k.pending.disposition.error), true);
      else answer(response, k.pending.request, CHAT_MODE_ANSWER, false);
    }
    return handled_with(std::move(response), emitter);
  }

  // The calls are cancelled by this step once it stops waiting for them, so
  // a call the turn's cancellation catches running is answered as
  // interrupted, never with the error of its own abandonment.
  base::CancellationToken calls;
  const base::CancelOnDrop cancel_calls(calls);
  turn::ToolStreams streams;
  for (const auto& k : kept)
    if (k.pending.disposition.kind == Kind::Executable)
      streams.emplace_back(k.pending.request.id,
                           turn::tool_stream(dispatch_tool_call(*lease, *k.call, k.pending.request.id, session, calls,
                                                                emitter.token())));

  Message response = Message::user();
  for (const auto& k : kept) {
    if (k.pending.disposition.kind == Kind::Invalid)
      answer(response, k.pending.request, invalid_call_text(k.pending.disposition.error), true);
    else if (k.pending.disposition.kind == Kind::Declined) answer(response, k.pending.request, DECLINED_RESPONSE, true);
  }

  NuvexStepResult step;
  auto find_metadata = [&](const std::string& id) -> std::optional<base::Json> {
    for (const auto& k : kept)
      if (k.pending.request.id == id) return k.pending.request.metadata;
    return std::nullopt;
  };
  if (!streams.empty()) {
    auto merged = turn::merge_tool_streams(std::move(streams), calls, nullptr);
    const base::CancellationToken& turn_token = emitter.token();
    for (;;) {
      // An item that is there wins over the cancellation.
      auto item = merged.try_recv();
      if (!item) {
        if (item.error() == base::TryError::Closed || turn_token.is_cancelled()) break;
        auto waited = merged.recv(turn_token);
        if (!waited) break;  // the turn was cancelled, or every call has ended
        item = std::move(*waited);
      }
      auto& [id, value] = *item;
      if (auto* notification = std::get_if<mcp::ServerNotification>(&value)) {
        emitter.emit(turn_types::ExtensionNotification{id, std::move(*notification)});
      } else if (auto* message = std::get_if<Message>(&value)) {
        step.effects.push_back(agent_engine::ConversationEffect::append(emitter.message(std::move(*message))));
      } else {
        auto& outcome = std::get<agents::ToolCallOutcome>(value);
        if (auto platform = turn::platform_notification(outcome))
          emitter.emit(turn_types::ExtensionNotification{id, std::move(*platform)});
        response.add_tool_response_with_metadata(id, std::move(outcome), find_metadata(id));
      }
    }
  }

  const auto answered = response.get_tool_response_ids();
  for (const auto& k : kept)
    if (!answered.contains(k.pending.request.id)) answer(response, k.pending.request, INTERRUPTED_TEXT, true);

  response = std::move(response).with_generated_id_if_missing();
  emitter.emit(turn_types::MessageEvent{response.user_visible_content()});
  step.effects.push_back(agent_engine::ConversationEffect::append(std::move(response)));
  return NuvexOperationResult(std::move(step));
}

}  // namespace nuvex::turn::machine
