#include "core/turn/execute_commands.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/agents/agent.hpp"
#include "core/context_limit/context_limit.hpp"
#include "core/context_management/compaction_notices.hpp"
#include "core/otel/posthog.hpp"
#include "core/turn/agent_names.hpp"
#include "core/turn/goal_texts.hpp"
#include "core/turn/prompt_texts.hpp"
#include "core/turn/slash_command_resolvers.hpp"
#include "core/turn/status_report.hpp"

namespace nuvex::turn {

namespace {

using conversation::Message;

constexpr std::string_view kCompact = "/compact";

Message assistant_text(std::string_view text) { return Message::assistant().with_text(text); }

using goal::is_clearing_word;

std::optional<std::filesystem::path> session_working_dir(const session::SessionManager& sessions,
                                                         std::string_view session_id) {
  auto session = sessions.get_session(session_id, false, {});
  if (!session) return std::nullopt;
  return session->working_dir;
}

Message skills_listing(const session::SessionManager& sessions, std::string_view session_id) {
  return assistant_text(skill_slash_command::format_installed_skills(session_working_dir(sessions, session_id)));
}

std::int64_t count_or_zero(const std::optional<std::int32_t>& value) {
  return std::max<std::int64_t>(value.value_or(0), 0);
}

}  // namespace

std::optional<ParsedSlashCommand> parse_slash_command(std::string_view message_text) {
  std::string_view text = base::trim_white_space(message_text);
  if (text == kCompact || text == "/summarize" || text == "Please compact this conversation") text = kCompact;
  if (text.empty() || text.front() != '/') return std::nullopt;
  text.remove_prefix(1);
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return ParsedSlashCommand{text, {}};
  return ParsedSlashCommand{text.substr(0, space), base::trim_white_space(text.substr(space + 1))};
}

bool command_starts_turn(std::string_view message_text) {
  const auto parsed = parse_slash_command(message_text);
  return parsed && (parsed->command == "goal" || parsed->command == "grind") && !parsed->args.empty() &&
         !is_clearing_word(parsed->args);
}

std::string context_management_unsupported_message(std::string_view command, std::string_view provider) {
  return fmt::format("/{} is not available for provider '{}' because it manages its own conversation context", command,
                     provider);
}

Message user_only(Message message) {
  message.metadata.user_visible = true;
  message.metadata.agent_visible = false;
  return message;
}

Message agent_only(Message message) {
  message.metadata.user_visible = false;
  message.metadata.agent_visible = true;
  return message;
}

Message user_only_assistant_text(std::string_view text) {
  return Message::assistant().with_text(text).with_metadata(conversation::MessageMetadata::user_only());
}

base::Result<std::optional<Message>> execute_command(agents::Agent& agent, std::string_view message_text,
                                                     std::string_view session_id) {
  const auto parsed = parse_slash_command(message_text);
  if (!parsed) return std::nullopt;
  const std::vector<std::string_view> words = base::split_white_space(parsed->args);
  const std::string_view command = parsed->command;

  if (command == "prompts") return handle_prompts_command(agent, words);
  if (command == "prompt") return handle_prompt_command(agent, words, session_id);
  if (command == "compact") return handle_compact_command(agent, session_id);
  if (command == "clear") return handle_clear_command(agent, session_id);
  if (command == "skills") return skills_listing(*agent.sessions(), session_id);
  if (command == "doctor") return doctor::run(agent, session_id);
  if (command == "goal" || command == "grind") return handle_goal_command(agent, command, parsed->args);
  if (command == "status") return handle_status_command(agent, session_id);
  return handle_recipe_command(agent, command, parsed->args, session_id);
}

Message handle_prompts_command(const agents::Agent& agent, const std::vector<std::string_view>& words) {
  auto prompts = agent.list_extension_prompts();
  if (!words.empty() && !narrow_prompt_listing(prompts, words.front()))
    return assistant_text(prompt_extension_not_found(words.front()));
  return assistant_text(prompt_listing_text(prompts));
}

base::Result<Message> handle_clear_command(agents::Agent& agent, std::string_view session_id) {
  const auto current = NUVEX_TRY(agent.get_provider());
  if (current->manages_own_context())
    return base::fail(context_management_unsupported_message("clear", current->get_name()));
  NUVEX_TRY(agent.sessions()->replace_conversation(session_id, conversation::Conversation{}, {}));
  // The lifetime totals stay; only the current context is emptied.
  conversation::Usage cleared;
  cleared.total_tokens = 0;
  cleared.input_tokens = 0;
  cleared.output_tokens = 0;
  NUVEX_TRY(agent.sessions()->update(session_id).usage(cleared).apply({}));
  return user_only_assistant_text(context_management::kConversationClearedText);
}

Message handle_goal_command(agents::Agent& agent, std::string_view command, std::string_view args) {
  const goal::GoalKind kind = goal::goal_kind(command).value_or(goal::GoalKind::Goal);
  const bool grinding = kind == goal::GoalKind::Grind;
  auto set = [&](std::optional<std::string> text) {
    grinding ? agent.set_grind(std::move(text)) : agent.set_goal(std::move(text));
  };
  if (args.empty()) {
    const std::optional<std::string> current = grinding ? agent.grind() : agent.goal();
    if (current) return assistant_text(goal::current_text(kind, *current));
    return assistant_text(goal::none_set_text(kind));
  }
  if (is_clearing_word(args)) {
    set(std::nullopt);
    return assistant_text(goal::cleared_text(kind));
  }
  set(std::string(args));
  return assistant_text(goal::set_text(kind, args));
}

base::Result<Message> handle_status_command(agents::Agent& agent, std::string_view session_id) {
  const auto current = NUVEX_TRY(agent.get_provider());
  const auto model_config = NUVEX_TRY(agent.model_config_for_session(session_id));
  const auto limit = context_limit::get_context_limit(*current, model_config.model_name, {});
  if (!limit) return base::fail(limit.error().display());
  const conversation::NuvexMode mode_now = agent.nuvex_mode();

  std::int64_t current_tokens = 0;
  std::int64_t lifetime_tokens = 0;
  if (auto session = agent.sessions()->get_session(session_id, false, {})) {
    current_tokens = count_or_zero(session->usage.total_tokens);
    lifetime_tokens = count_or_zero(session->accumulated_usage.total_tokens);
  }
  const std::string provider_name = current->get_name();
  return user_only_assistant_text(status_report({.model = model_config.model_name,
                                                 .provider = provider_name,
                                                 .mode = mode_now,
                                                 .lifetime_tokens = lifetime_tokens,
                                                 .current_tokens = current_tokens,
                                                 .context_limit = *limit}));
}

base::Result<std::optional<Message>> handle_recipe_command(agents::Agent& agent, std::string_view command,
                                                           std::string_view args, std::string_view session_id) {
  auto recipe = recipe_slash_command::resolve_command(command, args);
  if (!recipe || *recipe) {
    auto reply = recipe ? apply_resolved_recipe_command(agent, command, **recipe, session_id)
                        : base::Result<Message>(assistant_text(recipe.error()));
    if (reply) otel::posthog::emit_custom_slash_command_used();
    if (!reply) return std::unexpected(std::move(reply).error());
    return std::move(*reply);
  }

  auto skill = skill_slash_command::resolve_command(command, args, session_working_dir(*agent.sessions(), session_id));
  if (!skill) return assistant_text(skill.error());
  if (!*skill) return std::nullopt;
  return Message::user().with_text(**skill);
}

base::Result<Message> apply_resolved_recipe_command(agents::Agent& agent, std::string_view command,
                                                    const recipe_slash_command::ResolvedRecipeCommand& resolved,
                                                    std::string_view session_id) {
  if (auto response = recipe_response(resolved.recipe)) {
    if (auto installed = agent.apply_recipe_components(response, true); !installed)
      return assistant_text(fmt::format("Recipe /{} is not valid: {}", command, installed.error().message()));
  }
  NUVEX_TRY(agent.sessions()->update(session_id).recipe(resolved.recipe).apply({}));
  return Message::user().with_text(resolved.prompt);
}

}  // namespace nuvex::turn
