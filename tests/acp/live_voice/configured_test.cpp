#include "acp/live_voice/configured.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acp/live_voice/transcript.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"

namespace nuvex::acp::live_voice {
namespace {

using conversation::Message;
using conversation::Role;
using providers::live::LiveVoiceInputMessage;

class ConfiguredLiveVoiceTest : public fakes::SettingsRootTest {
 protected:
  ConfiguredLiveVoiceTest()
      : SettingsRootTest({"NUVEX_LIVE_VOICE_ENABLED", "NUVEX_LIVE_VOICE", "OPENAI_API_KEY", "OPENAI_LIVE_HOST"}) {}
};

TEST_F(ConfiguredLiveVoiceTest, TheSwitchTakesOnlyTrueOneAndTheirTexts) {
  testing::ScopedEnv key("OPENAI_API_KEY", "sk-live-test");
  struct Case {
    const char* value;
    bool on;
  };
  const Case cases[] = {{"TRUE", true},   {"True", true}, {"true", true}, {"1", true},      {"yes", false},
                        {" true", false}, {"2", false},   {"1.0", false}, {"false", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    testing::ScopedEnv on("NUVEX_LIVE_VOICE_ENABLED", c.value);
    auto provider = configured_live_voice();
    if (c.on) {
      EXPECT_TRUE(provider) << provider.error();
    } else {
      EXPECT_EQ(provider.error(), "Live voice is disabled");
    }
  }
  EXPECT_EQ(configured_live_voice().error(), "Live voice is disabled");  // unset
  // In the settings file the JSON values count as well.
  ASSERT_TRUE(config::Config::global().set_param("NUVEX_LIVE_VOICE_ENABLED", true));
  EXPECT_TRUE(configured_live_voice());
  ASSERT_TRUE(config::Config::global().set_param("NUVEX_LIVE_VOICE_ENABLED", 1));
  EXPECT_TRUE(configured_live_voice());
  ASSERT_TRUE(config::Config::global().set_param("NUVEX_LIVE_VOICE_ENABLED", 1.0));
  EXPECT_EQ(configured_live_voice().error(), "Live voice is disabled");
}

TEST_F(ConfiguredLiveVoiceTest, AMissingOrBlankKeyOrVoiceOrAnUnsafeHostIsNotConfigured) {
  testing::ScopedEnv on("NUVEX_LIVE_VOICE_ENABLED", "true");
  EXPECT_EQ(configured_live_voice().error(), "Live voice provider is not configured");
  struct Case {
    const char* key;
    const char* voice;
    const char* host;
  };
  const Case cases[] = {
      {"  ", nullptr, nullptr}, {"sk-live-test", " ", nullptr}, {"sk-live-test", nullptr, "http://api.example.com"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "|" + (c.voice ? c.voice : "") + "|" + (c.host ? c.host : ""));
    testing::ScopedEnv key("OPENAI_API_KEY", c.key);
    testing::ScopedEnv voice("NUVEX_LIVE_VOICE", c.voice);
    testing::ScopedEnv host("OPENAI_LIVE_HOST", c.host);
    EXPECT_EQ(configured_live_voice().error(), "Live voice provider is not configured");
  }
}

TEST(LiveVoiceInstructionsTest, AreTheTwelveLinesOf960Bytes) {
  EXPECT_EQ(kLiveVoiceInstructions.size(), 960u);
  EXPECT_EQ(std::count(kLiveVoiceInstructions.begin(), kLiveVoiceInstructions.end(), '\n'), 11);
  EXPECT_FALSE(kLiveVoiceInstructions.ends_with('\n'));
}

TEST(LiveVoiceInputTest, OnlyUserVisibleTextIsSentAndTheNewestFitWithinTheBounds) {
  Message hidden = Message::user().with_text("agent only");
  hidden.metadata.user_visible = false;
  Message image = Message::user().with_image("aGVsbG8=", "image/png");
  conversation::Conversation conversation({Message::user().with_text("list ").with_text("the files"), hidden,
                                           Message::assistant().with_text("  \n"), image,
                                           Message::assistant().with_text(" Done. ")});
  EXPECT_EQ(live_voice_input_messages(conversation),
            (std::vector<LiveVoiceInputMessage>{{"list the files", Role::User}, {" Done. ", Role::Assistant}}));

  std::vector<LiveVoiceInputMessage> many;
  for (int i = 0; i < 200; ++i) many.push_back({"message " + std::to_string(i), Role::User});
  auto kept = bound_live_voice_input(many);
  ASSERT_EQ(kept.size(), 128u);
  EXPECT_EQ(kept.front().text, "message 72");
  EXPECT_EQ(kept.back().text, "message 199");

  std::string huge = "word";
  for (int i = 0; i < 9000; ++i) huge += " word";
  EXPECT_TRUE(bound_live_voice_input({{"short", Role::User}, {huge, Role::Assistant}}).empty());
  // A long message further back ends the walk; the newer ones stay.
  auto newest = bound_live_voice_input({{"old", Role::User}, {huge, Role::Assistant}, {"new", Role::User}});
  EXPECT_EQ(newest, (std::vector<LiveVoiceInputMessage>{{"new", Role::User}}));
}

}  // namespace
}  // namespace nuvex::acp::live_voice
