#include "cmdline/parse.hpp"

#include <gtest/gtest.h>

#include "toy_tree.hpp"

namespace nuvex::cmdline {
namespace {

using testing::toy_tree;

Matches ok(const std::vector<std::string>& argv) {
  auto root = toy_tree();
  auto r = parse(root, argv);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
  return r ? std::move(*r) : Matches{};
}

struct OutcomeCase {
  std::vector<std::string> argv;
  int status;
  OutputStream stream;
  std::string contains;
};

TEST(Parse, OutcomesGoToTheRightStreamWithTheRightStatus) {
  const std::vector<OutcomeCase> cases = {
      {{"toy", "--version"}, 0, OutputStream::Stdout, "toy 0.1.0\n"},
      {{"toy", "-V"}, 0, OutputStream::Stdout, "toy 0.1.0\n"},
      {{"toy", "-h"}, 0, OutputStream::Stdout, "Usage: toy [COMMAND]"},
      {{"toy", "--help", "--bogus"}, 0, OutputStream::Stdout, "Usage: toy [COMMAND]"},
      {{"toy", "help", "session"}, 0, OutputStream::Stdout, "Usage: toy session [OPTIONS] [COMMAND]"},
      {{"toy", "help", "s", "list"}, 0, OutputStream::Stdout, "Usage: toy session list [OPTIONS]"},
      {{"toy", "session", "help", "rename"}, 0, OutputStream::Stdout, "Usage: toy session rename --new-name"},
      {{"toy", "session", "list", "-h"}, 0, OutputStream::Stdout, "Usage: toy session list [OPTIONS]"},
      {{"toy", "serve", "--port", "1", "-h"}, 0, OutputStream::Stdout, "Usage: toy serve [OPTIONS]"},
      // A command that needs a subcommand shows its help, as an error, when given alone.
      {{"toy", "recipe"}, 2, OutputStream::Stderr, "Recipe utilities\n\nUsage: toy recipe <COMMAND>\n"},
      {{"toy", "term"}, 2, OutputStream::Stderr, "Usage: toy term <COMMAND>"},
      {{"toy", "recipe", "-x"}, 2, OutputStream::Stderr, "error: unexpected argument '-x' found"},
      {{"toy", "serve", "--port", "70000"},
       2,
       OutputStream::Stderr,
       "error: invalid value '70000' for '--port <PORT>': 70000 is not in 0..=65535\n\nUsage: toy serve "
       "[OPTIONS]\n\nFor more information, try '--help'.\n"},
      {{"toy", "serve", "--port", "x1"}, 2, OutputStream::Stderr, "invalid digit found in string"},
      {{"toy", "serve", "--port="}, 2, OutputStream::Stderr, "cannot parse an integer from an empty string"},
      {{"toy", "serve", "--port", "-1"},
       2,
       OutputStream::Stderr,
       "a value is required for '--port <PORT>' but none was supplied"},
      {{"toy", "serve", "--port"}, 2, OutputStream::Stderr, "a value is required for '--port <PORT>'"},
      {{"toy", "session", "--max-turns", "4294967296"}, 2, OutputStream::Stderr, "is not in 0..=4294967295"},
      {{"toy", "session", "list", "--limit", "18446744073709551616"},
       2,
       OutputStream::Stderr,
       "is not in 0..=18446744073709551615"},
      {{"toy", "session", "--fork"},
       2,
       OutputStream::Stderr,
       "error: the following required arguments were not provided:\n  --resume\n"},
      {{"toy", "session", "-n", "a", "--id", "b"},
       2,
       OutputStream::Stderr,
       "the argument '--session-id <SESSION_ID>' cannot be used with '--name <NAME>'"},
      {{"toy", "run", "-i", "a", "--recipe", "r"},
       2,
       OutputStream::Stderr,
       "the argument '--instructions <FILE>' cannot be used with '--recipe <RECIPE>'"},
      {{"toy", "run", "--recipe", "r", "-t", "x"},
       2,
       OutputStream::Stderr,
       "the argument '--recipe <RECIPE>' cannot be used with '--text <TEXT>'"},
      {{"toy", "run", "--params", "k"},
       2,
       OutputStream::Stderr,
       "error: invalid value 'k' for '--params <KEY=VALUE>': invalid KEY=VALUE: k\n"},
      {{"toy", "mcp", "foo"}, 2, OutputStream::Stderr, "Invalid command: foo"},
      {{"toy", "mcp"}, 2, OutputStream::Stderr, "the following required arguments were not provided:\n  <SERVER>"},
      {{"toy", "completion", "pwshx"},
       2,
       OutputStream::Stderr,
       "error: invalid value 'pwshx' for '<SHELL>'\n  [possible values: bash, elvish, fish, powershell, nu, zsh]"},
      {{"toy", "session", "--output-format", "jsno"}, 2, OutputStream::Stderr, "tip: a similar value exists: 'json'"},
      {{"toy", "sesion"},
       2,
       OutputStream::Stderr,
       "error: unrecognized subcommand 'sesion'\n\n  tip: a similar subcommand exists: 'session'"},
      {{"toy", "help", "nope"}, 2, OutputStream::Stderr, "error: unrecognized subcommand 'nope'"},
      {{"toy", "serve", "--prot", "1"},
       2,
       OutputStream::Stderr,
       "error: unexpected argument '--prot' found\n\n  tip: a similar argument exists: '--port'"},
      {{"toy", "serve", "extra"}, 2, OutputStream::Stderr, "error: unexpected argument 'extra' found"},
      {{"toy", "serve", "--tls=1"},
       2,
       OutputStream::Stderr,
       "error: unexpected value '1' for '--tls' found; no more were expected"},
      {{"toy", "serve", "--tls", "--tls"},
       2,
       OutputStream::Stderr,
       "error: the argument '--tls' cannot be used multiple times"},
      {{"toy", "serve", "--host", "a", "--host", "b"},
       2,
       OutputStream::Stderr,
       "the argument '--host <HOST>' cannot be used multiple times"},
      // Options belong to the command whose word they follow.
      {{"toy", "--tls", "serve"}, 2, OutputStream::Stderr, "error: unexpected argument '--tls' found"},
      {{"toy", "session", "rename"},
       2,
       OutputStream::Stderr,
       "the following required arguments were not provided:\n  --new-name <NEW_NAME>\n\nUsage: toy session rename "
       "--new-name <NEW_NAME>\n"},
      {{"toy", "term", "run"}, 2, OutputStream::Stderr, "not provided:\n  <PROMPT>...\n"},
      {{"toy", "review", "-f"}, 2, OutputStream::Stderr, "a value is required for '--files <FILE>...'"},
      {{"toy", "session", "--name", "\xff"}, 2, OutputStream::Stderr, "error: invalid UTF-8 was detected"},
      {{"toy", "session", "--bad\xff"}, 2, OutputStream::Stderr, "unexpected argument '--bad\xEF\xBF\xBD' found"},
  };
  auto root = toy_tree();
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.argv) shown += a + " ";
    auto r = parse(root, c.argv);
    ASSERT_FALSE(r.has_value()) << shown;
    EXPECT_EQ(r.error().status, c.status) << shown;
    EXPECT_EQ(r.error().stream, c.stream) << shown;
    EXPECT_NE(r.error().text.find(c.contains), std::string::npos) << shown << "\n" << r.error().text;
    if (c.status == 2 && r.error().text.starts_with("error: ")) {
      EXPECT_TRUE(r.error().text.ends_with("\n\nFor more information, try '--help'.\n")) << shown;
    }
  }
}

