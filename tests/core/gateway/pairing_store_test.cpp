#include "core/gateway/pairing_store.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/settings_root.hpp"
#include "store/config/config.hpp"

namespace nuvex::gateway {
namespace {

namespace fs = std::filesystem;

TEST(PairingCodeTest, CandidatesAreNormalisedSixAlphabetCharacters) {
  const struct {
    const char* text;
    const char* code;  // null: not a code
  } cases[] = {
      {"ABC234", "ABC234"},   {"abc-234", "ABC234"}, {"  abc234 \n", "ABC234"}, {"ab c2-34", "ABC234"},
      {"\u00a0XYZ789\u2003", "XYZ789"},  // Unicode white space at the ends
      {"ABC2345", nullptr},   {"ABC23", nullptr},    {"ABC230", nullptr},       {"ABC231", nullptr},
      {"ABCI23", nullptr},    {"ABCO23", nullptr},   {"ABC_23", nullptr},       {"hello!", nullptr},
      {"", nullptr},          {"ABC\t234", nullptr},
  };
  for (const auto& c : cases) {
    auto got = pairing_code_candidate(c.text);
    if (c.code) {
      EXPECT_EQ(got, std::optional<std::string>(c.code)) << c.text;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.text;
    }
  }
}

TEST(PairingCodeTest, DrawnCodesUseEveryAlphabetCharacter) {
  std::set<char> seen;
  for (int i = 0; i < 400; ++i) {
    const std::string code = PairingStore::generate_code();
    ASSERT_EQ(code.size(), kPairingCodeLength);
    EXPECT_EQ(pairing_code_candidate(code), code);
    seen.insert(code.begin(), code.end());
  }
  // 2400 draws miss one of 32 characters with a chance below 1e-30.
  EXPECT_EQ(seen.size(), kPairingCodeAlphabet.size());
}

class PairingStoreTest : public fakes::SettingsRootTest {
 protected:
  PairingStoreTest() : SettingsRootTest({"GATEWAY_PENDING_CODES", "GATEWAY_PAIRINGS"}) {}

  const config::Config& config = config::Config::global();

