#include "acp/config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace nuvex::acp {
namespace {

using base::Json;

jsonrpc::ErrorObject invalid(std::string data) { return {-32602, "Invalid params", Json(std::move(data))}; }

TEST(MaskSecret, ShowsAQuarterOfTheCharactersAtMostEight) {
  struct Case {
    Json value;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"a", "*"},
      {"abc", "***"},
      {"abcd", "a***"},
      {"abcde", "a****"},
      {"abcdefghijklmnopqrst", "abcde" + std::string(15, '*')},
      {std::string(40, 'k'), std::string(8, 'k') + std::string(32, '*')},
      // Whole characters are kept and counted, never bytes.
      {"ééééé", "é****"},
      {"日本語のキー", "日*****"},
      // Values that are not strings are masked by their JSON text.
      {12345, "1****"},
      {true, "t***"},
      {Json{{"k", "secretvalue"}}, "{\"k\"" + std::string(15, '*')},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_secret(c.value), c.want) << base::to_compact(c.value);
}

TEST(PreparePreferences, AcceptsAndNormalisesWhatMayBeStored) {
  struct Case {
    AcpResult<Json> (*prepare)(const Json&);
    Json value;
    Json want;
  };
  const Case cases[] = {
      {prepare_auto_compact_threshold, 1, 1},      {prepare_auto_compact_threshold, 0.5, 0.5},
      {prepare_thinking_effort, "HIGH", "high"},   {prepare_thinking_effort, "Med", "medium"},
      {prepare_thinking_effort, "none", "off"},    {prepare_thinking_effort, "xhigh", "max"},
      {prepare_voice_auto_submit_phrases, "", ""}, {prepare_voice_auto_submit_phrases, "send it, go", "send it, go"},
  };
  for (const auto& c : cases) {
    auto got = c.prepare(c.value);
    ASSERT_TRUE(got) << base::to_compact(c.value);
    EXPECT_EQ(*got, c.want);
  }
  // An integer stays an integer.
  EXPECT_TRUE(prepare_auto_compact_threshold(1)->is_number_integer());
}

TEST(PreparePreferences, RefusesWithTheFixedTexts) {
  const std::string range = "autoCompactThreshold must be greater than 0 and at most 1";
  struct Case {
    AcpResult<Json> (*prepare)(const Json&);
    Json value;
    std::string data;
  };
  const Case cases[] = {
      {prepare_auto_compact_threshold, 0, range},
      {prepare_auto_compact_threshold, -0.1, range},
      {prepare_auto_compact_threshold, 1.01, range},
      {prepare_auto_compact_threshold, 2, range},
      {prepare_auto_compact_threshold, -3, range},
      {prepare_auto_compact_threshold, "0.5", "autoCompactThreshold must be a number"},
      {prepare_thinking_effort, 3, "nuvexThinkingEffort must be a string"},
      {prepare_thinking_effort, "Extreme", "Invalid nuvexThinkingEffort: unknown thinking effort: 'extreme'"},
      {prepare_voice_auto_submit_phrases, Json::array(), "voiceAutoSubmitPhrases must be a string"},
  };
  for (const auto& c : cases) {
    auto got = c.prepare(c.value);
    ASSERT_FALSE(got) << base::to_compact(c.value);
    EXPECT_EQ(got.error(), invalid(c.data));
  }
}

TEST(PreparePreferences, EveryPreferenceHasItsOwnConfigurationKey) {
  using protocol_types::PreferenceKey;
  EXPECT_EQ(preference_config_key(PreferenceKey::AutoCompactThreshold), "NUVEX_AUTO_COMPACT_THRESHOLD");
  EXPECT_EQ(preference_config_key(PreferenceKey::NuvexThinkingEffort), "NUVEX_THINKING_EFFORT");
  EXPECT_EQ(preference_config_key(PreferenceKey::VoiceAutoSubmitPhrases), "VOICE_AUTO_SUBMIT_PHRASES");
  EXPECT_EQ(preference_config_key(PreferenceKey::VoiceDictationProvider), "VOICE_DICTATION_PROVIDER");
  EXPECT_EQ(preference_config_key(PreferenceKey::VoiceDictationPreferredMic), "VOICE_DICTATION_PREFERRED_MIC");
}

}  // namespace
}  // namespace nuvex::acp
