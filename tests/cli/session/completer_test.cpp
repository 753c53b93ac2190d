// The prompt's completion rules, its hint, and the Ctrl-C handler that
// shares the hint state with it.

#include <gtest/gtest.h>
#include <unistd.h>

#include "cli/session/completer.hpp"
#include "cli/session/ctrl_c_handler.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "term/file_name_completer.hpp"

namespace nuvex::cli {
namespace {

mcp::PromptArgument argument(std::string name, bool required) { return {std::move(name), std::nullopt, required}; }

CompletionCacheHandle filled_cache() {
  auto shared = std::make_shared<SharedCompletionCache>();
  shared->write([](CompletionCache& cache) {
    cache.prompts = {{"dev", {"review", "refactor"}}, {"git", {"release"}}};
    cache.prompt_info["review"] = output::PromptInfo{
        "review", std::nullopt, std::vector{argument("a", true), argument("b", true), argument("c", false)}, "dev"};
    cache.prompt_info["refactor"] = output::PromptInfo{"refactor", std::nullopt, std::nullopt, "dev"};
    cache.prompt_info["release"] = output::PromptInfo{
        "release", std::nullopt, std::vector{argument("tag", false), argument("notes", false)}, "git"};
    cache.provider_names = {"openai", "anthropic", "ollama"};
    cache.models = {{"openai", {"gpt-4o", "gpt-4.1", "o3"}}, {"anthropic", {"claude-sonnet"}}};
    cache.current_provider = "openai";
  });
  return shared;
}

struct Expect {
  std::size_t start;
  std::vector<std::string> replacements;
};

Expect run(const NuvexCompleter& completer, std::string_view line) {
  auto completion = completer.complete(line, line.size());
  EXPECT_TRUE(completion.has_value()) << line;
  if (!completion) return {};
  Expect out{completion->start, {}};
  for (const auto& c : completion->candidates) out.replacements.push_back(c.replacement);
  return out;
}

void expect_table(const NuvexCompleter& completer, const std::vector<std::pair<std::string, Expect>>& cases) {
  for (const auto& [line, expected] : cases) {
    auto got = run(completer, line);
    EXPECT_EQ(got.replacements, expected.replacements) << "line: '" << line << "'";
    if (!expected.replacements.empty()) {
      EXPECT_EQ(got.start, expected.start) << "line: '" << line << "'";
    }
  }
}

class CompleterTest : public fakes::SettingsRootTest {
 protected:
  CompleterTest() : fakes::SettingsRootTest({"NUVEX_PROVIDER"}) {}
};

TEST_F(CompleterTest, SlashCommandsFlagsAndArguments) {
  NuvexCompleter completer(filled_cache(), 'j');
  const std::vector<std::string> all = {"/? ",    "/builtin ",   "/clear ",  "/compact ", "/doctor ",
                                        "/exit ", "/extension ", "/goal ",   "/grind ",   "/help ",
                                        "/mode ", "/model ",     "/new ",    "/prompt ",  "/prompts ",
                                        "/quit ", "/skills ",    "/status ", "/t "};
  expect_table(completer, {
                              {"/", {0, all}},
                              {"/mo", {0, {"/mode ", "/model "}}},
                              {"/Mo", {0, {}}},
                              {"/prompts ", {9, {"--extension "}}},
                              {"/prompts --e", {9, {"--extension "}}},
                              {"/prompts --x", {0, {}}},
                              {"/prompts --e ", {0, {}}},
                              {"/prompt ", {8, {"review", "refactor", "release"}}},
                              {"/prompt re", {8, {"review", "refactor", "release"}}},
                              {"/prompt rev", {8, {"review"}}},
                              {"/prompt review --i", {15, {"--info"}}},
                              {"/prompt review --x", {0, {}}},
                              {"/prompt review ", {15, {"a=", "b="}}},
                              {"/prompt review b", {15, {"b="}}},
                              {"/prompt review a=1 b=2", {22, {"c="}}},
                              {"/prompt review a=1 ", {19, {"b="}}},
                              {"/prompt review a=1 b", {19, {"b="}}},
                              {"/prompt review /tmp", {0, {}}},
                              {"/prompt review =x", {0, {}}},
                              {"/prompt release ", {16, {"tag=", "notes="}}},
                              {"/prompt refactor ", {0, {}}},
                              {"/prompt unknown ", {0, {}}},
                              {"/model --pro", {7, {"--provider "}}},
                              {"/model --provider", {0, {}}},
                              {"/model --provider ", {18, {"openai ", "anthropic ", "ollama "}}},
                              {"/model --provider o", {18, {"openai ", "ollama "}}},
                              {"/model --provider openai ", {25, {"gpt-4o ", "gpt-4.1 ", "o3 "}}},
                              {"/model --provider openai gpt", {25, {"gpt-4o ", "gpt-4.1 "}}},
                              {"/model --provider ollama ", {0, {}}},
                              {"/model --other", {0, {}}},
                              {"/model gpt", {7, {"gpt-4o ", "gpt-4.1 "}}},
                              {"/model ", {7, {"gpt-4o ", "gpt-4.1 ", "o3 "}}},
                              {"/mode ", {6, {"auto ", "approve ", "smart_approve ", "chat "}}},
                              {"/mode sm", {6, {"smart_approve "}}},
                              {"/mode SM", {6, {"smart_approve "}}},
                              {"/mode a", {6, {"auto ", "approve "}}},
                              {"/mode auto x", {0, {}}},
                              {"/unknown thing", {0, {}}},
                              {"please do --verbose", {0, {}}},
                              {"set key=value", {0, {}}},
                              {"just /", {0, {}}},
                          });
}

TEST_F(CompleterTest, CursorInsideTheLineCompletesNothing) {
  NuvexCompleter completer(filled_cache(), 'j');
  for (std::string_view line : {"/mo", "/prompt rev", "read src"}) {
    auto completion = completer.complete(line, 1);
    ASSERT_TRUE(completion);
    EXPECT_TRUE(completion->candidates.empty()) << line;
    EXPECT_EQ(completion->start, 1u);
  }
}

TEST_F(CompleterTest, ModelsFallBackToTheConfiguredProvider) {
  auto cache = filled_cache();
  cache->write([&](CompletionCache& c) { c.current_provider.clear(); });
  NuvexCompleter completer(cache, 'j');
  expect_table(completer, {{"/model c", {0, {}}}});
  testing::ScopedEnv provider("NUVEX_PROVIDER", "anthropic");
  expect_table(completer, {{"/model c", {7, {"claude-sonnet "}}}});
}

TEST_F(CompleterTest, AnEmptyCacheCompletesNothingFromIt) {
  NuvexCompleter completer(std::make_shared<SharedCompletionCache>(), 'j');
  expect_table(
      completer,
      {{"/prompt ", {0, {}}}, {"/model --provider ", {0, {}}}, {"/model gpt", {0, {}}}, {"/prompt review ", {0, {}}}});
  EXPECT_EQ(completer.hint("", 0), "Enter to send \u00b7 Ctrl+J newline");
}

TEST_F(CompleterTest, SkillNamesComeFromTheInstalledLister) {
  auto previous = set_skill_lister([](const std::filesystem::path&) {
    return std::vector<std::string>{"Writing", "web-search", "deploy"};
  });
  NuvexCompleter completer(filled_cache(), 'j');
  expect_table(completer, {{"/skills ", {8, {"Writing ", "web-search ", "deploy "}}},
                           {"/skills w", {8, {"Writing ", "web-search "}}},
                           {"/skills deploy WE", {15, {"web-search "}}}});
  set_skill_lister(std::move(previous));
}

TEST_F(CompleterTest, PlainTextCompletesFileNames) {
  fakes::TempDir dir;
  fakes::write_file(dir.path() / "src" / "main.cpp", "");
  fakes::write_file(dir.path() / "src" / "map.cpp", "");
  fakes::write_file(dir.path() / "src" / "my file.txt", "");
  std::filesystem::create_directories(dir.path() / "src" / "macros");
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  NuvexCompleter completer(filled_cache(), 'j');

  auto completion = completer.complete("please read src/ma", 18);
  ASSERT_TRUE(completion);
  EXPECT_EQ(completion->start, 12u);
  std::vector<std::string> shown, inserted;
  for (const auto& c : completion->candidates) {
    shown.push_back(c.display);
    inserted.push_back(c.replacement);
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"macros/", "main.cpp", "map.cpp"}));
  EXPECT_EQ(inserted, (std::vector<std::string>{"src/macros/", "src/main.cpp", "src/map.cpp"}));

