#include "core/turn/subagent_handler.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "core/agents/final_output_tool.hpp"
#include "core/agents/tool_visibility.hpp"
#include "core/prompt_template/prompt_template.hpp"
#include "core/recipe/recipe_params.hpp"
#include "core/turn/agent_names.hpp"
#include "core/turn/seam/engine.hpp"
#include "core/turn/turn_handle.hpp"
#include "core/turn/turn_preparation.hpp"
#include "core/turn/unattended_approval.hpp"
#include "core/turn/unattended_run.hpp"
#include "provider_types/conversation/conversation.hpp"

namespace nuvex::turn {
namespace {

using conversation::Message;

constexpr std::int32_t INTERNAL_ERROR = -32603;

std::optional<std::string> recipe_text(const base::Json& recipe, const char* key) {
  if (!recipe.is_object()) return std::nullopt;
  const auto it = recipe.find(key);
  if (it == recipe.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

base::Result<std::optional<types::RetryConfig>> recipe_retry(const base::Json& recipe) {
  if (!recipe.is_object()) return std::nullopt;
  const auto it = recipe.find("retry");
  if (it == recipe.end() || it->is_null()) return std::nullopt;
  base::Json copy = *it;
  return NUVEX_TRY(base::read_json_value<types::RetryConfig>(copy));
}

void send_tool_notices(const SubagentRunParams& params, const Message& message) {
  for (const auto& block : message.content) {
    const auto* request = block.as<conversation::ToolRequest>();
    if (!request || !request->tool_call) continue;
    if (!params.notifier->try_send(subagent_tool_request_notification(params.session_id, *request->tool_call)))
      base::log::debug("Notification receiver dropped for subagent " + params.session_id);
  }
}

}  // namespace

base::Json::object_t to_context(const SubagentPromptContext& context) {
  base::Json::object_t out;
  out["max_turns"] = context.max_turns;
  out["task_instructions"] = context.task_instructions;
  out["tool_count"] = context.tool_count;
  out["available_tools"] = context.available_tools;
  return out;
}

mcp::ServerNotification subagent_tool_request_notification(std::string_view subagent_id,
                                                           const mcp::CallToolRequestParams& call) {
  base::Json data = base::Json::object();
  data["type"] = SUBAGENT_TOOL_REQUEST_TYPE;
  data["subagent_id"] = subagent_id;
  base::Json tool_call = base::Json::object();
  tool_call["name"] = call.name;
  tool_call["arguments"] = call.arguments.value_or(base::Json());
  data["tool_call"] = std::move(tool_call);
  base::Json params = base::Json::object();
  params["level"] = "info";
  params["logger"] = "subagent:" + std::string(subagent_id);
  params["data"] = std::move(data);
  return {"notifications/message", std::move(params)};
}

base::Result<std::string> build_subagent_prompt(Agent& agent, std::string_view session_id, std::uint32_t max_turns,
                                                std::string_view task_instructions) {
  std::vector<std::string> names;
  for (const auto& tool : list_tools(agent, session_id))
    if (agents::is_tool_visible_to_model(tool)) names.push_back(tool.name);
  std::ranges::sort(names);
  std::string joined;
  for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
  SubagentPromptContext context{max_turns, std::string(task_instructions), static_cast<std::uint32_t>(names.size()),
                                std::move(joined)};
  auto rendered = prompt_template::render_template(SUBAGENT_SYSTEM_TEMPLATE, to_context(context));
  if (!rendered) return std::unexpected(std::move(rendered).error().context("Failed to render subagent system prompt"));
  return std::move(*rendered);
}

base::Result<SubagentMessages> get_agent_messages(SubagentRunParams params) {
  const std::string task_instructions = recipe_text(params.recipe, "instructions").value_or("");
  const std::string first_prompt = recipe_text(params.recipe, "prompt").value_or(std::string(SUBAGENT_DEFAULT_PROMPT));
  const std::string& id = params.session_id;
  auto& task = params.task_config;

  auto agent = Agent::with_config(params.agent_config);
  if (auto installed = agent->update_provider(task.provider, task.model_config, id); !installed)
    return std::unexpected(std::move(installed).error().context("Failed to set provider on sub agent"));

  for (const auto& extension : task.extensions)
    if (auto added = agent->add_extension(extension, id); !added)
      base::log::debug("Failed to add extension '" + extension.name() + "' to subagent: " + added.error().display());

  const auto response = recipe_response(params.recipe);
  NUVEX_TRY(agent->apply_recipe_components(response, true));

  if (!task.max_turns) return base::fail("TaskConfig always sets max_turns");
  agent->override_system_prompt(NUVEX_TRY(build_subagent_prompt(*agent, id, *task.max_turns, task_instructions)));

  Message first = Message::user().with_text("Subagent ID: " + id + "\n\n" + first_prompt);
  conversation::Conversation collected(std::vector<Message>{first});

  const auto& sessions = agent->sessions();
  NUVEX_TRY(sessions->update(id).recipe(recipe::strip_unreferenced_parameters(params.recipe)).apply({}));

  if (params.recipe.is_object())
    if (const auto it = params.recipe.find("activities"); it != params.recipe.end() && it->is_array())
      for (const auto& activity : *it)
        base::log::info("Recipe activity: " + (activity.is_string() ? activity.get<std::string>() : activity.dump()));

  auto retry = recipe_retry(params.recipe);
  if (!retry) return std::unexpected(std::move(retry).error());
  types::SessionConfig session_config{id, std::nullopt, *task.max_turns, std::move(*retry)};
  // Nobody can answer the subagent's approval requests: they are refused.
  const auto unattended = unattended_turn(*agent, id);
  // A cancelled run still hands back what it said, so the pull goes on
  // until the turn has stopped.
  auto handle = TurnHandle::start(*agent, first, std::move(session_config),
                                  params.cancel_token.value_or(base::CancellationToken()), seam::enabled(),
                                  AfterCancel::Drain);
  if (!handle) return std::unexpected(std::move(handle).error().context("Failed to get reply from agent"));

  // Nobody can answer a question of the subagent's tools either (an MCP
  // server's form): it is declined at once rather than left to time out.
  UnattendedRun run;
  run.on_message = [&](const Message& message) {
    if (params.on_message && *params.on_message) (*params.on_message)(message);
    if (params.notifier) send_tool_notices(params, message);
    collected.push(message);
  };
  run.on_event = [&](turn_types::AgentEvent& event) {
    if (auto* replaced = std::get_if<turn_types::ConversationReplaced>(&event))
      collected = std::move(replaced->conversation);
  };
  SubagentMessages out;
  if (auto failure = run_unattended(*handle, run)) {
    base::log::error("Error receiving message from subagent: " + failure->error.message());
    if (failure->while_live) out.failure = failure->error.message();
  }

  out.final_output_asked = response.has_value();
  if (response) out.final_output = agent->final_output()->final_output();
  out.messages = collected.messages();
  return out;
}

base::Expected<std::string, mcp::ErrorData> run_subagent_task(SubagentRunParams params) {
  const bool last_only = params.return_last_only;
  // The run's state is large; keep it off the calling task's stack.
  auto run = std::make_unique<base::Result<SubagentMessages>>(get_agent_messages(std::move(params)));
  if (!*run)
    return std::unexpected(
        mcp::ErrorData{INTERNAL_ERROR, "Failed to execute task: " + run->error().full_message(), std::nullopt});
  if ((*run)->final_output) return std::move(*(*run)->final_output);
  const auto& messages = (*run)->messages;
  // The turn hands an accepted output over as its last answer, so the
  // messages keep it after the slot was emptied.
  if ((*run)->final_output_asked && !agents::FinalOutputTool::successful_output(messages)) {
    // The caller asked for the structured answer, not for the prose the
    // subagent gave instead: the task failed, with the turn's own error when
    // it ended in one.
    std::string reason = failure_reason(messages);
    if (!messages.empty()) reason = messages.back().error_message().value_or(std::move(reason));
    return std::unexpected(mcp::ErrorData{INTERNAL_ERROR, "Failed to execute task: " + reason, std::nullopt});
  }
  // A turn that ended in error gave no answer: what it said before is no
  // result, and "No text content in last message" even less so.
  if ((*run)->failure)
    return std::unexpected(mcp::ErrorData{INTERNAL_ERROR, "Failed to execute task: " + *(*run)->failure, std::nullopt});
  if (!messages.empty())
    if (auto error = messages.back().error_message())
      return std::unexpected(mcp::ErrorData{INTERNAL_ERROR, "Failed to execute task: " + *error, std::nullopt});
  return extract_response_text(messages, last_only);
}

std::string extract_response_text(const std::vector<Message>& messages, bool return_last_only) {
  if (return_last_only) {
    if (!messages.empty())
      for (const auto& block : messages.back().content)
        if (const auto* text = block.as<mcp::TextContent>()) return text->text;
    return "No text content in last message";
  }
  std::vector<std::string> pieces;
  for (const auto& message : messages) {
    for (const auto& block : message.content) {
      if (const auto* text = block.as<mcp::TextContent>()) {
        pieces.push_back(text->text);
      } else if (const auto* response = block.as<conversation::ToolResponse>()) {
        if (!response->tool_result) continue;
        std::string joined;
        bool any = false;
        for (const auto& item : response->tool_result->content)
          if (const auto* text = std::get_if<mcp::TextContent>(&item)) {
            joined += (any ? "\n" : "") + text->text;
            any = true;
          }
        if (any) pieces.push_back("Tool result: " + joined);
      }
    }
  }
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) out += (i ? "\n" : "") + pieces[i];
  return out;
}

std::string failure_reason(const std::vector<Message>& messages) {
  if (messages.empty()) return "stopped without final output";
  const std::string last = messages.back().as_concat_text();
  if (last == MAX_TURNS_NOTICE) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (it->role != conversation::Role::Assistant) continue;
      const std::string text = it->as_concat_text();
      if (!text.empty() && text != MAX_TURNS_NOTICE) return "max turns reached; last response: " + text;
    }
    return "max turns reached";
  }
  if (last.empty()) return "stopped without final output";
  return last;
}

}  // namespace nuvex::turn
