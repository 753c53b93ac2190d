// What one assembly reads from the settings, as a table of cases.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/turn/machine/assembly.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/scripted_provider.hpp"
#include "fakes/settings_root.hpp"

namespace nuvex::turn::machine {
namespace {

using Env = std::vector<std::pair<const char*, const char*>>;

class AssemblySettingsTest : public fakes::SettingsRootTest {
 protected:
  AssemblySettingsTest()
      : SettingsRootTest({"NUVEX_MAX_TURNS", "NUVEX_TOOL_CALL_CUTOFF", "NUVEX_AUTO_COMPACT_THRESHOLD",
                          "NUVEX_CONTEXT_LIMIT", "NUVEX_TOOL_PAIR_SUMMARIZATION", "NUVEX_STOP_HOOK_BLOCK_CAP",
                          "NUVEX_RECIPE_RETRY_TIMEOUT_SECONDS", "NUVEX_RECIPE_ON_FAILURE_TIMEOUT_SECONDS"}) {}
};

TEST_F(AssemblySettingsTest, CutoffTurnLimitAndDefaults) {
  struct Case {
    const char* name;
    Env env;
    std::size_t context_limit;
    std::optional<std::uint32_t> session_limit;
    std::size_t cutoff;
    double threshold;
    std::uint32_t max_turns;
  };
  const std::vector<Case> cases = {
      {"defaults", {}, 128000, std::nullopt, 15, 0.8, 1000},
      {"a small window is raised to the least cutoff", {}, 2000, std::nullopt, 10, 0.8, 1000},
      {"a huge window is lowered to the largest", {}, 10'000'000, std::nullopt, 500, 0.8, 1000},
      {"a threshold above one counts as 0.8 for the cutoff only",
       {{"NUVEX_AUTO_COMPACT_THRESHOLD", "1.5"}},
       128000,
       std::nullopt,
       15,
       1.5,
       1000},
      {"a zero threshold likewise", {{"NUVEX_AUTO_COMPACT_THRESHOLD", "0"}}, 128000, std::nullopt, 15, 0.0, 1000},
      {"a configured cutoff is used as it is", {{"NUVEX_TOOL_CALL_CUTOFF", "3"}}, 128000, std::nullopt, 3, 0.8, 1000},
      {"an unreadable cutoff is derived", {{"NUVEX_TOOL_CALL_CUTOFF", "many"}}, 128000, std::nullopt, 15, 0.8, 1000},
      {"NUVEX_MAX_TURNS", {{"NUVEX_MAX_TURNS", "7"}}, 128000, std::nullopt, 15, 0.8, 7},
      {"the session's limit wins", {{"NUVEX_MAX_TURNS", "7"}}, 128000, 5u, 15, 0.8, 5},
      {"an unreadable limit takes the default", {{"NUVEX_MAX_TURNS", "-1"}}, 128000, std::nullopt, 15, 0.8, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<testing::ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<testing::ScopedEnv>(name, value));
    agents::types::SessionConfig config;
    config.id = "s";
    config.max_turns = c.session_limit;
    const auto settings = read_assembly_settings(config, c.context_limit);
    EXPECT_EQ(settings.tool_call_cutoff, c.cutoff);
    EXPECT_DOUBLE_EQ(settings.auto_compact_threshold, c.threshold);
    EXPECT_EQ(settings.max_turns, c.max_turns);
    EXPECT_EQ(settings.retry_timeout_seconds, 300u);
    EXPECT_EQ(settings.on_failure_timeout_seconds, 600u);
    EXPECT_EQ(settings.stop_hook_block_cap, 8u);
    EXPECT_FALSE(settings.tool_pair_summarization);
  }
}

TEST_F(AssemblySettingsTest, ContextLimitOverride) {
  fakes::ScriptedProvider provider;
  {
    testing::ScopedEnv limit("NUVEX_CONTEXT_LIMIT", "0");
    auto got = assembly_context_limit(provider, "m", {});
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("NUVEX_CONTEXT_LIMIT must be greater than 0"), std::string::npos)
        << got.error().message();
  }
  {
    testing::ScopedEnv limit("NUVEX_CONTEXT_LIMIT", "4096");
    auto got = assembly_context_limit(provider, "m", {});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, 4096u);
  }
}

}  // namespace
}  // namespace nuvex::turn::machine
