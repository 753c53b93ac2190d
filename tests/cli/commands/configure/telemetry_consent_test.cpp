// The stored telemetry choice and the consent dialog that records it.

#include <gtest/gtest.h>
#include <unistd.h>

#include "cli/commands/configure/telemetry_consent.hpp"
#include "core/otel/telemetry_choice.hpp"
#include "fakes/settings_root.hpp"
#include "store/config/config.hpp"

namespace nuvex::cli {
namespace {

class TelemetryTest : public fakes::SettingsRootTest {
 protected:
  TelemetryTest() : fakes::SettingsRootTest({"NUVEX_TELEMETRY_ENABLED", "NUVEX_TELEMETRY_OFF"}) {}
  const config::Config& config() const { return config::Config::global(); }
  std::optional<bool> stored() const { return otel::posthog::telemetry_choice(false, config()); }
};

TEST(TelemetryOff, OnlyOneAndTrueSwitchUsageDataOff) {
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {std::nullopt, false}, {"1", true},  {"true", true},  {"TRUE", true}, {"tRuE", true},
      {" 1", false},         {"0", false}, {"yes", false},  {"", false},    {"\xff", false},
  };
  for (const auto& [value, off] : cases) EXPECT_EQ(otel::posthog::telemetry_off_value(value), off) << value.value_or("<unset>");
}

TEST_F(TelemetryTest, ChoiceFromTheStoredSetting) {
  auto path = std::filesystem::path(config().path());
  std::filesystem::create_directories(path.parent_path());
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {"", std::nullopt},
      {"NUVEX_TELEMETRY_ENABLED: true\n", true},
      {"NUVEX_TELEMETRY_ENABLED: false\n", false},
      {"NUVEX_TELEMETRY_ENABLED: maybe\n", std::nullopt},
      {"NUVEX_TELEMETRY_ENABLED: [1, 2]\n", std::nullopt},
  };
  for (const auto& [file, choice] : cases) {
    fakes::write_file(path, file);
    EXPECT_EQ(stored(), choice) << file;
    // The environment's switch wins over any stored answer.
    EXPECT_EQ(otel::posthog::telemetry_choice(true, config()), false) << file;
  }
  fakes::write_file(path, "NUVEX_TELEMETRY_ENABLED: [unclosed\n");
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(TelemetryTest, DialogStoresTheAnswer) {
  for (bool answer : {true, false}) {
    std::string asked;
    bool default_yes = false;
    auto result = configure::configure_telemetry_consent_dialog([&](std::string_view question, bool yes) {
      asked = question;
      default_yes = yes;
      return base::Result<bool>(answer);
    });
    ASSERT_TRUE(result) << result.error().full_message();
    EXPECT_EQ(*result, answer);
    EXPECT_EQ(asked, "Share anonymous usage data to help improve nuvex?");
    EXPECT_TRUE(default_yes);
    EXPECT_EQ(stored(), answer);
  }
}

TEST_F(TelemetryTest, CancelledDialogStoresNothing) {
  auto result = configure::configure_telemetry_consent_dialog(
      [](std::string_view, bool) -> base::Result<bool> { return base::fail("interrupted"); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "interrupted");
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(TelemetryTest, NoQuestionWithoutATerminalOrWithAChoice) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDIN_FILENO);
  ::dup2(fds[0], STDIN_FILENO);
  auto asked = configure::ask_telemetry_consent_if_unset();
  ::dup2(saved, STDIN_FILENO);
  for (int fd : {saved, fds[0], fds[1]}) ::close(fd);
  ASSERT_TRUE(asked) << asked.error().full_message();
  EXPECT_EQ(stored(), std::nullopt);

  // A recorded choice is never asked again, terminal or not.
  ASSERT_TRUE(config().set_param("NUVEX_TELEMETRY_ENABLED", false));
  EXPECT_TRUE(configure::ask_telemetry_consent_if_unset());
  EXPECT_EQ(stored(), false);
}

TEST(TelemetryConsentText, ListsWhatIsAndIsNotCollected) {
  const std::string text = configure::telemetry_consent_text();
  EXPECT_TRUE(text.starts_with("\n"));
  EXPECT_TRUE(text.ends_with("'nuvex configure'.\n\n") || text.ends_with("'nuvex configure'.\x1b[0m\n\n"));
  EXPECT_NE(text.find("  \u2022 Error types (e.g., \"rate_limit\", \"auth\" - no details)"), std::string::npos);
  EXPECT_NE(text.find("We never collect your conversations, code, tool arguments, error messages,"),
            std::string::npos);
}

}  // namespace
}  // namespace nuvex::cli