TEST(Parse, NoCommandYieldsNoSubcommand) {
  auto m = ok({"toy"});
  EXPECT_EQ(m.subcommand_name(), nullptr);
  EXPECT_EQ(m.command_name(), "toy");
}

TEST(Parse, DefaultsAreReportedAsDefaults) {
  auto m = ok({"toy", "serve"});
  ASSERT_NE(m.subcommand_name(), nullptr);
  const Matches& serve = *m.subcommand_matches();
  EXPECT_EQ(serve.value("host"), "127.0.0.1");
  EXPECT_EQ(serve.value("port"), "3284");
  EXPECT_TRUE(serve.from_default("port"));
  EXPECT_FALSE(serve.contains("port"));
  EXPECT_FALSE(serve.flag("tls"));
  EXPECT_EQ(serve.source("tls"), ValueSource::Absent);
  EXPECT_EQ(serve.value("builtins"), std::nullopt);
  EXPECT_TRUE(serve.values("builtins").empty());

  auto given = ok({"toy", "serve", "--port=+8080", "--host", "::1", "--tls"});
  const Matches& s = *given.subcommand_matches();
  EXPECT_EQ(s.value("port"), "8080");
  EXPECT_EQ(s.source("port"), ValueSource::CommandLine);
  EXPECT_EQ(s.value("host"), "::1");
  EXPECT_TRUE(s.flag("tls"));
}

