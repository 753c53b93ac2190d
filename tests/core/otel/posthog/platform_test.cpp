#include "core/otel/posthog/platform.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/otel/posthog/session_context.hpp"

namespace nuvex::otel::posthog {
namespace {

TEST(InstallMethod, PathRulesComeBeforeTheEnvironment) {
  struct Case {
    std::optional<std::string> path;
    bool vodever_env;
    std::string method;
  };
  const std::vector<Case> cases = {
      {"/opt/homebrew/bin/nuvex", true, "homebrew"},
      {"/usr/local/Cellar/HomeBrew/bin/nuvex", false, "homebrew"},
      {"/Applications/Vodever.app/Contents/MacOS/nuvex", false, "vodever"},
      {"/home/u/.local/bin/nuvex", false, "binary"},
      {"/home/u/.local/bin/nuvex", true, "vodever"},
      // No source package manager marks an install of this program.
      {"/home/u/.cargo/bin/nuvex", false, "binary"},
      {std::nullopt, true, "vodever"},
      {std::nullopt, false, "binary"},
  };
  for (const auto& c : cases) EXPECT_EQ(install_method_for(c.path, c.vodever_env), c.method) << c.path.value_or("-");
}

TEST(PlatformVersion, IsTheOsReleaseVersionId) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "12"},
      {"VERSION_ID=22.04", "22.04"},
      {"VERSION_ID='3.19'\n", "3.19"},
      {"NAME=Arch Linux\nID=arch\n", std::nullopt},
      {"VERSION_ID=\"\"\n", std::nullopt},
      {"# VERSION_ID=1\nVERSION_IDS=2\n", std::nullopt},
  };
  for (const auto& [text, version] : cases) EXPECT_EQ(os_release_version_id(text), version) << text;
}

#if defined(__linux__) && defined(__x86_64__)
TEST(BuildFacts, NameWhatTheProgramWasBuiltFor) {
  EXPECT_EQ(build_os(), "linux");
  EXPECT_EQ(build_arch(), "x86_64");
}
#endif

TEST(SessionContext, UnknownUntilAFrontEndNamesItself) {
  EXPECT_EQ(get_session_interface(), "unknown");
  EXPECT_FALSE(session_is_resumed());
  set_session_context("cli", true);
  EXPECT_EQ(get_session_interface(), "cli");
  EXPECT_TRUE(session_is_resumed());
}

}  // namespace
}  // namespace nuvex::otel::posthog
