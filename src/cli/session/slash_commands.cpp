// Carrying out one input of the interactive loop: a chat message goes to
// the reply code, every other kind is one of the terminal's own commands and
// runs here. A command prints its own failures, whatever failed, and lets
// the loop go on; only a message's failure ends the loop.

#include "cli/session/slash_commands.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/overloaded.hpp"
#include "base/utf8.hpp"
#include "cli/session/cli_session.hpp"
#include "cli/session/editor.hpp"
#include "cli/session/output/confirmation_render.hpp"
#include "cli/session/output/markdown.hpp"
#include "cli/session/output/message_render.hpp"
#include "cli/session/output/render_support.hpp"
#include "cli/session/output/session_info.hpp"
#include "cli/session/output/terminal_text.hpp"
#include "cli/session/output/thinking.hpp"
#include "cli/session/output/tool_render.hpp"
#include "core/agents/session_reset.hpp"
#include "core/turn/execute_commands.hpp"
#include "store/config/config.hpp"
#include "term/style.hpp"
#include "term/table.hpp"
#include "term/widgets.hpp"

namespace nuvex::cli {

namespace {

using conversation::Message;
using conversation::NuvexMode;
using term::Style;

constexpr std::string_view kModeNames = "auto, approve, smart_approve, chat";

std::optional<NuvexMode> mode_named(std::string_view text) {
  const std::string lowered = base::to_lower(text);
  if (lowered == "auto") return NuvexMode::Auto;
  if (lowered == "approve") return NuvexMode::Approve;
  if (lowered == "smart_approve") return NuvexMode::SmartApprove;
  if (lowered == "chat") return NuvexMode::Chat;
  return std::nullopt;
}

std::string_view role_name(conversation::Role role) { return role == conversation::Role::User ? "User" : "Assistant"; }

void print_line(Style style, std::string_view text) {
  output::out(term::paint_for(term::Stream::Out, style, text) + "\n");
}

// Runs one agent reply for what was just appended, with the thinking
// indicator up meanwhile.
base::Result<void> reply_with_indicator(CliSession& session) {
  output::show_thinking();
  auto replied = session.process_agent_response(true, base::CancellationToken());
  output::hide_thinking();
  return replied;
}

}  // namespace

std::string skills_table(std::vector<nuvex::skills::InstalledSkill> skills,
                         std::optional<std::size_t> width) {
  std::ranges::stable_sort(skills, {}, &nuvex::skills::InstalledSkill::name);
  term::Table table;
  table.set_header({"Skill", "Location", "Description"});
  for (auto& skill : skills) {
    std::string location = skill.builtin ? "built-in" : skill.global ? "global" : "project";
    // Both come from skill files, a cloned repository's among them.
    table.add_row({output::sanitize_terminal_line(skill.name), std::move(location),
                   output::clean_terminal_text(skill.description)});
  }
  return table.render({.style = term::TableStyle::Ascii, .max_width = width});
}

std::string load_skills_request(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  quoted.reserve(names.size());
  for (const auto& name : names) quoted.push_back("\"" + name + "\"");
  return fmt::format("Use the load_skill tool to load the following skills: {}.", fmt::join(quoted, ", "));
}

base::Result<void> CliSession::handle_input(InputResult input, const HistoryManager& history,
                                            term::LineEditor& line_editor,
                                            const std::vector<std::string>& conversation_texts) {
  // An empty line only asks for the prompt again, so it waits for nothing:
  // not even for extensions still starting in the background.
  if (std::holds_alternative<input::Retry>(input)) return {};
  NUVEX_TRY(ensure_extensions_loaded(true));
  const bool is_command = !std::holds_alternative<input::Message>(input) &&
                          !std::holds_alternative<input::Exit>(input) && !std::holds_alternative<input::Retry>(input);
  if (is_command) history.save(line_editor);

  auto done = std::visit(
      base::Overloaded{
          [&](input::Message& m) { return handle_message_input(std::move(m.text), history, line_editor); },
          [](input::Exit&) -> base::Result<void> {
            return base::fail("internal error: entered unreachable code: Exit is handled in the main loop");
          },
          [](input::Retry&) -> base::Result<void> { return {}; },
          [&](input::AddExtension& a) -> base::Result<void> {
            auto extension = parse_stdio_extension(a.command);
            if (!extension) {
              output::render_extension_error(a.command, extension.error().message());
              return {};
            }
            if (auto added = add_and_persist_extensions({std::move(*extension)}); !added)
              output::render_extension_error(a.command, added.error().message());
            else output::render_extension_success(a.command);
            return {};
          },
          [&](input::AddBuiltin& a) { return add_builtin(a.names); },
          [](input::ToggleTheme&) -> base::Result<void> {
            handle_toggle_theme();
            return {};
          },
          [](input::SelectTheme& t) -> base::Result<void> {
            handle_select_theme(t.name);
            return {};
          },
          [](input::ToggleFullToolOutput&) -> base::Result<void> {
            handle_toggle_full_tool_output();
            return {};
          },
          [&](input::SetMode& m) -> base::Result<void> {
            const auto mode = mode_named(m.mode);
            if (!mode) {
              output::render_error(fmt::format("Invalid mode '{}'. Mode must be one of: {}", m.mode, kModeNames));
              return {};
            }
            NUVEX_TRY(agent_->update_nuvex_mode(*mode, session_id_));
            // The agent and the session already work in the new mode.
            if (auto stored = config::Config::global().set_param("NUVEX_MODE", std::string(to_string(*mode))); !stored)
              return std::unexpected(stored.error().into_error().context(fmt::format(
                  "Nuvex mode set to '{}' for this session only, as it could not be saved", to_string(*mode))));
            output::nuvex_mode_message(fmt::format("Nuvex mode set to '{}'", to_string(*mode)));
            return {};
          },
          [&](input::ListPrompts& l) { return list_prompts(std::move(l.extension)); },
          [&](input::PromptCommand& p) { return handle_prompt_command(std::move(p.options)); },
          [&](input::Compact&) { return handle_compact(); },
          [&](input::Clear&) { return handle_clear(); },
          [&](input::NewSession&) { return handle_new(); },
          [&](input::SwitchModel& s) { return handle_model(std::move(s.provider), std::move(s.model)); },
          [&](input::EditPrompt& e) -> base::Result<void> {
            const auto command = editor::resolve_editor_command();
            if (!command) {
              output::render_error(
                  "No editor found. Set one with:\n  NUVEX_PROMPT_EDITOR: \"vim\" in config.yaml\n  or set "
                  "$VISUAL or $EDITOR in your shell.");
              return {};
            }
            auto written = editor::get_editor_input(*command, conversation_texts, e.prefill);
            if (!written) {
              output::render_error("Failed to open editor: " + written.error().message());
              return {};
            }
            if (!written->has_content) return {};
            line_editor.history().add(written->text);
            history.save(line_editor);
            return handle_message_input(std::move(written->text), history, line_editor);
          },
          [&](input::ListSkills&) { return handle_list_skills(); },
          [&](input::LoadSkills& l) { return handle_load_skills(std::move(l.names)); },
      },
      input);
  // A command's failure is the command's to tell: the chat goes on, so one
  // setting that cannot be saved or one refused store write never costs the
  // conversation. Only a message's failure ends the loop.
  if (!done && is_command) {
    output::render_error(done.error().full_message());
    return {};
  }
  return done;
}

base::Result<void> CliSession::add_builtin(std::string_view names) {
  if (auto added = add_and_persist_extensions(parse_builtin_extensions(names)); !added)
    output::render_builtin_error(names, added.error().message());
  else output::render_builtin_success(names);
  return {};
}

void CliSession::handle_toggle_theme() {
  const output::Theme next = [] {
    switch (output::current_theme().value()) {
      case output::Theme::Light: return output::Theme::Dark;
      case output::Theme::Dark: return output::Theme::Ansi;
      case output::Theme::Ansi: break;
    }
    return output::Theme::Light;
  }();
  const std::string_view label = next == output::Theme::Light ? "Light" : next == output::Theme::Dark ? "Dark" : "Ansi";
  output::out(fmt::format("Switching to {} theme\n", label));
  output::set_theme(next);
}

void CliSession::handle_select_theme(std::string_view name) {
  if (name == "light") {
    output::out("Switching to Light theme\n");
    output::set_theme(output::Theme::Light);
  } else if (name == "ansi") {
    output::out("Switching to Ansi theme\n");
    output::set_theme(output::Theme::Ansi);
  } else if (name == "dark") {
    output::out("Switching to Dark theme\n");
    output::set_theme(output::Theme::Dark);
  } else {
    output::set_theme(output::Theme::Dark);
  }
}

void CliSession::handle_toggle_full_tool_output() {
  const bool on = !output::show_full_tool_output();
  output::set_show_full_tool_output(on);
  if (on) print_line(Style{}.green(), "✓ Full tool output enabled - tool parameters will no longer be truncated");
  else
    print_line(Style{}.dim(), "✓ Full tool output disabled - tool parameters will be truncated to fit terminal width");
}

base::Result<void> CliSession::list_prompts(std::optional<std::string> extension) {
  auto listed = [&]() -> base::Result<std::map<std::string, std::vector<std::string>>> {
    NUVEX_TRY(ensure_extensions_loaded(true));
    const auto prompts = agent_->list_extension_prompts();
    if (extension && !prompts.contains(*extension))
      return base::fail(fmt::format("Extension '{}' not found", *extension));
    std::map<std::string, std::vector<std::string>> names;
    for (const auto& [name, list] : prompts) {
      if (extension && name != *extension) continue;
      auto& out = names[name];
      for (const auto& prompt : list) out.push_back(prompt.name);
    }
    return names;
  }();
  if (!listed) output::render_error(listed.error().message());
  else output::render_prompts(*listed);
  return {};
}

base::Result<void> CliSession::get_prompt_info(const std::string& name) {
  NUVEX_TRY(ensure_extensions_loaded(true));
  for (const auto& [extension, prompts] : agent_->list_extension_prompts()) {
    for (const auto& prompt : prompts) {
      if (prompt.name != name) continue;
      output::PromptInfo info{
          .name = prompt.name, .description = prompt.description, .arguments = std::nullopt, .extension = extension};
      if (!prompt.arguments.empty()) info.arguments = prompt.arguments;
      output::render_prompt_info(info);
      return {};
    }
  }
  output::render_error(fmt::format("Prompt '{}' not found", name));
  return {};
}

base::Result<mcp::GetPromptResult> CliSession::get_prompt(const std::string& name, const base::Json& arguments) {
  NUVEX_TRY(ensure_extensions_loaded(true));
  return agent_->get_prompt(name, arguments, session_id_);
}

base::Result<void> CliSession::handle_prompt_command(PromptCommandOptions options) {
  if (options.name.empty()) {
    output::render_error("Prompt name argument is required");
    return {};
  }
  if (options.info) return get_prompt_info(options.name);

  base::Json arguments = base::Json::object();
  for (auto& [key, value] : options.arguments) arguments[key] = std::move(value);
  auto fetched = get_prompt(options.name, arguments);
  if (!fetched) {
    output::render_error(fetched.error().message());
    return {};
  }

  const std::size_t start = messages_.size();
  for (std::size_t i = 0; i < fetched->messages.size(); ++i) {
    Message message = Message::from(fetched->messages[i]);
    const auto expected = i % 2 == 0 ? conversation::Role::User : conversation::Role::Assistant;
    if (message.role != expected) {
      output::render_error(fmt::format("Expected {} message at position {}, but found {}", role_name(expected), i,
                                       role_name(message.role)));
      messages_.truncate(start);
      return {};
    }
    if (i % 2 == 0) output::render_message(message, debug_);
    push_message(std::move(message));
  }
  // All but the last are stored here; the reply stores the last with its answer.
  const auto& all = messages_.messages();
  const std::size_t stored_end = all.size() > start ? all.size() - 1 : start;
  NUVEX_TRY(agents::add_conversation_messages(*agent_, session_id_, std::span(all).subspan(start, stored_end - start)));
  return reply_with_indicator(*this);
}

base::Result<void> CliSession::handle_compact() {
  const auto provider = NUVEX_TRY(agent_->get_provider());
  if (provider->manages_own_context()) {
    output::render_error(turn::context_management_unsupported_message("compact", provider->get_name()));
    return {};
  }
  auto confirmed = term::confirm(
      "Are you sure you want to compact this conversation? This will condense the message history.", true);
  if (!confirmed && !term::is_interrupted(confirmed.error())) return std::unexpected(std::move(confirmed).error());
  if (!confirmed || !*confirmed) {
    print_line(Style{}.yellow(), "Compaction cancelled.");
    return {};
  }
  push_message(Message::user().with_text("/compact"));
  return reply_with_indicator(*this);
}

base::Result<void> CliSession::handle_list_skills() {
  std::error_code ec;
  std::filesystem::path here = std::filesystem::current_path(ec);
  if (ec) here.clear();
  auto skills = nuvex::skills::list_installed_skills(here);
  if (skills.empty()) {
    print_line(Style{}.yellow(), "No skills available.");
    return {};
  }
  output::out(skills_table(std::move(skills), output::stdout_terminal_width()) + "\n");
  return {};
}

base::Result<void> CliSession::handle_load_skills(std::vector<std::string> names) {
  push_message(Message::user().with_text(load_skills_request(names)));
  return reply_with_indicator(*this);
}

void CliSession::render_message_history() const {
  const auto visible = messages_.user_visible_messages();
  if (visible.empty()) return;
  output::out("\n  " + term::paint_for(term::Stream::Out, Style{}.cyan(), "↻") + " " +
              term::paint_for(term::Stream::Out, Style{}.dim(), fmt::format("{} messages restored", visible.size())) +
              "\n");
  // One block per message, an empty line between them, as the chat showed it.
  for (std::size_t i = 0; i < visible.size(); ++i) {
    if (i > 0) output::out("\n");
    output::render_message_block(visible[i], debug_);
  }
  output::out("\n");
}

}  // namespace nuvex::cli
