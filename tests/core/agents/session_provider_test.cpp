#include <gtest/gtest.h>

#include "agent_fixture.hpp"
#include "base/log.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/scripted_provider.hpp"
#include "providers/init/create.hpp"

namespace nuvex::agents {
namespace {

using conversation::NuvexMode;
using provider_types::ModelConfig;
using testing_support::AgentTest;

class SessionProvider : public AgentTest {
 protected:
  std::shared_ptr<Agent> agent = Agent::with_config(agent_config());

  session::Session session_with(std::optional<std::string> provider, std::optional<std::string> model,
                                NuvexMode mode = NuvexMode::Approve) {
    auto s = new_session(mode);
    auto update = sessions->update(s.id);
    if (provider) update = std::move(update).provider_name(*provider);
    if (model) update = std::move(update).model_config(ModelConfig(*model));
    EXPECT_TRUE(std::move(update).apply({}));
    return stored(s.id);
  }

  static std::size_t count(const base::log::Capture& capture, std::string_view text) {
    std::size_t n = 0;
    for (const auto& r : capture.records()) n += r.message == text;
    return n;
  }
};

TEST_F(SessionProvider, RestoreInstallsTheStoredProviderAndMode) {
  auto s = session_with("openai", "llama3");
  auto restored = agent->restore_provider_from_session(s);
  ASSERT_TRUE(restored) << restored.error().full_message();
  EXPECT_FALSE(*restored);
  EXPECT_EQ((*agent->get_provider())->get_name(), "openai");
  EXPECT_EQ(agent->nuvex_mode(), NuvexMode::Approve);
  auto row = stored(s.id);
  EXPECT_EQ(row.provider_name, "openai");
  ASSERT_TRUE(row.model_config);
  EXPECT_EQ(row.model_config->model_name, "llama3");
  EXPECT_TRUE(agent->take_user_notices(s.id).empty());
}

TEST_F(SessionProvider, TheModelCurrentBecomesTheProvidersDefault) {
  auto s = session_with("openai", "current");
  ASSERT_TRUE(agent->restore_provider_from_session(s));
  auto entry = providers::init::get_from_registry("openai");
  ASSERT_TRUE(entry);
  ASSERT_NE(entry->metadata.default_model, "current");
  EXPECT_EQ(stored(s.id).model_config->model_name, entry->metadata.default_model);
}

TEST_F(SessionProvider, AVanishedProviderFallsBackToTheConfiguredOneAndSaysSo) {
  testing::ScopedEnv provider("NUVEX_PROVIDER", "openai");
  testing::ScopedEnv model("NUVEX_MODEL", "gpt-y");
  auto s = session_with("retired_provider", "old-model");
  base::log::Capture capture;
  auto restored = agent->restore_provider_from_session(s);
  ASSERT_TRUE(restored) << restored.error().full_message();
  EXPECT_TRUE(*restored);
  EXPECT_EQ(count(capture, "Session provider 'retired_provider' unavailable, falling back to 'openai'"), 1u);
  auto row = stored(s.id);
  EXPECT_EQ(row.provider_name, "openai");
  EXPECT_EQ(row.model_config->model_name, "gpt-y");
  auto queued = agent->take_user_notices(s.id);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].as_concat_text(),
            "Session provider 'retired_provider' unavailable, falling back to 'openai' (model gpt-y)");
}

TEST_F(SessionProvider, RestoreFailures) {
  struct Case {
    const char* label;
    const char* active_provider;
    const char* active_model;
    std::optional<std::string> session_provider;
    std::optional<std::string> session_model;
    std::string error;
  } cases[] = {
      {"nothing configured", nullptr, nullptr, std::nullopt, "m", "Could not configure agent: missing provider"},
      {"no model anywhere", "openai", nullptr, "openai", std::nullopt, "Could not configure agent: missing model"},
      {"fallback is the same provider", "gone", "m", "gone", "m",
       "Could not create provider: provider 'gone' not found"},
      {"fallback without a model", "openai", nullptr, "gone", "m",
       "Could not configure fallback provider: missing model"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv provider("NUVEX_PROVIDER", c.active_provider);
    testing::ScopedEnv model("NUVEX_MODEL", c.active_model);
    auto s = session_with(c.session_provider, c.session_model);
    base::log::Capture capture;
    auto restored = agent->restore_provider_from_session(s);
    ASSERT_FALSE(restored) << c.label;
    EXPECT_EQ(restored.error().full_message(), c.error) << c.label;
    EXPECT_EQ(count(capture, "Session provider 'gone' unavailable, falling back to 'gone'"), 0u) << c.label;
  }
}

TEST_F(SessionProvider, ModeChangesGoToTheProviderFirst) {
  auto s = new_session();
  ASSERT_TRUE(agent->update_nuvex_mode(NuvexMode::Chat, s.id));  // no provider yet
  EXPECT_EQ(agent->nuvex_mode(), NuvexMode::Chat);
  EXPECT_EQ(stored(s.id).nuvex_mode, NuvexMode::Chat);

  auto scripted = std::make_shared<fakes::ScriptedProvider>();
  agent->provider_slot()->set(scripted);
  ASSERT_TRUE(agent->update_nuvex_mode(NuvexMode::Approve, s.id));
  EXPECT_EQ(scripted->mode_updates(), (std::vector<std::pair<std::string, NuvexMode>>{{s.id, NuvexMode::Approve}}));

  scripted->refuse_mode = provider_types::ProviderError::usage_error("no");
  auto refused = agent->update_nuvex_mode(NuvexMode::Auto, s.id);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().full_message().starts_with("Provider rejected mode update: "))
      << refused.error().full_message();
  EXPECT_EQ(agent->nuvex_mode(), NuvexMode::Approve);
  EXPECT_EQ(stored(s.id).nuvex_mode, NuvexMode::Approve);
}

