#include "net/sign_in_address.hpp"

#include <gtest/gtest.h>

namespace nuvex::net {
namespace {

TEST(SignInAddress, OnlyHttpsOrHttpOnLoopbackIsTaken) {
  const std::pair<const char*, bool> cases[] = {
      {"https://auth.example.com/authorize?x=1", true},
      {"HTTPS://Auth.Example.COM", true},
      {"http://127.0.0.1:8080/authorize", true},
      {"http://127.3.4.5/", true},
      {"http://LocalHost:1/x", true},
      {"http://[::1]:9/x", true},
      {"file:///etc/passwd", false},
      {"file://localhost/home/u/x.desktop", false},
      {"ftp://127.0.0.1/x", false},
      {"ftp://files.example.com/x", false},
      {"http://auth.example.com/authorize", false},
      {"http://localhost.example.com/", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://127.0.0.1@evil.example.com/", false},
      {"http://evil.test\\@127.0.0.1/authorize", false},
      {"https://evil.test\\@auth.example.com/", false},
      {"http://127.0.0.1\\evil.test/", false},
      {"https://auth.example.com/a\\b", true},
      {"https://auth.example.com/device\x1b]0;T\a", false},
      {"https://auth.example.com/device\xc2\x9b" "2J", false},
      {"https://auth.example.com/caf\xc3\xa9", true},
      {"javascript:alert(1)", false},
      {"x-scheme-handler://localhost/", false},
      {"/relative/path", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) {
    EXPECT_EQ(is_sign_in_address(url), ok) << url;
    EXPECT_EQ(check_sign_in_address(url, "the endpoint").has_value(), ok) << url;
  }
}

TEST(SignInAddress, TheRefusalNamesTheAddressWithItsControlCharactersEscaped) {
  auto refused = check_sign_in_address("file:///etc/passwd", "authorization endpoint");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            R"(authorization endpoint "file:///etc/passwd" must use HTTPS unless it targets loopback)");

  refused = check_sign_in_address("ftp://x/\x1b]0;T\a", "page");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().find('\x1b'), std::string::npos) << refused.error().message();
  EXPECT_NE(refused.error().message().find("ftp://x/"), std::string::npos) << refused.error().message();
}

}  // namespace
}  // namespace nuvex::net
