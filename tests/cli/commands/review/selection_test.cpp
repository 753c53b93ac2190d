// Which checks a review runs, where their touched paths are rooted, and the
// model and turn limit of each child run.

#include "cli/commands/review/selection.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace nuvex::cli::review {
namespace {

checks::Check check(std::string name, std::string scope = {}) {
  checks::Check c;
  c.name = std::move(name);
  c.scope_dir = std::move(scope);
  return c;
}

std::vector<std::string> names(const std::vector<checks::Check>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.name);
  return out;
}

TEST(ReviewSelection, TouchedPathsRebasedToTheScope) {
  const std::vector<std::string> touched = {"svc/a.txt", "lib/b.txt", "svc/deep/c.txt", "svcx/d.txt"};
  const struct {
    std::filesystem::path scope;
    std::vector<std::string> expected;
  } cases[] = {
      {"/repo", touched},
      {"/repo/", touched},
      {"/repo/./svc", {"a.txt", "deep/c.txt"}},
      {"/repo/svc", {"a.txt", "deep/c.txt"}},
      {"/repo/svc/deep/", {"c.txt"}},
      {"/repo/none", {}},
      // Outside the root, or relative: the paths stay relative to the root.
      {"/elsewhere/svc", touched},
      {"/rep", touched},
      {"svc", touched},
  };
  for (const auto& [scope, expected] : cases)
    EXPECT_EQ(rebase_touched_to_scope("/repo", scope, touched), expected) << scope;
}

TEST(ReviewSelection, FilterKeepsExactNamesInDiscoveryOrder) {
  const std::vector<checks::Check> all = {check("lint"), check("Security"), check("docs")};
  EXPECT_EQ(names(filter_checks(all, {})), (std::vector<std::string>{"lint", "Security", "docs"}));
  EXPECT_EQ(names(filter_checks(all, {"docs", "lint", "unknown"})), (std::vector<std::string>{"lint", "docs"}));
  EXPECT_TRUE(filter_checks(all, {"security", "LINT"}).empty());
}

TEST(ReviewSelection, DiscoveredSummaryCleansRepositoryText) {
  std::ostringstream none;
  print_discovered_summary({}, none);
  EXPECT_EQ(none.str(), "nuvex review: no checks or REVIEW.md rules discovered\n");

  std::ostringstream some;
  print_discovered_summary({check("lint"), check("ev\x1b]0;pwned\x07il\x1b[2J", "src/\x07net")}, some);
  EXPECT_EQ(some.str(),
            "nuvex review: discovered 2 check(s):\n"
            "  - lint (scope: <root>)\n"
            "  - evil (scope: src/net)\n");
}

TEST(ReviewSelection, LegacyModeRefusesEveryCheckThatListsTools) {
  EXPECT_TRUE(ensure_legacy_check_tools_are_unrestricted({check("plain")}));
  auto listed = check("lint");
  listed.tools = std::vector<std::string>{"shell"};
  auto empty_list = check("docs");
  empty_list.tools = std::vector<std::string>{};
  auto refused = ensure_legacy_check_tools_are_unrestricted({listed, check("plain"), empty_list});
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().message(),
      "--no-orchestrate cannot enforce per-check tool allowlists for: lint, docs; rerun without --no-orchestrate");
}

TEST(ReviewSelection, ModelAndTurnLimitOfAChildRun) {
  auto own = check("own");
  own.model = "m1";
  own.turn_limit = 7;
  const auto none = check("none");
  const struct {
    std::optional<std::string> provider, model, override_model;
    std::optional<std::string> own_model, none_model;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "m1", std::nullopt},
      {std::nullopt, "m2", std::nullopt, "m1", "m2"},
      // A forced provider may not serve the check's own model.
      {"p", "m2", std::nullopt, "m2", "m2"},
      {"p", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "m2", "m3", "m3", "m3"},
      {"p", "m2", "m3", "m3", "m3"},
  };
  for (const auto& c : cases) {
    Command::Review options;
    options.provider = c.provider;
    options.model = c.model;
    options.override_model = c.override_model;
    EXPECT_EQ(resolve_check_model(own, options), c.own_model) << c.provider.value_or("-") << c.model.value_or("-");
    EXPECT_EQ(resolve_check_model(none, options), c.none_model) << c.provider.value_or("-") << c.model.value_or("-");
  }

  Command::Review options;
  EXPECT_EQ(check_turn_limit(none, options), 25u);
  EXPECT_EQ(main_pass_turn_limit(options), 25u);
  EXPECT_EQ(check_turn_limit(own, options), 7u);
  options.turn_limit = 3;
  EXPECT_EQ(check_turn_limit(none, options), 3u);
  EXPECT_EQ(check_turn_limit(own, options), 7u);
  EXPECT_EQ(main_pass_turn_limit(options), 3u);
}

}  // namespace
}  // namespace nuvex::cli::review