TEST_F(SessionProvider, AModeTheSessionAlreadyHasIsNotWrittenAgain) {
  auto s = new_session(NuvexMode::Approve);
  auto backdate = [&] {
    auto pool = sessions->storage()->pool({});
    ASSERT_TRUE(pool);
    auto conn = pool->acquire({});
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->exec("UPDATE sessions SET updated_at = '2000-01-01 00:00:00' WHERE id = '" + s.id + "'"));
  };
  backdate();
  const auto old = stored(s.id).updated_at;

  ASSERT_TRUE(agent->update_nuvex_mode(NuvexMode::Approve, s.id));
  EXPECT_EQ(agent->nuvex_mode(), NuvexMode::Approve);
  EXPECT_EQ(stored(s.id).updated_at, old) << "the same mode again writes nothing";

  ASSERT_TRUE(agent->update_nuvex_mode(NuvexMode::Chat, s.id));
  EXPECT_EQ(stored(s.id).nuvex_mode, NuvexMode::Chat);
  EXPECT_GT(stored(s.id).updated_at, old);

  auto missing = agent->update_nuvex_mode(NuvexMode::Chat, "20000101_9");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().full_message().starts_with("Failed to persist nuvex_mode to session"))
      << missing.error().full_message();
}

TEST_F(SessionProvider, ModelConfigForSessionFallsBackToTheSettings) {
  testing::ScopedEnv provider("NUVEX_PROVIDER", "openai");
  {
    auto none = agent->model_config_for_session("no-such-session");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().full_message(), "Could not resolve model config: missing model");
  }
  testing::ScopedEnv model("NUVEX_MODEL", "gpt-x");
  auto fallback = agent->model_config_for_session("no-such-session");
  ASSERT_TRUE(fallback) << fallback.error().full_message();
  EXPECT_EQ(fallback->model_name, "gpt-x");
  auto s = session_with("openai", "stored-model");
  EXPECT_EQ(agent->model_config_for_session(s.id)->model_name, "stored-model");
  EXPECT_EQ(agent->effective_model_config_for_session(s.id).error().message(), "Provider not set");
}

TEST_F(SessionProvider, AnUnknownThinkingEffortChangesNothing) {
  auto s = session_with("openai", "m");
  auto scripted = std::make_shared<fakes::ScriptedProvider>();
  agent->provider_slot()->set(scripted);
  auto refused = agent->update_thinking_effort(s.id, "extreme");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().full_message().find("Invalid thinking effort: ") != std::string::npos)
      << refused.error().full_message();
  EXPECT_EQ(stored(s.id).model_config, ModelConfig("m"));

  scripted->applies_thinking_effort = true;
  ASSERT_TRUE(agent->update_thinking_effort(s.id, "high"));
  EXPECT_EQ(stored(s.id).model_config->request_param<std::string>("thinking_effort"), "high");
}

TEST(NormalizeLegacyThinkingEffort, OnlyUnreadableValuesOnProvidersWithoutLevelsGiveWay) {
  using provider_types::ThinkingEffortSupport;
  const ThinkingEffortSupport standard{ThinkingEffortSupport::StandardLevels{}};
  const ThinkingEffortSupport none{ThinkingEffortSupport::NoEffortControl{}};
  auto with = [](base::Json effort) {
    return std::move(ModelConfig("m")).with_merged_request_params(provider_types::JsonMap{{"thinking_effort", effort}});
  };
  EXPECT_EQ(normalize_legacy_provider_thinking_effort(with("enabled"), standard).request_params, std::nullopt);
  EXPECT_EQ(normalize_legacy_provider_thinking_effort(with(7), standard).request_params, std::nullopt);
  EXPECT_EQ(normalize_legacy_provider_thinking_effort(with("high"), standard), with("high"));
  EXPECT_EQ(normalize_legacy_provider_thinking_effort(with("enabled"), none), with("enabled"));
}

}  // namespace
}  // namespace nuvex::agents
