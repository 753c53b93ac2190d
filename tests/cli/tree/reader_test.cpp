#include "cli/tree/reader.hpp"

#include <gtest/gtest.h>

#include "cli/tree/parse_cli.hpp"
#include "cli/tree/tree.hpp"

namespace nuvex::cli {
namespace {

// Matches that no parse of the tree produces, built by hand, to see the
// readers refuse them with the usage errors the program shows.
cmdline::Matches command(std::string name) {
  cmdline::Matches m;
  m.set_command_name(std::move(name));
  return m;
}

cmdline::Matches root_with(cmdline::Matches sub) {
  auto root = command("nuvex");
  root.set_subcommand(std::move(sub));
  return root;
}

TEST(ReadCli, RefusesMatchesThatDoNotFitTheTree) {
  struct Case {
    cmdline::Matches matches;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({root_with(command("frobnicate")), "the subcommand 'frobnicate' wasn't recognized"});
  cases.push_back({root_with(command("recipe")), "a subcommand is required but one was not provided"});
  {
    auto schedule = command("schedule");
    schedule.set_subcommand(command("remove"));
    cases.push_back({root_with(std::move(schedule)), "the following required argument was not provided: schedule_id"});
  }
  {
    auto term = command("term");
    term.set_subcommand(command("sing"));
    cases.push_back({root_with(std::move(term)), "the subcommand 'sing' wasn't recognized"});
  }
  // `output_format` and `quiet` always come with `run`'s own matches; a bare
  // `run` lacks the default of `output_format`.
  cases.push_back({root_with(command("run")), "the following required argument was not provided: output_format"});
  for (const auto& c : cases) {
    auto cli = read_cli(c.matches);
    ASSERT_FALSE(cli) << c.message;
    EXPECT_EQ(cli.error().message(), c.message);
  }
}

TEST(ReadCli, ReadingErrorsBecomeUsageErrors) {
  auto outcome = cmdline::error_outcome(command_tree("1.54.0"), "a subcommand is required but one was not provided");
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.stream, cmdline::OutputStream::Stderr);
  EXPECT_NE(outcome.text.find("a subcommand is required but one was not provided"), std::string::npos);
}

TEST(ReadCli, IdentifierIsAbsentUnlessOneOfItsOptionsIsGiven) {
  auto none = read_identifier(command("run"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace nuvex::cli