  std::vector<StoredPairing> saved_pairings() const {
    return config.get_param<std::vector<StoredPairing>>("gateway_pairings").value();
  }
  StoredPendingCodes stored_codes() const {
    return config.get_secret<StoredPendingCodes>("gateway_pending_codes").value();
  }
  void write_user_config(const std::string& yaml) const {
    fs::create_directories(fs::path(config.path()).parent_path());
    std::ofstream(config.path()) << yaml;
  }
};

TEST_F(PairingStoreTest, PairingsAreWrittenThroughAndLoadedByTheNextStore) {
  auto store = PairingStore::create();
  const PlatformUser ann{"telegram", "7", "Ann"};
  const PlatformUser bob{"telegram", "8", std::nullopt};
  const PlatformUser other{"slack", "7", "Ann"};
  ASSERT_TRUE(store->set(ann, Paired{"s1", 100}));
  ASSERT_TRUE(store->set(bob, PendingCode{"ABC234", 5}));
  ASSERT_TRUE(store->set(other, Paired{"s2", 200}));
  // A known user keeps the display name it was first stored with.
  ASSERT_TRUE(store->set(PlatformUser{"telegram", "7", "Annie"}, Paired{"s3", 300}));

  auto paired = store->list_paired_users("telegram");
  ASSERT_EQ(paired.size(), 1u);
  EXPECT_EQ(paired[0].user, ann);
  EXPECT_EQ(paired[0].user.display_name, "Ann");
  EXPECT_EQ(paired[0].session_id, "s3");
  EXPECT_EQ(paired[0].paired_at, 300);

  auto saved = saved_pairings();
  ASSERT_EQ(saved.size(), 3u);
  for (const auto& entry : saved) {
    if (entry.platform == "telegram" && entry.user_id == "7") {
      EXPECT_EQ(entry.display_name, "Ann");
      EXPECT_EQ(entry.state, (PairingState{Paired{"s3", 300}}));
    }
  }

  auto reloaded = PairingStore::create();
  EXPECT_EQ(reloaded->get(bob), (std::optional<PairingState>{PendingCode{"ABC234", 5}}));
  EXPECT_EQ(reloaded->get(PlatformUser{"telegram", "9", std::nullopt}), std::nullopt);

  ASSERT_TRUE(reloaded->remove(ann));
  EXPECT_EQ(reloaded->get(ann), std::nullopt);
  EXPECT_EQ(saved_pairings().size(), 2u);
}

// The owner's hand-edited pairings are theirs to mend: a pairing or an
// unpairing never writes the store's few entries over them.
TEST_F(PairingStoreTest, AnUnreadableSettingGivesAnEmptyStoreThatNeverReplacesIt) {
  const std::string text = "gateway_pairings: [{platform: telegram}]\n";
  write_user_config(text);
  auto store = PairingStore::create();
  EXPECT_EQ(store->get(PlatformUser{"telegram", "7", std::nullopt}), std::nullopt);
  EXPECT_TRUE(store->list_paired_users("telegram").empty());
  for (auto changed : {store->set(PlatformUser{"telegram", "7", "Ann"}, Paired{"s1", 100}),
                       store->remove(PlatformUser{"telegram", "8", std::nullopt})}) {
    ASSERT_FALSE(changed);
    EXPECT_TRUE(changed.error().message().starts_with(
        "failed to save gateway pairings: the gateway_pairings setting does not read as pairings ("))
        << changed.error().message();
  }
  std::ifstream in(config.path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
}

// A typo must not cost the owner every other setting when a chat user pairs.
TEST_F(PairingStoreTest, APairingNeverReplacesASettingsFileThatDoesNotParse) {
  const std::string typo = "NUVEX_PROVIDER: openai\nproviders: [unclosed\n";
  write_user_config(typo);
  auto store = PairingStore::create();
  ::testing::internal::CaptureStderr();
  auto paired = store->set(PlatformUser{"telegram", "7", "Ann"}, Paired{"s1", 100});
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(paired);
  EXPECT_TRUE(paired.error().message().starts_with("failed to save gateway pairings: ")) << paired.error().message();
  std::ifstream in(config.path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), typo);
  EXPECT_FALSE(fs::exists(config.path() + ".corrupt"));
}

TEST_F(PairingStoreTest, ACodeIsValidUpToItsExpiryAndSpentByBeingPresented) {
  ASSERT_TRUE(PairingStore::store_pending_code_in(config, "ABC234", "telegram", 1000));
  ASSERT_TRUE(PairingStore::store_pending_code_in(config, "XYZ789", "telegram", 1000));
  EXPECT_EQ(PairingStore::consume_pending_code_in(config, "ABC234", 1000).value(), "telegram");
  EXPECT_EQ(PairingStore::consume_pending_code_in(config, "ABC234", 1000).value(), std::nullopt);
  // One second late: nothing, and the code is gone.
  EXPECT_EQ(PairingStore::consume_pending_code_in(config, "XYZ789", 1001).value(), std::nullopt);
  EXPECT_TRUE(stored_codes().codes.empty());
  EXPECT_EQ(PairingStore::consume_pending_code_in(config, "XYZ789", 900).value(), std::nullopt);
}

TEST_F(PairingStoreTest, StoringAPendingTextAgainReplacesIt) {
  ASSERT_TRUE(PairingStore::store_pending_code_in(config, "ABC234", "telegram", 10));
  ASSERT_TRUE(PairingStore::store_pending_code_in(config, "ABC234", "slack", 20));
  EXPECT_EQ(stored_codes(), (StoredPendingCodes{{{"ABC234", "slack", 20}}, true, {}}));
  EXPECT_EQ(PairingStore::consume_pending_code_in(config, "ABC234", 15).value(), "slack");
}

TEST_F(PairingStoreTest, TheEarlierBareListIsHonouredAndRewrittenAsTheRecord) {
  ASSERT_TRUE(config.set_secret("gateway_pending_codes",
                                base::Json::parse(R"([{"code": "ABC234", "gateway_type": "telegram", "expires_at": 50},
                                                      {"code": "XYZ789", "gateway_type": "telegram", "expires_at": 50}])")));
  // Not found, but the form changed: written back as the record.
  EXPECT_EQ(PairingStore::consume_pending_code_in(config, "QQQ222", 10).value(), std::nullopt);
  EXPECT_EQ(stored_codes(), (StoredPendingCodes{
                                {{"ABC234", "telegram", 50}, {"XYZ789", "telegram", 50}}, true, {}}));
  EXPECT_EQ(PairingStore::consume_pending_code_in(config, "ABC234", 10).value(), "telegram");
}

TEST_F(PairingStoreTest, AnUnreadableSecretFailsAndKeepsIt) {
  ASSERT_TRUE(config.set_secret("gateway_pending_codes", base::Json(42)));
  auto consumed = PairingStore::consume_pending_code_in(config, "ABC234", 10);
  ASSERT_FALSE(consumed);
  EXPECT_TRUE(consumed.error().message().starts_with("failed to consume pending code: ")) << consumed.error().message();
  EXPECT_NE(consumed.error().message().find("untagged enum StoredPendingCodesValue"), std::string::npos);
  auto stored = PairingStore::store_pending_code_in(config, "ABC234", "telegram", 10);
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().message().starts_with("failed to save pending codes: "));
  EXPECT_EQ(config.get_secret<base::Json>("gateway_pending_codes").value(), base::Json(42));
}

TEST_F(PairingStoreTest, LegacyCodesInOrdinaryConfigurationAreRevokedAndBlockCodes) {
  ASSERT_TRUE(PairingStore::store_pending_code_in(config, "OLD234", "telegram", 99));
  write_user_config("gateway_pending_codes:\n  - {code: OLD234, gateway_type: telegram, expires_at: 99}\n");
  const std::string legacy =
      "legacy pending codes remain in ordinary configuration and have been revoked; stop older Nuvex processes, "
      "remove GATEWAY_PENDING_CODES and gateway_pending_codes from configured files, then retry and generate a new "
      "pairing code";

  auto consumed = PairingStore::consume_pending_code_in(config, "OLD234", 10);
  ASSERT_FALSE(consumed);
  EXPECT_EQ(consumed.error().message(), legacy);
  auto stored = PairingStore::store_pending_code_in(config, "NEW234", "telegram", 99);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), legacy);
  EXPECT_EQ(stored_codes(), (StoredPendingCodes{{}, true, {"OLD234"}}));

  // Once the file is clean, the revoked text stays unusable until drawn anew.
  write_user_config("{}\n");
  EXPECT_EQ(PairingStore::consume_pending_code_in(config, "OLD234", 10).value(), std::nullopt);
  ASSERT_TRUE(PairingStore::store_pending_code_in(config, "OLD234", "telegram", 99));
  EXPECT_EQ(stored_codes(), (StoredPendingCodes{{{"OLD234", "telegram", 99}}, true, {}}));
  EXPECT_EQ(PairingStore::consume_pending_code_in(config, "OLD234", 10).value(), "telegram");
}

TEST_F(PairingStoreTest, AnUnreadableLegacyValueFailsVerification) {
  write_user_config("gateway_pending_codes: 7\n");
  auto consumed = PairingStore::consume_pending_code_in(config, "ABC234", 10);
  ASSERT_FALSE(consumed);
  EXPECT_TRUE(consumed.error().message().starts_with("failed to verify legacy pending codes: "))
      << consumed.error().message();
}

}  // namespace
}  // namespace nuvex::gateway
