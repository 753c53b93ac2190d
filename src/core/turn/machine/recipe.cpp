#include "core/turn/machine/recipe.hpp"

#include <algorithm>
#include <utility>

#include "core/agents/agent.hpp"
#include "core/agents/final_output_reminders.hpp"
#include "core/hooks/hook_manager.hpp"
#include "core/slash_commands/recipe_slash_command.hpp"
#include "core/turn/machine/command_answer.hpp"
#include "core/turn/machine/pending_requests.hpp"
#include "core/turn/machine/tool_execution_operation.hpp"
#include "core/turn/machine/tool_hooks_span.hpp"

namespace nuvex::turn::machine {

using conversation::Message;
using Kind = ToolDisposition::Kind;

namespace {

// The error that ends a turn without the recipe's answer.
Message give_up(agents::final_output_tool::FinalOutputMiss last, agent_engine::Emitter& emitter) {
  return emitter.message(Message::assistant().with_error(agents::final_output_tool::final_output_missing_message(last)));
}

}  // namespace

RecipeOperation::RecipeOperation(std::shared_ptr<const provider_types::Provider> provider,
                                 std::shared_ptr<const hooks::HookManager> hooks)
    : provider_(std::move(provider)), hooks_(std::move(hooks)) {}

base::Result<std::optional<agents::FinalOutputTool>> RecipeOperation::final_output(const session::Session& session) {
  if (!session.recipe) return std::optional<agents::FinalOutputTool>();
  auto response = agents::recipe_response(*session.recipe);
  if (!response) return std::optional<agents::FinalOutputTool>();
  return std::optional<agents::FinalOutputTool>(NUVEX_TRY(agents::FinalOutputTool::try_new(response->json_schema)));
}

RecipeOperation::Result RecipeOperation::command_error(std::string_view text,
                                                       const conversation::Conversation& conversation,
                                                       agent_engine::Emitter& emitter) {
  const Message kickoff = NUVEX_TRY(command_kickoff(conversation, RECIPE_NO_KICKOFF));
  return NuvexOperationResult(answer_command_with_text(kickoff, text, emitter));
}

RecipeOperation::Result RecipeOperation::run_command(std::string_view command, std::string_view args,
                                                     const session::Session&,
                                                     const conversation::Conversation& conversation,
                                                     agent_engine::Emitter& emitter) {
  auto resolved = slash_commands::recipe_slash_command::resolve_command(command, args);
  if (!resolved) return command_error(resolved.error(), conversation, emitter);
  if (!*resolved) return NuvexOperationResult();
  auto& [recipe, prompt] = **resolved;
  if (recipe.response) {
    if (auto tool = agents::FinalOutputTool::try_new(recipe.response->json_schema); !tool)
      return command_error(std::string(RECIPE_NOT_VALID) + tool.error().message(), conversation, emitter);
  }
  const Message kickoff = NUVEX_TRY(command_kickoff(conversation, RECIPE_NO_KICKOFF));

  NuvexStepResult answer;
  answer.effects.push_back(hide_from_model(kickoff));
  answer.effects.push_back(RecipeEffect{std::move(recipe)});
  answer.effects.push_back(agent_engine::ConversationEffect::append(agent_only(Message::user().with_text(prompt))));
  return NuvexOperationResult(std::move(answer));
}

base::Result<std::vector<mcp::Tool>> RecipeOperation::inference_tools(const session::Session& session) {
  auto tool = NUVEX_TRY(final_output(session));
  if (!tool) return std::vector<mcp::Tool>();
  return std::vector<mcp::Tool>{tool->tool()};
}

base::Result<std::vector<agent_engine::PromptPart>> RecipeOperation::prompt_parts(const session::Session& session,
                                                                                  const conversation::Conversation&) {
  auto tool = NUVEX_TRY(final_output(session));
  if (!tool) return std::vector<agent_engine::PromptPart>();
  return std::vector<agent_engine::PromptPart>{{std::string(agents::FINAL_OUTPUT_SECTION_KEY), tool->system_prompt()}};
}

RecipeOperation::Result RecipeOperation::run(const session::Session& session,
                                             const conversation::Conversation& conversation,
                                             agent_engine::Emitter& emitter) {
  auto tool = NUVEX_TRY(final_output(session));
  if (!tool) return NuvexOperationResult();
  if (!provider_->supports_builtin_tools())
    return command_error(agents::final_output_tool::structured_output_unsupported_message(provider_->get_name()),
                         conversation, emitter);

  const auto turn = NUVEX_TRY(agent_engine::operation::turn_since_kickoff(conversation));
  std::optional<PendingToolRequest> call;
  for (auto& pending : pending_advertised_tool_requests(turn)) {
    if (pending.disposition.kind == Kind::Executable && pending.request.tool_call &&
        pending.request.tool_call->name == agents::FINAL_OUTPUT_TOOL_NAME) {
      call = std::move(pending);
      break;
    }
  }

  // Failed attempts at the answer so far: reminders given and refused calls.
  const auto misses = [&] {
    const auto reminders = std::ranges::count_if(turn, [&](const Message& message) {
      return message_meta(message, agent_engine::operation::CONTINUES_TURN_NOTE).has_value();
    });
    return static_cast<std::size_t>(reminders) + agents::FinalOutputTool::refused_calls(turn);
  };
  using agents::final_output_tool::FinalOutputMiss;

  NuvexStepResult answer;
  if (call) {
    const conversation::ToolRequest& request = call->request;
    const mcp::CallToolRequestParams& params = *request.tool_call;
    agents::ToolCallOutcome outcome;
    if (session.nuvex_mode == conversation::NuvexMode::Chat) {
      // Skipped: never validated, never collected.
      outcome = text_tool_result(CHAT_MODE_ANSWER, false);
    } else {
      // The other calls of the reply are answered first, so the output is
      // the last word of the turn.
      if (agents::FinalOutputTool::has_unanswered_siblings(turn, request.id)) return NuvexOperationResult();
      auto span = tool_span(params.name, request.id, session.id);
      const otel::CurrentToolSpan current(span);
      if (auto denied =
              run_pre_tool_hooks(*hooks_, session, request.id, params.name, params.arguments, emitter.token())) {
        outcome = std::unexpected(std::move(*denied));
      } else {
        outcome = tool->execute_tool_call(params);
        if (!outcome) {
          span->error_type = "tool_execution_error";
        } else if (outcome->is_error.value_or(false)) {
          span->error_type = "tool_error";
        }
        (void)emit_post_tool_use(*hooks_, session.id, params.name, params.arguments, request.id,
                                 turn::hook_working_dir(session), outcome, emitter.token());
      }
    }
    const bool refused = !outcome || outcome->is_error.value_or(false);
    Message response = Message::user();
    response.add_tool_response_with_metadata(request.id, std::move(outcome), request.metadata);
    answer.effects.push_back(agent_engine::ConversationEffect::append(emitter.message(std::move(response))));
    // The refusal's reason is the model's reminder, until the attempts are
    // used up.
    if (refused && misses() >= agents::MAX_FINAL_OUTPUT_REMINDERS) {
      answer.effects.push_back(agent_engine::ConversationEffect::append(give_up(FinalOutputMiss::Refused, emitter)));
      answer.done = true;
    }
    return NuvexOperationResult(std::move(answer));
  }

  if (auto output = agents::FinalOutputTool::successful_output(turn)) {
    const auto last = NUVEX_TRY(agent_engine::operation::last_effective_role(turn));
    if (last != conversation::EffectiveRole::Tool) return NuvexOperationResult();
    answer.effects.push_back(
        agent_engine::ConversationEffect::append(emitter.message(Message::assistant().with_text(*output))));
    return NuvexOperationResult(std::move(answer));
  }
  if (!agent_engine::operation::ends_turn(turn)) return NuvexOperationResult();
  if (misses() >= agents::MAX_FINAL_OUTPUT_REMINDERS) {
    // Every further call would be billed and end the same way: the turn
    // ends in error instead of running into the turn limit.
    answer.effects.push_back(agent_engine::ConversationEffect::append(give_up(FinalOutputMiss::NotCalled, emitter)));
    answer.done = true;
    return NuvexOperationResult(std::move(answer));
  }
  // The reminder carries the task's turn on: were it a kickoff of its own,
  // the turn limit would count from each reminder, and the reminders given
  // would not be counted either.
  Message reminder = Message::user().with_text(agents::FINAL_OUTPUT_REMINDER);
  set_message_meta(reminder, agent_engine::operation::CONTINUES_TURN_NOTE, base::Json(true));
  answer.effects.push_back(agent_engine::ConversationEffect::append(emitter.message(std::move(reminder))));
  return NuvexOperationResult(std::move(answer));
}

}  // namespace nuvex::turn::machine
