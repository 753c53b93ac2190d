// The completion refresh against a real agent, session store and provider
// registry.

#include <gtest/gtest.h>

#include <algorithm>

#include "cli/session/cli_session.hpp"
#include "core/agents/agent_fixture.hpp"
#include "providers/init/registry_cell.hpp"
#include "store/config/providers_section.hpp"

namespace nuvex::cli {
namespace {

class RefreshAgentTest : public agents::testing_support::AgentTest {
 protected:
  std::shared_ptr<agents::Agent> agent = agents::Agent::with_config(agent_config());
  CompletionCacheHandle cache = std::make_shared<SharedCompletionCache>();
};

TEST_F(RefreshAgentTest, WithoutAProviderTheOldContentStays) {
  auto s = new_session();
  cache->write([&](CompletionCache& c) { c.provider_names = {"kept"}; });
  cache->write([&](CompletionCache& c) { c.current_provider = "kept"; });
  cache->write([&](CompletionCache& c) { c.hint_state = HintState::ExitArmed; });
  auto refreshed = refresh_completion_cache(s.id, *agent, cache);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().message(), "Provider not set");
  EXPECT_EQ(cache->read([](const CompletionCache& c) { return c.provider_names; }), std::vector<std::string>{"kept"});
  EXPECT_EQ(cache->read([](const CompletionCache& c) { return c.current_provider; }), "kept");
  EXPECT_EQ(cache->read([](const CompletionCache& c) { return c.hint_state; }), HintState::ExitArmed);
}

TEST_F(RefreshAgentTest, FillsProvidersAndModelsFromRegistryAndSettings) {
  auto s = new_session();
  ASSERT_TRUE(
      sessions->update(s.id).provider_name("openai").model_config(provider_types::ModelConfig("gpt-4o")).apply({}));
  ASSERT_TRUE(agent->restore_provider_from_session(stored(s.id)));
  const auto& config = config::Config::global();
  ASSERT_TRUE(config::providers::set_provider_entry(config, "openai", {true, "my-fine-tune", true}));
  ASSERT_TRUE(config::providers::set_provider_entry(config, "anthropic", {true, "", true}));

  auto refreshed = refresh_completion_cache(s.id, *agent, cache);
  ASSERT_TRUE(refreshed) << refreshed.error().full_message();

  auto listing = providers::init::providers();
  ASSERT_TRUE(listing);
  std::vector<std::string> names;
  for (const auto& [metadata, kind] : *listing) names.push_back(metadata.name);
  const CompletionCache filled = cache->read([](const CompletionCache& c) { return c; });
  EXPECT_EQ(filled.provider_names, names);
  EXPECT_EQ(filled.current_provider, "openai");
  EXPECT_TRUE(filled.prompts.empty());

  const auto& openai = filled.models.at("openai");
  ASSERT_FALSE(openai.empty());
  EXPECT_EQ(openai.back(), "my-fine-tune");
  EXPECT_EQ(std::ranges::count(openai, "my-fine-tune"), 1);
  // A configured entry without a model adds none.
  const auto& anthropic = filled.models.at("anthropic");
  EXPECT_EQ(std::ranges::count(anthropic, ""), 0);
}

}  // namespace
}  // namespace nuvex::cli
