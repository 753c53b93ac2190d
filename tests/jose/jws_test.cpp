#include "jose/jws.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fakes/jose_reference.hpp"
#include "fakes/jwt_mint.hpp"

namespace nuvex::jose {
namespace {

using base::Json;
using fakes::JwtSigner;
using namespace std::chrono_literals;

const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
constexpr long long kNowS = 1'800'000'000;

const JwtSigner& rsa() {
  static const JwtSigner signer(JwtSigner::Kind::Rsa, "rsa-1");
  return signer;
}
const JwtSigner& ec() {
  static const JwtSigner signer(JwtSigner::Kind::Ec, "ec-1");
  return signer;
}

JwkSet both_keys() {
  auto set = parse_jwks(Json{{"keys", {rsa().jwk(), ec().jwk()}}}.dump());
  EXPECT_TRUE(set);
  return *set;
}

std::string swap_signature(const std::string& token, const std::string& other) {
  return token.substr(0, token.rfind('.')) + other.substr(other.rfind('.'));
}

TEST(Jws, TokensAreCheckedAgainstTheKeyTheirHeaderNames) {
  const Json claims = {{"sub", "u"}, {"exp", kNowS + 600}};
  const JwtSigner stranger(JwtSigner::Kind::Ec, "ec-1");
  struct Case {
    std::string name;
    std::string token;
    std::string error;  // empty: verifies
  };
  const std::vector<Case> cases = {
      {"rsa", rsa().sign(claims), ""},
      {"ec", ec().sign(claims), ""},
      {"exp within leeway", rsa().sign({{"exp", kNowS - 59}}), ""},
      {"expired", rsa().sign({{"exp", kNowS - 61}}), "JWT has expired"},
      {"no exp", ec().sign({{"sub", "u"}}), "JWT has no exp claim"},
      {"no kid", rsa().sign(claims, {{"alg", "RS256"}}), "JWT header missing kid"},
      {"unknown kid", rsa().sign(claims, {{"alg", "RS256"}, {"kid", "gone"}}), "JWT signing key not found"},
      {"bad signature", swap_signature(ec().sign(claims), stranger.sign(claims)), "JWT signature does not match"},
      {"alg none", rsa().sign(claims, {{"alg", "none"}, {"kid", "rsa-1"}}),
       "JWT algorithm `none` does not fit its RSA signing key"},
      {"hmac on rsa key", rsa().sign(claims, {{"alg", "HS256"}, {"kid", "rsa-1"}}),
       "JWT algorithm `HS256` does not fit its RSA signing key"},
      {"rsa alg on ec key", ec().sign(claims, {{"alg", "RS256"}, {"kid", "ec-1"}}),
       "JWT algorithm `RS256` does not fit its EC signing key"},
      {"ec curve mismatch", ec().sign(claims, {{"alg", "ES384"}, {"kid", "ec-1"}}),
       "JWT algorithm `ES384` does not fit its EC signing key"},
      {"two parts", "a.b", "JWT is not in compact form"},
  };
  const auto keys = both_keys();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = verify_compact(c.token, keys, kNow);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(got->contains("exp"));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_NE(got.error().find<JwsFailure>(), nullptr);
    }
  }
}

TEST(Jws, KeySetsAndUnverifiedPayloadsRefuseMalformedInput) {
  for (const char* text : {"[]", "{}", R"({"keys":{}})", R"({"keys":[1]})", "nope"}) EXPECT_FALSE(parse_jwks(text));
  auto broken = parse_jwks(R"({"keys":[{"kty":"RSA","kid":"k","n":"","e":"AQAB"}]})");
  ASSERT_TRUE(broken);
  EXPECT_FALSE(verify_compact(rsa().sign({{"exp", kNowS}}, {{"alg", "RS256"}, {"kid", "k"}}), *broken, kNow));

  const std::string payload = JwtSigner::b64(R"({"a":1})");
  EXPECT_EQ(unverified_payload("h." + payload + ".s").value_or(nullptr), (Json{{"a", 1}}));
  for (const auto& token : std::vector<std::string>{"h." + payload, "h." + payload + "=.s", "h.!!.s",
                                                    "h." + JwtSigner::b64("[1]") + ".s"})
    EXPECT_FALSE(unverified_payload(token)) << token;
}

TEST(JwsReference, TokensMintedByTheReferenceLibraryPassOrFailByTheirFault) {
  const auto minted = fakes::jose_reference_tokens({{"sub", "reference"}});
  ASSERT_TRUE(minted.contains("jwks"));
  auto keys = parse_jwks(minted["jwks"].dump());
  ASSERT_TRUE(keys) << keys.error().message();
  const auto now = std::chrono::system_clock::now();
  for (const char* name : {"good", "good_ec"}) {
    auto payload = verify_compact(minted[name].get<std::string>(), *keys, now);
    ASSERT_TRUE(payload) << name << ": " << payload.error().message();
    EXPECT_EQ((*payload)["sub"], "reference") << name;
  }
  struct Case {
    const char* name;
    JwsFailure failure;
  };
  const Case cases[] = {
      {"wrong_kid", JwsFailure::UnknownKey},
      {"bad_signature", JwsFailure::Signature},
      {"expired", JwsFailure::Expired},
      // PS256 belongs to the RSA family: the header passes, the RS256 signature does not.
      {"foreign_alg", JwsFailure::Signature},
      {"ec_as_rsa", JwsFailure::Algorithm},
  };
  for (const auto& c : cases) {
    auto payload = verify_compact(minted[c.name].get<std::string>(), *keys, now);
    ASSERT_FALSE(payload) << c.name;
    ASSERT_NE(payload.error().find<JwsFailure>(), nullptr) << c.name;
    EXPECT_EQ(*payload.error().find<JwsFailure>(), c.failure) << c.name << ": " << payload.error().message();
  }
}

}  // namespace
}  // namespace nuvex::jose
