#include "cmdline/help.hpp"

#include <gtest/gtest.h>

#include "cmdline/parse.hpp"
#include "toy_tree.hpp"

namespace nuvex::cmdline {
namespace {

std::string help_for(const std::vector<std::string>& argv) {
  auto root = testing::toy_tree();
  auto r = parse(root, argv);
  EXPECT_FALSE(r.has_value());
  if (r) return {};
  EXPECT_EQ(r.error().status, 0);
  EXPECT_EQ(r.error().stream, OutputStream::Stdout);
  return r.error().text;
}

TEST(Help, RootShort) {
  EXPECT_EQ(help_for({"toy", "-h"}), R"golden(A toy agent

Usage: toy [COMMAND]

Commands:
  serve       Serve over HTTP
  session     Start or resume sessions [aliases: s]
  recipe      Recipe utilities
  review      Review the diff
  run         Run instructions
  mcp         Run a built-in server
  term        Terminal session
  completion  Generate completions
  help        Print this message or the help of the given subcommand(s)

Options:
  -h, --help     Print help
  -V, --version  Print version
)golden");
}

TEST(Help, SessionShort) {
  EXPECT_EQ(help_for({"toy", "session", "-h"}), R"golden(Start or resume sessions

Usage: toy session [OPTIONS] [COMMAND]

Commands:
  list    List sessions
  rename  Rename a session
  help    Print this message or the help of the given subcommand(s)

Options:
  -n, --name <NAME>              Name for the chat session
      --session-id <SESSION_ID>  Session ID
      --path <PATH>              Session file
  -r, --resume                   Resume a previous session
      --fork                     Fork a previous session
      --output-format <FORMAT>   Output format [default: text] [possible values: text, json, stream-json]
      --max-turns <NUMBER>       Maximum turns
  -v                             More output
  -h, --help                     Print help (see more with '--help')
)golden");
}

TEST(Help, SessionLong) {
  EXPECT_EQ(help_for({"toy", "session", "--help"}), R"golden(Start or resume sessions

Usage: toy session [OPTIONS] [COMMAND]

Commands:
  list    List sessions
  rename  Rename a session
  help    Print this message or the help of the given subcommand(s)

Options:
  -n, --name <NAME>
          Name for the chat session

      --session-id <SESSION_ID>
          Session ID

      --path <PATH>
          Session file

  -r, --resume
          Continue from a previous session.
          Resumes the last one by default.

      --fork
          Fork a previous session

      --output-format <FORMAT>
          Output format

          [default: text]
          [possible values: text, json, stream-json]

      --max-turns <NUMBER>
          Maximum turns

  -v
          More output

  -h, --help
          Print help (see a summary with '-h')
)golden");
}

TEST(Help, ReviewShort) {
  EXPECT_EQ(help_for({"toy", "review", "-h"}), R"golden(Review the diff

Usage: toy review [OPTIONS] [RANGE]

Arguments:
  [RANGE]  Diff range

Options:
  -f, --files <FILE>...         Files to review
  -c, --check-filter <NAME>...  Checks to run
      --severity <LEVEL>        Minimum severity [default: medium]
  -h, --help                    Print help
)golden");
}

TEST(Help, TermLong) {
  EXPECT_EQ(help_for({"toy", "term", "--help"}), R"golden(Runs a session tied to your terminal.

Setup:
  eval "$(toy term init zsh)"

Usage: toy term <COMMAND>

Commands:
  run   Send a prompt
  help  Print this message or the help of the given subcommand(s)

Options:
  -h, --help
          Print help (see a summary with '-h')
)golden");
}

TEST(Help, RequiredSubcommandAloneShowsShortHelpOnStandardError) {
  auto root = testing::toy_tree();
  auto r = parse(root, {"toy", "recipe"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 2);
  EXPECT_EQ(r.error().stream, OutputStream::Stderr);
  EXPECT_EQ(r.error().text, render_help(root, {"recipe"}, HelpKind::Short, "toy"));
  EXPECT_EQ(r.error().text, R"golden(Recipe utilities

Usage: toy recipe <COMMAND>

Commands:
  validate  Validate a recipe
  deeplink  Make a deeplink
  help      Print this message or the help of the given subcommand(s)

Options:
  -h, --help  Print help
)golden");
}

TEST(Help, HiddenCommandsAndArgumentsAreNotListed) {
  auto root = testing::toy_tree();
  EXPECT_EQ(render_help(root, {}, HelpKind::Long, "toy").find("validate-extensions"), std::string::npos);
  EXPECT_EQ(render_help(root, {"term"}, HelpKind::Long, "toy").find("log"), std::string::npos);
  std::string run = render_help(root, {"run"}, HelpKind::Long, "toy");
  EXPECT_EQ(run.find("scheduled-job-id"), std::string::npos);
  EXPECT_EQ(render_help(root, {"session"}, HelpKind::Long, "toy").find("--id "), std::string::npos);
  // Still reachable by name.
  EXPECT_NE(
      render_help(root, {"validate-extensions"}, HelpKind::Short, "toy").find("Usage: toy validate-extensions <FILE>"),
      std::string::npos);
}

TEST(Help, StyledHelpMarksHeadings) {
  auto root = testing::toy_tree();
  std::string styled = render_help(root, {"serve"}, HelpKind::Short, "toy", true);
  EXPECT_NE(styled.find("\x1b[1m\x1b[4mOptions:\x1b[0m"), std::string::npos);
  EXPECT_EQ(render_help(root, {"serve"}, HelpKind::Short, "toy").find('\x1b'), std::string::npos);
}

TEST(Help, VersionIsNameAndVersion) { EXPECT_EQ(render_version(testing::toy_tree()), "toy 0.1.0\n"); }

}  // namespace
}  // namespace nuvex::cmdline
