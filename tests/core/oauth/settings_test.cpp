#include "core/oauth/settings.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/deadline.hpp"
#include "fakes/scoped_env.hpp"

namespace nuvex::oauth {
namespace {

using testing::ScopedEnv;

// nullptr: unset.
struct EnvCase {
  const char* value;
  std::uint64_t expected;
};

TEST(OAuthSettings, CallbackPortAcceptsOnlyAPlainNumberInRange) {
  const std::vector<EnvCase> cases = {
      {nullptr, 0},     {"8080", 8080}, {"+8080", 8080}, {" 8080", 0}, {"8080 ", 0}, {"70000", 0},
      {"65535", 65535}, {"", 0},        {"+", 0},        {"-1", 0},    {"80x", 0},   {"\xff\xfe", 0},
  };
  for (const auto& c : cases) {
    ScopedEnv env("NUVEX_OAUTH_CALLBACK_PORT", c.value);
    EXPECT_EQ(oauth_callback_port(), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST(OAuthSettings, CallbackTimeoutIsTrimmedAndFallsBackToFiveMinutes) {
  const std::vector<EnvCase> cases = {
      {nullptr, 300}, {"45", 45},  {" 45\t", 45}, {"+45", 45},  {"0", 300},
      {"", 300},      {"-5", 300}, {"4 5", 300},  {"1.5", 300}, {"18446744073709551616", 300},
      {"\xff", 300},
  };
  for (const auto& c : cases) {
    ScopedEnv env("NUVEX_OAUTH_CALLBACK_TIMEOUT_SECONDS", c.value);
    EXPECT_EQ(static_cast<std::uint64_t>(oauth_callback_timeout().count()), c.expected)
        << (c.value ? c.value : "(unset)");
  }
}

TEST(OAuthSettings, ATimeoutBeyondAnyDeadlineWaitsWithoutOne) {
  ScopedEnv env("NUVEX_OAUTH_CALLBACK_TIMEOUT_SECONDS", "18446744073709551615");
  EXPECT_EQ(oauth_callback_timeout(), std::chrono::seconds::max());
  EXPECT_EQ(base::deadline_after(oauth_callback_timeout()), std::nullopt);
}

TEST(OAuthSettings, AutomaticCallbackCountsPresenceOnly) {
  {
    ScopedEnv env("NUVEX_OAUTH_AUTOMATIC_CALLBACK", nullptr);
    EXPECT_FALSE(oauth_automatic_callback());
  }
  for (const char* value : {"", "0", "false"}) {
    ScopedEnv env("NUVEX_OAUTH_AUTOMATIC_CALLBACK", value);
    EXPECT_TRUE(oauth_automatic_callback()) << value;
  }
}

}  // namespace
}  // namespace nuvex::oauth