  auto spaced = term::complete_file_name("open src/my", 11, dir.path());
  ASSERT_TRUE(spaced);
  ASSERT_EQ(spaced->candidates.size(), 1u);
  EXPECT_EQ(spaced->candidates[0].replacement, "src/my\\ file.txt");
  EXPECT_EQ(spaced->start, 5u);

  auto missing = term::complete_file_name("no/such/dir/x", 13, dir.path());
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->candidates.empty());
}

// Every prefix of lines that mix the rules with multi-byte and Unicode
// blanks: the replaced range always lies inside the line, before the cursor.
TEST_F(CompleterTest, EveryPrefixReplacesOnlyTextBeforeTheCursor) {
  NuvexCompleter completer(filled_cache(), 'j');
  const std::string lines[] = {
      "/prompt review a=1 b\u00e9 --i /x =y",
      "/prompts --extension \u00e9t\u00e9 more",
      "/model --provider openai gpt\u00a0x y ",
      "/model\u3000gpt \u00e9",
      "/mode \u00c9 SM x",
      "/skills a \u00e9 ",
      "/pr\u00e9 \u00e9\u00e9\u00e9\u00e9\u00e9",
      "lire src/\u00e9t\u00e9 key=v --x \u2003",
  };
  for (const auto& full : lines) {
    for (std::size_t n = 0; n <= full.size(); ++n) {
      const std::string line = full.substr(0, n);
      auto completion = completer.complete(line, line.size());
      ASSERT_TRUE(completion) << line;
      EXPECT_LE(completion->start, line.size()) << line;
    }
  }
}

