#include "mcp_sdk/auth/challenge.hpp"

#include <gtest/gtest.h>

namespace nuvex::mcp::auth {
namespace {

struct Case {
  const char* header;
  bool found;
  std::vector<std::pair<std::string, std::string>> params;
};

TEST(BearerChallenge, ReadsTheBearerParameters) {
  const Case cases[] = {
      {R"(Bearer resource_metadata="http://h/.well-known/oauth-protected-resource/mcp")",
       true,
       {{"resource_metadata", "http://h/.well-known/oauth-protected-resource/mcp"}}},
      // Scheme and parameter names are case-insensitive; values keep their case.
      {R"(bearer Error="insufficient_scope", Scope="Read Write")",
       true,
       {{"error", "insufficient_scope"}, {"scope", "Read Write"}}},
      // Token values, odd spacing, escapes inside quotes.
      {R"(Bearer  realm=mcp ,error = invalid_token, error_description="say \"hi\", then go")",
       true,
       {{"realm", "mcp"}, {"error", "invalid_token"}, {"error_description", R"(say "hi", then go)"}}},
      // Another scheme first, with its own parameters and a token68.
      {R"(Basic realm="x", Digest abc==, Bearer scope="a")", true, {{"scope", "a"}}},
      // The next challenge ends the Bearer one.
      {R"(Bearer scope="a", Basic realm="b")", true, {{"scope", "a"}}},
      {"Bearer", true, {}},
      {R"(Basic realm="only")", false, {}},
      {"", false, {}},
      // An unterminated quote keeps what came before it.
      {R"(Bearer scope="a", error="unterminated)", true, {{"scope", "a"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const auto challenge = parse_bearer_challenge(c.header);
    ASSERT_EQ(challenge.has_value(), c.found);
    if (challenge) {
      EXPECT_EQ(challenge->params, c.params);
    }
  }
}

TEST(BearerChallenge, SplitsScopesAtWhiteSpace) {
  const auto challenge = parse_bearer_challenge("Bearer scope=\"  files:read\tfiles:write  admin \"");
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->scopes(), (std::vector<std::string>{"files:read", "files:write", "admin"}));
  EXPECT_TRUE(parse_bearer_challenge("Bearer error=invalid_token")->scopes().empty());
}

}  // namespace
}  // namespace nuvex::mcp::auth
