#include "cli/session/input.hpp"

#include <string>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/shell_words.hpp"
#include "base/utf8.hpp"
#include "cli/session/help.hpp"
#include "cli/session/output/render_support.hpp"
#include "term/style.hpp"

namespace nuvex::cli {

namespace {

// Shell-style words; an unbalanced quote gives none rather than an error.
std::vector<std::string> shell_words(std::string_view text) {
  auto words = base::split_shell_words(text, {.comments = true});
  return words ? std::move(*words) : std::vector<std::string>{};
}

std::optional<std::string_view> after(std::string_view line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return std::nullopt;
  return line.substr(prefix.size());
}

InputResult select_theme(std::string_view name) {
  std::string lower = base::ascii_lower(base::trim_white_space(name));
  if (lower == "light" || lower == "dark" || lower == "ansi") return input::SelectTheme{std::move(lower)};
  output::out("Theme Unavailable: " + lower + ") Available themes are: light, dark, ansi\n");
  return input::Retry{};
}

InputResult list_prompts(std::string_view rest) {
  auto words = shell_words(rest);
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "--extension") return input::ListPrompts{std::move(words[i + 1])};
  }
  return input::ListPrompts{};
}

InputResult prompt_command(std::string_view rest) {
  auto words = shell_words(rest);
  PromptCommandOptions options;
  if (!words.empty()) options.name = words.front();
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "--info") {
      options.info = true;
      continue;
    }
    if (i == 0) continue;
    auto eq = word.find('=');
    if (eq == std::string::npos) continue;
    options.arguments.insert_or_assign(word.substr(0, eq), word.substr(eq + 1));
  }
  return input::PromptCommand{std::move(options)};
}

InputResult switch_model(std::string_view rest) {
  rest = base::trim_white_space(rest);
  if (rest == "--provider") return input::SwitchModel{std::string(), std::nullopt};
  if (auto tail = after(rest, "--provider ")) {
    auto words = base::split_white_space(*tail);
    if (words.empty()) return input::SwitchModel{};
    input::SwitchModel result{std::string(words.front()), std::nullopt};
    if (words.size() > 1) {
      std::string model;
      for (std::size_t i = 1; i < words.size(); ++i) {
        if (i > 1) model += ' ';
        model += words[i];
      }
      result.model = std::move(model);
    }
    return result;
  }
  return input::SwitchModel{std::nullopt, std::string(rest)};
}

InputResult skills(std::string_view rest) {
  auto words = base::split_white_space(rest);
  if (words.empty()) return input::ListSkills{};
  input::LoadSkills load;
  for (auto word : words) load.names.emplace_back(word);
  return load;
}

}  // namespace

std::optional<InputResult> handle_slash_command(std::string_view line) {
  if (line == "/exit" || line == "/quit") return input::Exit{};
  if (line == "/?" || line == "/help") {
    print_help();
    return input::Retry{};
  }
  if (line == "/t") return input::ToggleTheme{};
  if (auto name = after(line, "/t ")) return select_theme(*name);
  if (line == "/r") return input::ToggleFullToolOutput{};
  if (auto rest = after(line, "/extension ")) return input::AddExtension{std::string(*rest)};
  if (auto rest = after(line, "/builtin ")) return input::AddBuiltin{std::string(*rest)};
  if (line == "/prompts") return input::ListPrompts{};
  if (auto rest = after(line, "/prompts ")) return list_prompts(*rest);
  if (line == "/prompt") return input::PromptCommand{};
  if (auto rest = after(line, "/prompt ")) return prompt_command(*rest);
  if (auto rest = after(line, "/mode ")) return input::SetMode{std::string(*rest)};
  if (line == "/model") return input::SwitchModel{};
  if (auto rest = after(line, "/model ")) return switch_model(*rest);
  if (line == "/compact") return input::Compact{};
  if (line == "/summarize") {
    output::out(term::paint_for(
                    term::Stream::Out, term::Style{}.yellow(),
                    "\u26a0\ufe0f  Note: /summarize has been renamed to /compact and will be removed in a future release.") +
                "\n");
    return input::Compact{};
  }
  if (line == "/clear") return input::Clear{};
  if (line == "/new") return input::NewSession{};
  if (line == "/edit") return input::EditPrompt{};
  if (auto rest = after(line, "/edit ")) {
    auto text = base::trim_white_space(*rest);
    if (text.empty()) return input::EditPrompt{};
    return input::EditPrompt{std::string(text)};
  }
  if (line == "/skills") return input::ListSkills{};
  if (auto rest = after(line, "/skills ")) return skills(*rest);
  return std::nullopt;
}

InputResult classify_line(std::string_view line) {
  const std::string_view trimmed = base::trim_white_space(line);
  if (line.starts_with('/')) {
    if (auto command = handle_slash_command(trimmed)) return std::move(*command);
    return input::Message{std::string(trimmed)};
  }
  if (trimmed.empty()) return input::Retry{};
  if (base::equal_ignoring_ascii_case(trimmed, "exit") || base::equal_ignoring_ascii_case(trimmed, "quit"))
    return input::Exit{};
  return input::Message{std::string(trimmed)};
}

}  // namespace nuvex::cli
