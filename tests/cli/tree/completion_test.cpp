#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "base/process.hpp"
#include "cli/tree/parse_cli.hpp"
#include "cli/tree/tree.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli {
namespace {

std::string script(CompletionShell shell, std::string_view bin_name) {
  std::ostringstream out;
  generate_completion(shell, command_tree("1.54.0"), bin_name, out);
  return out.str();
}

// Sources the generated script in a real bash and asks the function it
// registered for `bin` to complete the words.
std::string bash_complete(const std::filesystem::path& file, std::string_view bin, const std::string& words) {
  std::string program = "source '" + file.string() + "' || exit 9\n" + "fn=$(complete -p " + std::string(bin) +
                        " | sed -n 's/.*-F \\([^ ]*\\).*/\\1/p')\n" +
                        "[ -n \"$fn\" ] || exit 8\n"
                        "COMP_WORDS=(" +
                        words +
                        ")\n"
                        "COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n"
                        "COMP_LINE=\"" +
                        words +
                        "\"\n"
                        "COMP_POINT=${#COMP_LINE}\n"
                        "\"$fn\" \"${COMP_WORDS[0]}\" \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
                        "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  auto out = base::run_process({.program = "bash", .args = {"--norc", "--noprofile", "-c", program}});
  EXPECT_TRUE(out) << (out ? "" : out.error().full_message());
  if (!out) return {};
  EXPECT_TRUE(out->status.success()) << out->status.to_string() << "\n" << out->stderr_data;
  return out->stdout_data;
}

TEST(Completion, BashCompletesTheTreeInARealBash) {
  fakes::TempDir dir;
  auto file = dir / "nuvex.bash";
  fakes::write_file(file, script(CompletionShell::Bash, "nuvex"));

  auto commands = bash_complete(file, "nuvex", "nuvex se");
  EXPECT_NE(commands.find("session\n"), std::string::npos) << commands;
  EXPECT_NE(commands.find("serve\n"), std::string::npos) << commands;
  EXPECT_EQ(commands.find("configure"), std::string::npos) << commands;

  // Hidden commands and hidden spellings are never offered.
  auto all = bash_complete(file, "nuvex", "nuvex ''");
  EXPECT_NE(all.find("review\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("mcp-probe"), std::string::npos) << all;
  EXPECT_EQ(all.find("validate-extensions"), std::string::npos) << all;
}

TEST(Completion, FishCompletesTheTreeInARealFish) {
  fakes::TempDir dir;
  auto file = dir / "nuvex.fish";
  fakes::write_file(file, script(CompletionShell::Fish, "nuvex"));
  auto out = base::run_process(
      {.program = "fish",
       .args = {
           "--no-config", "-c",
           "source '" + file.string() +
               "'; complete -C 'nuvex se'; complete -C 'nuvex session list --wo'; complete -C 'nuvex term init '"}});
  ASSERT_TRUE(out) << out.error().full_message();
  EXPECT_NE(out->stdout_data.find("session\tStart or resume interactive chat sessions\n"), std::string::npos)
      << out->stdout_data;
  EXPECT_NE(out->stdout_data.find("--working_dir\t"), std::string::npos) << out->stdout_data;
  // The shells of `term init`, without the spellings help leaves out.
  EXPECT_NE(out->stdout_data.find("powershell\n"), std::string::npos) << out->stdout_data;
  EXPECT_EQ(out->stdout_data.find("pwsh"), std::string::npos) << out->stdout_data;
  EXPECT_EQ(out->stdout_data.find("nushell"), std::string::npos) << out->stdout_data;
}

TEST(Completion, NamesTheCommandByTheBinaryName) {
  fakes::TempDir dir;
  auto file = dir / "nx.bash";
  fakes::write_file(file, script(CompletionShell::Bash, "nx"));
  EXPECT_NE(bash_complete(file, "nx", "nx sess").find("session"), std::string::npos);
  EXPECT_TRUE(script(CompletionShell::Zsh, "nx").starts_with("#compdef nx\n"));
}


// The whole tree's scripts must at least parse in their shells. Elvish has no
// `edit:` module outside an interactive shell, so a stand-in is put first.
TEST(Completion, ZshFishAndElvishScriptsPassTheirShellsSyntaxChecks) {
  constexpr std::string_view elvish_editor_stand_in =
      "var edit: = (ns [&completion:=(ns [&arg-completer=[&]]) &complex-candidate~={|text &display=''| echo $text "
      "}])\n";
  struct Case {
    CompletionShell shell;
    const char* file;
    std::string program;
    std::vector<std::string> args;
    std::string prefix;
  };
  const Case cases[] = {
      {CompletionShell::Zsh, "_nuvex", "zsh", {"-n"}, ""},
      {CompletionShell::Fish, "nuvex.fish", "fish", {"--no-config", "--no-execute"}, ""},
      {CompletionShell::Elvish, "nuvex.elv", "elvish", {"-compileonly"}, std::string(elvish_editor_stand_in)},
  };
  fakes::TempDir dir;
  for (const auto& c : cases) {
    auto file = dir / c.file;
    fakes::write_file(file, c.prefix + script(c.shell, "nuvex"));
    auto args = c.args;
    args.push_back(file.string());
    auto out = base::run_process({.program = c.program, .args = args});
    ASSERT_TRUE(out) << c.program << ": " << out.error().full_message();
    EXPECT_TRUE(out->status.success()) << c.program << ": " << out->stderr_data;
  }
}

}  // namespace
}  // namespace nuvex::cli
