// The scripts of `nuvex term init`, against goldens and the shells' own
// syntax checks, and the shell history a run sends.

#include "cli/commands/term/init_script.hpp"

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli::term_command {
namespace {

namespace fs = std::filesystem;
using conversation::Message;

const fs::path kGoldens = fs::path(NUVEX_FIXTURES_DIR) / "term_init";
constexpr const char* kId = "20260101_7";
constexpr const char* kBin = "/opt/nuvex/bin/nuvex";

struct ShellCase {
  Shell shell;
  const char* name;
  bool has_handler;
};
constexpr ShellCase kShells[] = {{Shell::Bash, "bash", true},
                                 {Shell::Zsh, "zsh", true},
                                 {Shell::Fish, "fish", false},
                                 {Shell::Nu, "nu", true},
                                 {Shell::Powershell, "powershell", false}};

TEST(TermInitScript, EveryShellMatchesItsGoldenWithAndWithoutTheHandler) {
  for (const auto& c : kShells) {
    const std::string plain = render_term_init_script(c.shell, kId, kBin, false);
    const std::string handled = render_term_init_script(c.shell, kId, kBin, true);
    EXPECT_EQ(plain, fakes::read_file(kGoldens / (std::string(c.name) + ".golden"))) << c.name;
    if (c.has_handler) {
      EXPECT_EQ(handled, fakes::read_file(kGoldens / (std::string(c.name) + "_default.golden"))) << c.name;
    } else {
      EXPECT_EQ(handled, plain) << c.name << " has no handler, so --default changes nothing";
    }
    for (const char* placeholder : {"{session_id}", "{nuvex_bin}", "{command_not_found_handler}"})
      EXPECT_EQ(handled.find(placeholder), std::string::npos) << c.name << " kept " << placeholder;
  }
  EXPECT_TRUE(render_term_init_script(Shell::Zsh, kId, kBin, false).ends_with("add-zsh-hook preexec nuvex_preexec"));
}

TEST(TermInitScript, PlaceholdersAreReplacedInOrderAsPlainText) {
  // The handler goes in last, so one named by the id is filled in too; the
  // path is inserted without quoting.
  const std::string script = render_term_init_script(Shell::Zsh, "{command_not_found_handler}", "/odd path/it's", true);
  EXPECT_TRUE(script.starts_with("export AGENT_SESSION_ID=\"\n\ncommand_not_found_handler() {\n")) << script;
  EXPECT_NE(script.find("alias @nuvex='/odd path/it's term run'"), std::string::npos) << script;
  EXPECT_EQ(script.find("{nuvex_bin}"), std::string::npos);
}

TEST(TermInitScript, TheShellsOnThisMachineAcceptTheirScripts) {
  fakes::TempDir dir("nuvex-term-init");
  for (const auto& [shell, name, checker] :
       {std::tuple{Shell::Bash, "bash", "bash"}, std::tuple{Shell::Zsh, "zsh", "zsh"},
        std::tuple{Shell::Fish, "fish", "fish"}, std::tuple{Shell::Nu, "nu", "nu"},
        std::tuple{Shell::Powershell, "powershell", "pwsh"}}) {
    const auto program = base::find_executable(checker);
    if (!program) {
      std::cout << "(" << checker << " is not installed: its script is checked against its golden only)\n";
      continue;
    }
    const fs::path file = dir.path() / name;
    fakes::write_file(file, render_term_init_script(shell, kId, kBin, true));
    base::ProcessSpec spec;
    spec.program = program->native();
    if (shell == Shell::Nu) {
      spec.args = {"--ide-check", "100", file.native()};
    } else if (shell == Shell::Powershell) {
      spec.args = {"-NoProfile", "-Command",
                   "$null = [scriptblock]::Create((Get-Content -Raw '" + file.native() + "'))"};
    } else {
      spec.args = {"-n", file.native()};
    }
    spec.timeout = std::chrono::seconds(30);
    auto run = base::run_process(spec);
    ASSERT_TRUE(run) << run.error().full_message();
    EXPECT_EQ(run->status.code, 0) << name << ":\n" << run->stderr_data;
  }
}

Message recorded(std::string text, bool turn_context = false) {
  Message m = Message::user().with_content(conversation::MessageContentBlock::text(std::move(text)));
  m.metadata.turn_context = turn_context;
  return m;
}

TEST(ShellHistory, OldestFirstWithoutTurnContext) {
  EXPECT_FALSE(shell_history_text({}));
  const std::vector<Message> only_context = {recorded("<context>", true)};
  EXPECT_FALSE(shell_history_text(only_context));
  // Newest first, as the run collects them.
  std::vector<Message> newest_first = {recorded("make test"), recorded("<context>", true), recorded("git status"),
                                       recorded("ls -la")};
  newest_first[0].content.push_back(conversation::MessageContentBlock::text(" -j4"));
  // A message of several text blocks reads as its blocks joined.
  EXPECT_EQ(shell_history_text(newest_first), "ls -la\ngit status\nmake test\n -j4");
}

}  // namespace
}  // namespace nuvex::cli::term_command