TEST(CompleterHint, FollowsTheHintStateAndTypingResetsIt) {
  struct Case {
    HintState state;
    const char* line;
    std::optional<std::string> hint;
    HintState after;
  };
  const Case cases[] = {
      {HintState::Normal, "", "Enter to send \u00b7 Ctrl+K newline", HintState::Normal},
      {HintState::Interrupted, "", "Interrupted, what should nuvex work on instead?", HintState::Interrupted},
      {HintState::ExitArmed, "", "Press Ctrl+C again to exit, or type new instructions to continue",
       HintState::ExitArmed},
      {HintState::Normal, "x", std::nullopt, HintState::Normal},
      {HintState::Interrupted, "x", std::nullopt, HintState::Normal},
      {HintState::ExitArmed, "x", std::nullopt, HintState::Normal},
  };
  for (const auto& c : cases) {
    auto cache = std::make_shared<SharedCompletionCache>();
    cache->write([&](CompletionCache& stored) { stored.hint_state = c.state; });
    NuvexCompleter completer(cache, 'k');
    EXPECT_EQ(completer.hint(c.line, std::string_view(c.line).size()), c.hint) << c.line;
    EXPECT_EQ(cache->read([](const CompletionCache& stored) { return stored.hint_state; }), c.after);
  }
  EXPECT_EQ(empty_line_hint(HintState::Normal, '/'), "Enter to send \u00b7 Ctrl+/ newline");
}

TEST(CtrlCHandler, ClearsThenArmsThenInterrupts) {
  using Kind = term::KeyAction::Kind;
  struct Case {
    HintState state;
    const char* line;
    Kind action;
    HintState after;
  };
  const Case cases[] = {
      {HintState::Normal, "some text", Kind::ClearAll, HintState::Normal},
      {HintState::ExitArmed, "first\nsecond", Kind::ClearAll, HintState::Normal},
      {HintState::Interrupted, "x", Kind::ClearAll, HintState::Normal},
      {HintState::Normal, "", Kind::Repaint, HintState::ExitArmed},
      {HintState::Interrupted, "", Kind::Repaint, HintState::ExitArmed},
      {HintState::ExitArmed, "", Kind::Interrupt, HintState::ExitArmed},
  };
  for (const auto& c : cases) {
    auto cache = std::make_shared<SharedCompletionCache>();
    cache->write([&](CompletionCache& stored) { stored.hint_state = c.state; });
    CtrlCHandler handler(cache);
    std::string_view line = c.line;
    EXPECT_EQ(handler(term::Key::ctrl('c'), {line, line.size()}).kind, c.action) << c.line;
    EXPECT_EQ(cache->read([](const CompletionCache& stored) { return stored.hint_state; }), c.after) << c.line;
  }
}

}  // namespace
}  // namespace nuvex::cli