TEST(Parse, RepeatedAndDelimitedValuesKeepCommandLineOrder) {
  auto m = ok({"toy", "serve", "--with-builtin", "developer,github", "--with-builtin=memory"});
  const Matches& s = *m.subcommand_matches();
  EXPECT_EQ(s.values("builtins"), (std::vector<std::string>{"developer", "github", "memory"}));
  EXPECT_EQ(s.occurrences("builtins"), (std::vector<std::vector<std::string>>{{"developer", "github"}, {"memory"}}));
  EXPECT_EQ(s.count("builtins"), 2u);
  EXPECT_EQ(s.value("builtins"), "memory");
}

TEST(Parse, MultiValueOptionsTakeWordsUpToTheNextOption) {
  auto m = ok({"toy", "review", "-f", "one.txt", "two.txt", "-c", "style", "--files", "three.txt"});
  const Matches& r = *m.subcommand_matches();
  EXPECT_EQ(r.values("files"), (std::vector<std::string>{"one.txt", "two.txt", "three.txt"}));
  EXPECT_EQ(r.values("check_filter"), (std::vector<std::string>{"style"}));
  EXPECT_FALSE(r.contains("range"));
  EXPECT_EQ(r.value("severity"), "medium");

  auto with_range = ok({"toy", "review", "main...HEAD", "--severity", "low"});
  EXPECT_EQ(with_range.subcommand_matches()->value("range"), "main...HEAD");
  // After "--" everything is positional, even words that look like options.
  auto dashed = ok({"toy", "review", "--", "-weird"});
  EXPECT_EQ(dashed.subcommand_matches()->value("range"), "-weird");
}

TEST(Parse, SubcommandsAliasesAndShortForms) {
  auto m = ok({"toy", "s", "-vvr", "--id", "20250921", "list", "-l5"});
  ASSERT_NE(m.subcommand_name(), nullptr);
  EXPECT_EQ(*m.subcommand_name(), "session");
  const Matches& session = *m.subcommand_matches();
  EXPECT_EQ(session.count("verbose"), 2u);
  EXPECT_TRUE(session.flag("resume"));
  EXPECT_EQ(session.value("session_id"), "20250921");
  EXPECT_TRUE(session.group_present("Identifier"));
  EXPECT_EQ(session.value("output_format"), "text");
  ASSERT_NE(session.subcommand_name(), nullptr);
  EXPECT_EQ(*session.subcommand_name(), "list");
  EXPECT_EQ(session.subcommand_matches()->value("limit"), "5");

  EXPECT_EQ(ok({"toy", "session", "list", "-l=7"}).subcommand_matches()->subcommand_matches()->value("limit"), "7");
  auto plain = ok({"toy", "session", "--resume", "--fork"});
  EXPECT_FALSE(plain.subcommand_matches()->group_present("Identifier"));
  EXPECT_EQ(plain.subcommand_matches()->subcommand_name(), nullptr);
}

