#include "net/pkce.hpp"

#include <gtest/gtest.h>

#include <set>

namespace nuvex::net {
namespace {

TEST(Pkce, ChallengeIsTheKnownS256Value) {
  // The worked example of the PKCE definition.
  EXPECT_EQ(pkce_code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, VerifiersAndStatesAreFreshAndInTheirAlphabets) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string verifier = pkce_code_verifier();
    ASSERT_EQ(verifier.size(), 128u);
    EXPECT_EQ(verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              std::string::npos);
    const std::string state = random_url_token();
    EXPECT_EQ(state.size(), 43u);  // 32 bytes, unpadded
    EXPECT_EQ(state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_TRUE(seen.insert(verifier).second);
    EXPECT_TRUE(seen.insert(state).second);
  }
  EXPECT_EQ(pkce_code_verifier(43).size(), 43u);
}

}  // namespace
}  // namespace nuvex::net
