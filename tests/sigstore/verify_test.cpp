#include "sigstore/verify.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/sha256.hpp"
#include "fakes/temp_dir.hpp"
#include "sigstore/material.hpp"

namespace nuvex::sigstore {
namespace {

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

base::Sha256Digest digest_of(std::string_view hex) {
  base::Sha256Digest d{};
  for (std::size_t i = 0; i < d.size(); ++i)
    d[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return d;
}

constexpr std::string_view kIssuer = "https://token.actions.githubusercontent.com";
constexpr std::string_view kIdentity =
    "https://github.com/nuvex-dev/nuvex/.github/workflows/release.yml@refs/heads/main";

// One forged root and corpus for the whole suite: making the keys and
// certificates is the slow part.
class SigstoreVerifyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fakes::TempDir("nuvex-sigstore");
    digest_hex_ = base::sha256_hex("the release archive");
    const std::string cmd =
        std::string("'") + NUVEX_SIGSTORE_FORGE + "' '" + dir_->path().string() + "' --digest " + digest_hex_;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static TrustedRoot root() {
    auto r = TrustedRoot::parse(read(dir_->path() / "trusted_root.json"));
    EXPECT_TRUE(r) << r.error().full_message();
    return *r;
  }
  static base::Result<VerificationResult> verify_file(const std::string& file,
                                                      std::optional<std::string> identity = std::string(kIdentity)) {
    auto bundle = Bundle::parse(read(dir_->path() / file));
    if (!bundle) return std::unexpected(bundle.error());
    return verify(*bundle, digest_of(digest_hex_), VerificationPolicy{std::string(kIssuer), std::move(identity)},
                  root());
  }

  static inline fakes::TempDir* dir_ = nullptr;
  static inline std::string digest_hex_;
};

TEST_F(SigstoreVerifyTest, ValidBundlesOfEachVersionVerify) {
  for (const char* file : {"v0.1.json", "v0.2.json", "v0.3.json"}) {
    SCOPED_TRACE(file);
    auto r = verify_file(file);
    ASSERT_TRUE(r) << r.error().full_message();
    EXPECT_EQ(r->identity, kIdentity);
    EXPECT_EQ(r->issuer, kIssuer);
    EXPECT_EQ(r->predicate_type, kSlsaProvenanceV1);
    auto statement = base::parse_json(r->statement);
    ASSERT_TRUE(statement);
    EXPECT_EQ((*statement)["subject"][0]["digest"]["sha256"], digest_hex_);
  }
}

TEST_F(SigstoreVerifyTest, EachSpoiledBundleIsRefusedByTheCheckItBreaks) {
  const auto corpus = base::parse_json(read(dir_->path() / "corpus.json"));
  ASSERT_TRUE(corpus);
  int refused = 0;
  for (const auto& item : (*corpus)["bundles"]) {
    const std::string file = item["file"];
    SCOPED_TRACE(file);
    auto r = verify_file(file);
    if (item["accept"].get<bool>()) {
      EXPECT_TRUE(r) << r.error().full_message();
      continue;
    }
    ++refused;
    ASSERT_FALSE(r);
    const auto check = failed_check(r.error());
    ASSERT_TRUE(check) << r.error().full_message();
    const std::string want = item["check"];
    std::string got(check_name(*check));
    // The corpus names checks by their enumerator; the message by its display name.
    const std::map<std::string, Check> by_key = {{"subject_digest", Check::subject_digest},
                                                 {"issuer", Check::issuer},
                                                 {"identity", Check::identity},
                                                 {"certificate_time", Check::certificate_time},
                                                 {"tlog", Check::tlog},
                                                 {"sct", Check::sct},
                                                 {"signature", Check::signature},
                                                 {"tlog_body", Check::tlog_body},
                                                 {"timestamp", Check::timestamp},
                                                 {"certificate_chain", Check::certificate_chain},
                                                 {"statement", Check::statement}};
    ASSERT_TRUE(by_key.contains(want)) << want;
    EXPECT_EQ(*check, by_key.at(want)) << r.error().full_message();
    EXPECT_TRUE(r.error().message().starts_with(std::string(check_name(by_key.at(want))) + " check failed: "))
        << r.error().message();
  }
  EXPECT_GE(refused, 12);
}

TEST_F(SigstoreVerifyTest, AnotherArtifactIsRefusedAndNoIdentityPolicyLeavesTheIdentityToTheCaller) {
  auto bundle = Bundle::parse(read(dir_->path() / "v0.1.json"));
  ASSERT_TRUE(bundle);
  auto other =
      verify(*bundle, base::sha256("another archive"), VerificationPolicy{std::string(kIssuer), std::nullopt}, root());
  ASSERT_FALSE(other);
  EXPECT_EQ(failed_check(other.error()), Check::subject_digest);

  // Without an identity in the policy the canary bundle verifies and says who signed it.
  auto canary = verify_file("canary.json", std::nullopt);
  ASSERT_TRUE(canary) << canary.error().full_message();
  EXPECT_EQ(canary->identity, "https://github.com/nuvex-dev/nuvex/.github/workflows/canary.yml@refs/heads/main");
}

TEST_F(SigstoreVerifyTest, TheEmbeddedRootDoesNotTrustTheForgedCertificates) {
  auto public_root = TrustedRoot::parse(embedded_trusted_root());
  ASSERT_TRUE(public_root) << public_root.error().full_message();
  for (const char* file : {"v0.1.json", "v0.3.json"}) {
    SCOPED_TRACE(file);
    auto bundle = Bundle::parse(read(dir_->path() / file));
    ASSERT_TRUE(bundle);
    auto r =
        verify(*bundle, digest_of(digest_hex_), VerificationPolicy{std::string(kIssuer), std::nullopt}, *public_root);
    ASSERT_FALSE(r);
    EXPECT_TRUE(failed_check(r.error()) == Check::certificate_chain || failed_check(r.error()) == Check::timestamp)
        << r.error().full_message();
  }
}

// Edits a forged bundle's JSON, so each case shows one structural fault.
TEST_F(SigstoreVerifyTest, MalformedBundlesAreRefusedAsBundles) {
  const auto v01 = *base::parse_json(read(dir_->path() / "v0.1.json"));
  const auto v03 = *base::parse_json(read(dir_->path() / "v0.3.json"));
  struct Case {
    const char* name;
    std::string text;
    const char* says;
  };
  auto edit = [](base::Json j, auto f) {
    f(j);
    return base::to_compact(j);
  };
  const Case cases[] = {
      {"not JSON", "{", "syntax error"},
      {"not an object", "[1]", "not a JSON object"},
      {"unknown media type", edit(v01, [](auto& j) { j["mediaType"] = "application/json"; }), "unsupported media type"},
      {"v0.1 entry without a promise",
       edit(v01, [](auto& j) { j["verificationMaterial"]["tlogEntries"][0].erase("inclusionPromise"); }),
       "inclusionPromise"},
      {"v0.3 entry without a proof",
       edit(v03, [](auto& j) { j["verificationMaterial"]["tlogEntries"][0].erase("inclusionProof"); }),
       "inclusionProof"},
      {"v0.3 with a chain",
       edit(v03,
            [&](auto& j) {
              j["verificationMaterial"]["x509CertificateChain"] = v01["verificationMaterial"]["x509CertificateChain"];
            }),
       "single certificate"},
      {"message signature",
       edit(v01,
            [](auto& j) {
              j.erase("dsseEnvelope");
              j["messageSignature"] = {{"signature", "AAAA"}};
            }),
       "only DSSE"},
      {"two signatures",
       edit(v01, [](auto& j) { j["dsseEnvelope"]["signatures"].push_back(j["dsseEnvelope"]["signatures"][0]); }),
       "exactly one signature"},
      {"public key",
       edit(v01,
            [](auto& j) {
              j["verificationMaterial"].erase("x509CertificateChain");
              j["verificationMaterial"]["publicKey"] = {{"hint", "x"}};
            }),
       "public key"},
      {"certificate not DER", edit(v03, [](auto& j) { j["verificationMaterial"]["certificate"]["rawBytes"] = "AAAA"; }),
       "not a DER certificate"},
      {"payload not base64", edit(v01, [](auto& j) { j["dsseEnvelope"]["payload"] = "%%%"; }), "not base64"},
      {"log index not a number",
       edit(v01, [](auto& j) { j["verificationMaterial"]["tlogEntries"][0]["logIndex"] = "five"; }), "logIndex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Bundle::parse(c.text);
    ASSERT_FALSE(b);
    EXPECT_EQ(failed_check(b.error()), Check::bundle);
    EXPECT_NE(b.error().message().find(c.says), std::string::npos) << b.error().message();
  }
}

TEST_F(SigstoreVerifyTest, BundlesThatProveNoSigningTimeOrLogInclusionAreRefused) {
  const auto v01 = *base::parse_json(read(dir_->path() / "v0.1.json"));
  const auto v03 = *base::parse_json(read(dir_->path() / "v0.3.json"));
  struct Case {
    const char* name;
    base::Json bundle;
    Check check;
  };
  auto edit = [](base::Json j, auto f) {
    f(j);
    return j;
  };
  const Case cases[] = {
      // Without its timestamp a v0.3 bundle has no signing time: the clock does not stand in for one.
      {"no timestamp", edit(v03, [](auto& j) { j["verificationMaterial"].erase("timestampVerificationData"); }),
       Check::timestamp},
      {"timestamp request refused",
       edit(v03,
            [](auto& j) {
              // A response whose status is "rejection", without a token.
              j["verificationMaterial"]["timestampVerificationData"]["rfc3161Timestamps"][0]["signedTimestamp"] =
                  "MAUwAwIBAg==";
            }),
       Check::timestamp},
      {"no log entry", edit(v03, [](auto& j) { j["verificationMaterial"]["tlogEntries"] = base::Json::array(); }),
       Check::tlog},
      {"unknown log id",
       edit(v01,
            [](auto& j) {
              j["verificationMaterial"]["tlogEntries"][0]["logId"]["keyId"] = base::base64_encode(std::string(32, 'x'));
            }),
       Check::tlog},
      {"integrated time moved",
       edit(v01,
            [](auto& j) {
              auto& e = j["verificationMaterial"]["tlogEntries"][0];
              e["integratedTime"] = std::to_string(std::stoll(e["integratedTime"].template get<std::string>()) + 1);
            }),
       Check::tlog},
      {"body of another kind",
       edit(v01, [](auto& j) { j["verificationMaterial"]["tlogEntries"][0]["kindVersion"]["kind"] = "intoto"; }),
       Check::tlog_body},
      {"proof short of a hash",
       edit(v03, [](auto& j) { j["verificationMaterial"]["tlogEntries"][0]["inclusionProof"]["hashes"].erase(0); }),
       Check::tlog},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Bundle::parse(base::to_compact(c.bundle));
    ASSERT_TRUE(b) << b.error().full_message();
    auto r = verify(*b, digest_of(digest_hex_), VerificationPolicy{std::string(kIssuer), std::nullopt}, root());
    ASSERT_FALSE(r);
    EXPECT_EQ(failed_check(r.error()), c.check) << r.error().full_message();
  }
}

// The reference JavaScript verifier, on the same root and policy, accepts
// and refuses exactly what ours does: the forged corpus and variants of it
// edited here.
TEST_F(SigstoreVerifyTest, TheReferenceVerifierAgreesOnEveryBundle) {
  auto corpus = *base::parse_json(read(dir_->path() / "corpus.json"));
  const auto v01 = *base::parse_json(read(dir_->path() / "v0.1.json"));
  const auto v03 = *base::parse_json(read(dir_->path() / "v0.3.json"));
  auto add = [&](const std::string& file, base::Json bundle, auto edit) {
    edit(bundle);
    fakes::write_file(dir_->path() / file, base::to_compact(bundle));
    corpus["bundles"].push_back({{"file", file}, {"accept", false}});
  };
  add("edit-no-timestamp.json", v03, [](auto& j) { j["verificationMaterial"].erase("timestampVerificationData"); });
  add("edit-refused-timestamp.json", v03, [](auto& j) {
    j["verificationMaterial"]["timestampVerificationData"]["rfc3161Timestamps"][0]["signedTimestamp"] = "MAUwAwIBAg==";
  });
  add("edit-no-entry.json", v03, [](auto& j) { j["verificationMaterial"]["tlogEntries"] = base::Json::array(); });
  add("edit-log-id.json", v01, [](auto& j) {
    j["verificationMaterial"]["tlogEntries"][0]["logId"]["keyId"] = base::base64_encode(std::string(32, 'x'));
  });
  add("edit-hash-count.json", v03,
      [](auto& j) { j["verificationMaterial"]["tlogEntries"][0]["inclusionProof"]["hashes"].erase(0); });
  add("edit-no-promise.json", v01,
      [](auto& j) { j["verificationMaterial"]["tlogEntries"][0].erase("inclusionPromise"); });
  add("edit-kind.json", v01,
      [](auto& j) { j["verificationMaterial"]["tlogEntries"][0]["kindVersion"]["kind"] = "intoto"; });
  add("edit-payload-type.json", v01, [](auto& j) { j["dsseEnvelope"]["payloadType"] = "text/plain"; });
  add("edit-media-type.json", v03,
      [](auto& j) { j["mediaType"] = "application/vnd.dev.sigstore.bundle+json;version=0.3"; });
  corpus["bundles"].back()["accept"] = true;  // the older name of the v0.3 media type
  fakes::write_file(dir_->path() / "reference_corpus.json", base::to_pretty(corpus));

  const auto npm = std::filesystem::path(NUVEX_NPM_DIR);
  ASSERT_TRUE(std::filesystem::exists(npm / "node_modules/@sigstore/verify/package.json"))
      << "run scripts/install-deps.sh";
  auto out = base::run_process(base::ProcessSpec{
      .program = "node",
      .args = {(std::filesystem::path(NUVEX_SOURCE_DIR) / "tests/sigstore/reference_verify.cjs").string(), npm.string(),
               dir_->path().string(), "reference_corpus.json"}});
  ASSERT_TRUE(out) << out.error().full_message();
  ASSERT_TRUE(out->status.success()) << out->stderr_data;
  const auto reference = base::parse_json(out->stdout_data);
  ASSERT_TRUE(reference) << out->stdout_data;

  for (const auto& item : corpus["bundles"]) {
    const std::string file = item["file"];
    SCOPED_TRACE(file);
    const auto ours = verify_file(file);
    ASSERT_TRUE(reference->contains(file)) << out->stdout_data;
    const auto& theirs = (*reference)[file];
    EXPECT_EQ(ours.has_value(), theirs["accept"].get<bool>())
        << "ours: " << (ours ? "accepted" : ours.error().full_message()) << "; reference: " << theirs["why"];
    EXPECT_EQ(ours.has_value(), item["accept"].get<bool>());
  }
}

TEST(SigstoreTrustedRootTest, TheEmbeddedRootIsThePublicInstancesAndReadsWhole) {
  const auto text = embedded_trusted_root();
  EXPECT_EQ(text.size(), 6787u);
  EXPECT_EQ(base::sha256_hex(text), "6494e21ea73fa7ee769f85f57d5a3e6a08725eae1e38c755fc3517c9e6bc0b66");
  auto root = TrustedRoot::parse(text);
  ASSERT_TRUE(root) << root.error().full_message();
  EXPECT_EQ(root->data().tlogs.size(), 2u);
  EXPECT_EQ(root->data().certificate_authorities.size(), 2u);
  EXPECT_EQ(root->data().ctlogs.size(), 2u);
  EXPECT_EQ(root->data().timestamp_authorities.size(), 1u);
}

TEST(SigstoreTrustedRootTest, LogIdsAreTheDigestsOfTheKeys) {
  // The document's own log ids match what the keys hash to: the DER key for
  // the P-256 log, the signed note's key id for the Ed25519 one.
  const auto doc = *base::parse_json(embedded_trusted_root());
  auto root = TrustedRoot::parse(embedded_trusted_root());
  ASSERT_TRUE(root);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto want = base::base64_decode(doc["tlogs"][i]["logId"]["keyId"].get<std::string>());
    ASSERT_TRUE(want);
    EXPECT_EQ(root->data().tlogs[i].log_id, *want) << i;
  }
}

TEST(SigstoreTrustedRootTest, BrokenRootsAreRefusedWithTheirReason) {
  const auto doc = *base::parse_json(embedded_trusted_root());
  struct Case {
    const char* name;
    std::string text;
    const char* says;
  };
  auto edit = [&](auto f) {
    auto j = doc;
    f(j);
    return base::to_compact(j);
  };
  const Case cases[] = {
      {"not JSON", "nope", "Invalid Sigstore trusted root"},
      {"media type", edit([](auto& j) { j["mediaType"] = "x"; }), "unsupported media type"},
      {"key not DER", edit([](auto& j) { j["tlogs"][0]["publicKey"]["rawBytes"] = "AAAA"; }), "not a DER public key"},
      {"key type mismatch", edit([](auto& j) { j["tlogs"][1]["publicKey"]["keyDetails"] = "PKIX_ECDSA_P256_SHA_256"; }),
       "mismatched key type"},
      {"bad time", edit([](auto& j) { j["ctlogs"][0]["publicKey"]["validFor"]["end"] = "yesterday"; }), "RFC 3339"},
      {"empty chain",
       edit([](auto& j) { j["certificateAuthorities"][0]["certChain"]["certificates"] = base::Json::array(); }),
       "empty"},
      {"no logs", edit([](auto& j) { j["tlogs"] = base::Json::array(); }), "no transparency logs"},
      {"log id of another key", edit([](auto& j) { j["tlogs"][0]["logId"] = j["tlogs"][1]["logId"]; }),
       "does not name the log's key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = TrustedRoot::parse(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Invalid Sigstore trusted root");
    EXPECT_NE(r.error().full_message().find(c.says), std::string::npos) << r.error().full_message();
  }
}

}  // namespace
}  // namespace nuvex::sigstore