TEST(Parse, ValueParsersConvertValues) {
  auto value_of = [](const std::vector<std::string>& argv, const std::string& id) {
    auto m = ok(argv);
    return m.subcommand_matches()->value(id);
  };
  EXPECT_EQ(value_of({"toy", "completion", "pwsh"}, "shell"), "powershell");
  EXPECT_EQ(value_of({"toy", "completion", "nushell"}, "shell"), "nu");
  EXPECT_EQ(value_of({"toy", "completion", "zsh"}, "bin_name"), "toy");
  EXPECT_EQ(value_of({"toy", "mcp", "Computer Controller"}, "server"), "computercontroller");
  EXPECT_EQ(value_of({"toy", "mcp", "Memory"}, "server"), "memory");
  EXPECT_EQ(value_of({"toy", "run", "--params", "a=b=c"}, "params"), "a=b=c");
  // Paths are operating-system strings and take any bytes; hidden commands still parse.
  EXPECT_EQ(value_of({"toy", "validate-extensions", "ext\xff.json"}, "file"), "ext\xff.json");
  EXPECT_EQ(value_of({"toy", "session", "--path", "\xfe"}, "path"), "\xfe");
  EXPECT_EQ(value_of({"toy", "session", "-p", "/tmp/s.jsonl"}, "path"), "/tmp/s.jsonl");
  EXPECT_EQ(value_of({"toy", "run", "--scheduled-job-id", "job"}, "scheduled_job_id"), "job");
}

TEST(Parse, TrailingPositionalTakesEveryRemainingWord) {
  auto m = ok({"toy", "term", "run", "ls", "-la", "--help", "now"});
  const Matches& run = *m.subcommand_matches()->subcommand_matches();
  EXPECT_EQ(run.values("prompt"), (std::vector<std::string>{"ls", "-la", "--help", "now"}));
  auto log = ok({"toy", "term", "log", "git status"});
  EXPECT_EQ(log.subcommand_matches()->subcommand_matches()->value("command"), "git status");
}

TEST(Parse, BinNameComesFromTheProgramPathOrTheCaller) {
  auto root = toy_tree();
  auto r = parse(root, {"/usr/local/bin/toy-dev", "serve", "--bogus"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("Usage: toy-dev serve [OPTIONS]"), std::string::npos);

  r = parse(root, {"/bin/t\xff", "serve", "--bogus"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("Usage: toy serve [OPTIONS]"), std::string::npos);

  r = parse(root, {"/bin/other", "serve", "--bogus"}, ParseOptions{.bin_name = "given"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("Usage: given serve [OPTIONS]"), std::string::npos);

  const char* argv[] = {"toy", "serve", "--port", "9"};
  auto from_c = parse(root, 4, argv);
  ASSERT_TRUE(from_c);
  EXPECT_EQ(from_c->subcommand_matches()->value("port"), "9");
}

TEST(Parse, StylesOnlyTheStreamsAskedFor) {
  auto root = toy_tree();
  auto r = parse(root, {"toy", "bogus"}, ParseOptions{.style_stderr = true});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("\x1b[1m\x1b[31merror:\x1b[0m "));
  auto h = parse(root, {"toy", "-h"}, ParseOptions{.style_stderr = true});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text.find('\x1b'), std::string::npos);
}

TEST(Parse, ErrorOutcomeFormatsAReadingError) {
  auto root = toy_tree();
  Outcome o = error_outcome(root, "the following required argument was not provided: quiet");
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.stream, OutputStream::Stderr);
  EXPECT_EQ(o.text,
            "error: the following required argument was not provided: quiet\n\nUsage: toy [COMMAND]\n\nFor more "
            "information, try '--help'.\n");
}

TEST(Parse, MatchesCopyDeeply) {
  Matches copy;
  {
    auto m = ok({"toy", "session", "list", "--limit", "3"});
    copy = m;
  }
  EXPECT_EQ(copy.subcommand_matches()->subcommand_matches()->value("limit"), "3");
}

}  // namespace
}  // namespace nuvex::cmdline
