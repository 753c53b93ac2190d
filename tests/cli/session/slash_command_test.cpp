// Classifying typed lines: the slash-command table, leaving, empty lines and
// messages, and the help text.

#include <gtest/gtest.h>

#include "cli/session/help.hpp"
#include "cli/session/input.hpp"
#include "cli/session/newline_key.hpp"
#include "fakes/settings_root.hpp"

namespace nuvex::cli {
namespace {

using namespace input;

struct Case {
  const char* line;
  InputResult expected;
};

PromptCommand prompt(std::string name, bool info, std::map<std::string, std::string> arguments = {}) {
  return PromptCommand{PromptCommandOptions{std::move(name), info, std::move(arguments)}};
}

class SlashCommandTest : public fakes::SettingsRootTest {};

TEST_F(SlashCommandTest, ClassifiesLines) {
  const Case cases[] = {
      // Leaving, nothing, messages.
      {"/exit", Exit{}},
      {"/quit   ", Exit{}},
      {"  /exit", Message{"/exit"}},
      {"EXIT", Exit{}},
      {"Quit", Exit{}},
      {"  quit  ", Exit{}},
      {"exit now", Message{"exit now"}},
      {"", Retry{}},
      {"   \t ", Retry{}},
      {"  hello there  ", Message{"hello there"}},
      {"line one\nline two", Message{"line one\nline two"}},
      // Unknown and argument-less commands go to the agent as text.
      {"/status", Message{"/status"}},
      {"/doctor  ", Message{"/doctor"}},
      {"/mode", Message{"/mode"}},
      {"/extension", Message{"/extension"}},
      {"/builtin", Message{"/builtin"}},
      {"/Exit", Message{"/Exit"}},
      // Themes and output.
      {"/t", ToggleTheme{}},
      {"/t Dark", SelectTheme{"dark"}},
      {"/t   LIGHT ", SelectTheme{"light"}},
      {"/t ansi", SelectTheme{"ansi"}},
      {"/t solarized", Retry{}},
      {"/r", ToggleFullToolOutput{}},
      {"/rx", Message{"/rx"}},
      // Extensions.
      {"/extension FOO=1 npx server --flag", AddExtension{"FOO=1 npx server --flag"}},
      {"/builtin developer, memory", AddBuiltin{"developer, memory"}},
      // Prompts.
      {"/prompts", ListPrompts{}},
      {"/prompts --extension dev", ListPrompts{"dev"}},
      {"/prompts --extension", ListPrompts{}},
      {"/prompts x --extension 'my ext' --extension other", ListPrompts{"my ext"}},
      {"/prompts --extension 'unbalanced", ListPrompts{}},
      {"/prompt", prompt("", false)},
      {"/prompt review", prompt("review", false)},
      {"/prompt --info review", prompt("--info", true)},
      {"/prompt review --info", prompt("review", true)},
      {"/prompt review a=1 b=x=y stray c=\"two words\" a=2",
       prompt("review", false, {{"a", "2"}, {"b", "x=y"}, {"c", "two words"}})},
      {"/prompt k=v", prompt("k=v", false)},
      {"/prompt 'open", prompt("", false)},
      // Modes and models.
      {"/mode auto", SetMode{"auto"}},
      {"/mode Smart_Approve", SetMode{"Smart_Approve"}},
      {"/mode nonsense", SetMode{"nonsense"}},
      {"/model", SwitchModel{}},
      {"/model gpt-4o", SwitchModel{std::nullopt, "gpt-4o"}},
      {"/model   claude sonnet  ", SwitchModel{std::nullopt, "claude sonnet"}},
      {"/model --provider", SwitchModel{"", std::nullopt}},
      {"/model --provider openai", SwitchModel{"openai", std::nullopt}},
      {"/model --provider p m1  m2", SwitchModel{"p", "m1 m2"}},
      {"/modelx", Message{"/modelx"}},
      // Conversation.
      {"/compact", Compact{}},
      {"/summarize", Compact{}},
      {"/clear", Clear{}},
      {"/new", NewSession{}},
      {"/edit", EditPrompt{}},
      {"/edit   fix the bug  ", EditPrompt{"fix the bug"}},
      // Skills.
      {"/skills", ListSkills{}},
      {"/skills    ", ListSkills{}},
      {"/skills a b", LoadSkills{{"a", "b"}}},
      {"/skillsab", Message{"/skillsab"}},
      // Help prints and reads again.
      {"/help", Retry{}},
      {"/?", Retry{}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_line(c.line), c.expected) << "line: " << c.line;
}

TEST(NewlineKey, FromSetting) {
  const std::pair<std::optional<std::string_view>, char> cases[] = {
      {std::nullopt, 'j'}, {"", 'j'}, {"C", 'j'}, {"m", 'j'}, {"K", 'k'}, {"x", 'x'}, {"Quit", 'q'}, {"\xc3\xa9", 'j'},
  };
  for (const auto& [setting, key] : cases) EXPECT_EQ(newline_key_from(setting), key) << setting.value_or("<unset>");
}

TEST(Help, AdditionalBuiltinHelpSkipsCommandsWithTheirOwnLines) {
  EXPECT_EQ(additional_builtin_help(turn::COMMANDS),
            "/doctor - Check that your Nuvex setup is working\n"
            "/goal - Set a goal the agent must satisfy before finishing, or clear with /goal off\n"
            "/grind - Set a goal the agent pursues relentlessly until max_turns, or clear with /grind off");
  const turn::CommandDef only_described[] = {{"clear", "c"},  {"prompt", "p"},  {"prompts", "ps"},
                                             {"skills", "s"}, {"status", "st"}, {"compact", "co"}};
  EXPECT_EQ(additional_builtin_help(only_described), "");
}

TEST(Help, GoldenText) {
  const std::string expected =
      "Available commands:\n"
      "/exit or /quit - Exit the session\n"
      "/t - Toggle Light/Dark/Ansi theme\n"
      "/t <name> - Set theme directly (light, dark, ansi)\n"
      "/r - Toggle full tool output display (show complete tool parameters without truncation)\n"
      "/extension <command> - Add a stdio extension (format: ENV1=val1 command args...)\n"
      "/builtin <names> - Add builtin extensions by name (comma-separated)\n"
      "/prompts [--extension <name>] - List all available prompts, optionally filtered by extension\n"
      "/prompt <n> [--info] [key=value...] - Get prompt info or execute a prompt\n"
      "/mode <name> - Set the nuvex mode to use (auto, approve, smart_approve, chat)\n"
      "/model [name] - Show the current model, or switch models for this session while keeping the same provider\n"
      "/model --provider <name> [model] - Switch to a different provider (optionally specifying a model)\n"
      "/compact - Compact the current conversation to reduce context length while preserving key information.\n"
      "/doctor - D\n"
      "/status - Show session status: model, provider, mode, and token usage.\n"
      "/edit [text] - Open your prompt editor to compose a message. Optionally pre-fill with text.\n"
      "               Uses $NUVEX_PROMPT_EDITOR, $VISUAL, or $EDITOR (in that order).\n"
      "/skills - List available skills or enable skills by name (usage: /skills [<name>...])\n"
      "/? or /help - Display this help message\n"
      "/clear - Clears the current chat history\n"
      "/new - Start a fresh session in this process, keeping the current provider, model and extensions\n"
      "\n"
      "Navigation:\n"
      "Enter - Send message\n"
      "Ctrl+K - Add a newline (configurable via NUVEX_CLI_NEWLINE_KEY)\n"
      "Ctrl+C - Clear current line if text is entered, otherwise exit the session\n"
      "Up/Down arrows - Navigate through command history\n"
      "NUVEX_CLI_BELL=true - Ring the terminal bell when nuvex finishes a turn or needs approval";
  EXPECT_EQ(help_text('k', "/doctor - D"), expected);

  // Without extra commands no empty line takes their place.
  const std::string without = help_text('j', "");
  EXPECT_NE(without.find("preserving key information.\n/status - "), std::string::npos);
  EXPECT_NE(without.find("Ctrl+J - Add a newline"), std::string::npos);

  EXPECT_EQ(prompt_editor_help(),
            "Editor Input:\n"
            "  /edit opens your configured editor for composing prompts.\n"
            "  Use '/edit some text' to pre-fill the editor with initial text.\n"
            "  Previous conversation is included as markdown headings for context.\n"
            "  Configure editor: add NUVEX_PROMPT_EDITOR: \"vim\" to config.yaml, or set $NUVEX_PROMPT_EDITOR\n"
            "  Falls back to $VISUAL or $EDITOR if nuvex_prompt_editor is not set.\n"
            "  When nuvex_prompt_editor is set, the editor is used for every prompt by default.\n"
            "  To use inline prompts with on-demand /edit: add NUVEX_PROMPT_EDITOR_ALWAYS: false to config.yaml\n");
}

}  // namespace
}  // namespace nuvex::cli
