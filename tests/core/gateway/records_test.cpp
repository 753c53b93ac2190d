#include "core/gateway/records.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/settings_root.hpp"
#include "store/config/config.hpp"

namespace nuvex::gateway {
namespace {

namespace fs = std::filesystem;

template <class T>
std::string read_error(std::string_view json) {
  auto r = base::read_json_text<T>(json);
  return r ? "read" : r.error().message();
}

TEST(GatewayRecordsTest, WrittenKeyOrderAndRoundTrip) {
  const SavedGatewayEntry gateway{"telegram", 3, std::vector<std::string>{"7", "9"}};
  EXPECT_EQ(base::write_compact(gateway),
            R"({"gateway_type":"telegram","max_sessions":3,"allowed_user_ids":["7","9"]})");
  EXPECT_EQ(base::write_compact(SavedGatewayEntry{"telegram", 1, std::nullopt}),
            R"({"gateway_type":"telegram","max_sessions":1,"allowed_user_ids":null})");
  EXPECT_EQ(base::read_yaml_text<SavedGatewayEntry>(base::write_yaml(gateway)).value(), gateway);

  const StoredPairing pairing{"telegram", "42", std::nullopt, Paired{"s1", 1700000000}};
  EXPECT_EQ(base::write_compact(pairing),
            R"({"platform":"telegram","user_id":"42","display_name":null,)"
            R"("state":{"state":"paired","session_id":"s1","paired_at":1700000000}})");
  EXPECT_EQ(base::read_yaml_text<StoredPairing>(base::write_yaml(pairing)).value(), pairing);

  const StoredPendingCodes codes{{{"ABC234", "telegram", 1700000300}}, true, {"OLD999"}};
  EXPECT_EQ(base::write_compact(codes),
            R"({"codes":[{"code":"ABC234","gateway_type":"telegram","expires_at":1700000300}],)"
            R"("legacy_import_complete":true,"imported_legacy_codes":["OLD999"]})");
  EXPECT_EQ(base::read_json_text<StoredPendingCodes>(base::write_compact(codes)).value(), codes);
}

TEST(GatewayRecordsTest, PairingStateSelectsByTagAndChecksTheBody) {
  EXPECT_EQ(base::write_compact(PairingState{Unpaired{}}), R"({"state":"unpaired"})");
  EXPECT_EQ(base::write_compact(PairingState{PendingCode{"ABC234", 9}}),
            R"({"state":"pending_code","code":"ABC234","expires_at":9})");
  EXPECT_EQ(base::read_json_text<PairingState>(R"({"x": 1, "state": "unpaired"})").value(), PairingState{Unpaired{}});
  EXPECT_EQ(base::read_json_text<PairingState>(R"({"expires_at": 9, "code": "C", "state": "pending_code"})").value(),
            (PairingState{PendingCode{"C", 9}}));

  const struct {
    const char* json;
    const char* error;
  } refused[] = {
      {R"({"session_id": "s"})", "missing field `state`"},
      {R"({"state": "gone"})", "unknown variant `gone`, expected one of `unpaired`, `pending_code`, `paired`"},
      {R"({"state": "paired", "session_id": "s"})", "missing field `paired_at`"},
      {R"({"state": "pending_code", "expires_at": 1})", "missing field `code`"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum PairingState"},
      {"7", "invalid type: integer `7`, expected internally tagged enum PairingState"},
      {R"("paired")", "invalid type: string \"paired\", expected internally tagged enum PairingState"},
      {"null", "invalid type: null, expected internally tagged enum PairingState"},
  };
  for (const auto& c : refused) EXPECT_EQ(read_error<PairingState>(c.json), c.error) << c.json;
}

TEST(GatewayRecordsTest, ReadDefaultsAndRefusals) {
  EXPECT_EQ(base::read_json_text<SavedGatewayEntry>(R"({"max_sessions": 2, "gateway_type": "t", "x": 1})").value(),
            (SavedGatewayEntry{"t", 2, std::nullopt}));
  EXPECT_EQ(
      base::read_json_text<StoredPairing>(R"({"platform": "p", "user_id": "u", "state": {"state": "unpaired"}})")
          ->display_name,
      std::nullopt);
  EXPECT_EQ(base::read_json_text<StoredPendingCodes>(R"({"codes": []})").value(), StoredPendingCodes{});

  EXPECT_EQ(read_error<SavedGatewayEntry>(R"({"gateway_type": "t"})"), "missing field `max_sessions`");
  EXPECT_EQ(read_error<SavedGatewayEntry>(R"({"gateway_type": "t", "max_sessions": -1})"),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_error<StoredPairing>(R"({"platform": "p", "user_id": "u"})"), "missing field `state`");
  EXPECT_EQ(read_error<StoredPairing>(R"({"platform": "p", "user_id": "u", "state": {}})"), "missing field `state`");
  EXPECT_EQ(read_error<StoredPendingCode>(R"({"code": "A", "gateway_type": "t"})"), "missing field `expires_at`");
  EXPECT_EQ(read_error<StoredPendingCodes>(R"({"legacy_import_complete": true})"), "missing field `codes`");
  EXPECT_TRUE(read_error<StoredPendingCodes>(R"({"codes": [], "codes": []})").starts_with("duplicate field `codes`"));
  EXPECT_TRUE(read_error<StoredPairing>(R"({"platform": "p", "platform": "q", "user_id": "u", "state": {}})")
                  .starts_with("duplicate field `platform`"));
}

TEST(GatewayRecordsTest, AllowedIdsTakeNumbersAsIdsAndRefuseEveryOtherValue) {
  const auto ids_of = [](std::string_view yaml) {
    return base::read_yaml_text<SavedGatewayEntry>("{gateway_type: telegram, max_sessions: 0, " + std::string(yaml) +
                                                   "}");
  };
  const struct {
    const char* yaml;
    std::optional<std::vector<std::string>> ids;
  } read[] = {
      {"allowed_user_ids: [4242]", std::vector<std::string>{"4242"}},
      {"allowed_user_ids: ['7', 9, 0, 18446744073709551615]",
       std::vector<std::string>{"7", "9", "0", "18446744073709551615"}},
      {"allowed_user_ids: null", std::nullopt},
      {"x: 1", std::nullopt},
  };
  for (const auto& c : read) {
    auto entry = ids_of(c.yaml);
    ASSERT_TRUE(entry) << c.yaml << ": " << entry.error().message();
    EXPECT_EQ(entry->allowed_user_ids, c.ids) << c.yaml;
  }

  const std::string id = "expected a user id (a text or a non-negative integer)";
  const struct {
    const char* yaml;
    std::string error;
  } refused[] = {
      {"allowed_user_ids: [4242, -5]", "invalid value: integer `-5`, " + id},
      {"allowed_user_ids: [1.5]", "invalid type: floating point `1.5`, " + id},
      {"allowed_user_ids: [true]", "invalid type: boolean `true`, " + id},
      {"allowed_user_ids: ['1', null]", "invalid type: null, " + id},
      {"allowed_user_ids: [[1]]", "invalid type: sequence, " + id},
      {"allowed_user_ids: [{id: 1}]", "invalid type: map, " + id},
      {"allowed_user_ids: 4242", "invalid type: integer `4242`, expected a list of user ids"},
      {"allowed_user_ids: []",
       "an empty list of user ids would let every user in: list the ids, or write null for no allow-list"},
  };
  for (const auto& c : refused) {
    auto entry = ids_of(c.yaml);
    ASSERT_FALSE(entry) << c.yaml;
    EXPECT_TRUE(entry.error().message().starts_with(c.error)) << c.yaml << ": " << entry.error().message();
  }
}

TEST(GatewayRecordsTest, PendingCodesValueTakesBothStoredForms) {
  const StoredPendingCode code{"ABC234", "telegram", 5};

  auto record = base::read_json_text<StoredPendingCodesValue>(
      R"({"codes": [{"code": "ABC234", "gateway_type": "telegram", "expires_at": 5}],)"
      R"( "legacy_import_complete": true})");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->value, (std::variant<StoredPendingCodes, std::vector<StoredPendingCode>>{
                               StoredPendingCodes{{code}, true, {}}}));

  auto list = base::read_json_text<StoredPendingCodesValue>(
      R"([{"code": "ABC234", "gateway_type": "telegram", "expires_at": 5}])");
  ASSERT_TRUE(list);
  EXPECT_EQ(base::write_compact(*list), R"([{"code":"ABC234","gateway_type":"telegram","expires_at":5}])");

  for (const char* bad : {"42", R"({"legacy_import_complete": true})", R"([{"code": 1}])", "null"}) {
    EXPECT_EQ(read_error<StoredPendingCodesValue>(bad),
              "data did not match any variant of untagged enum StoredPendingCodesValue")
        << bad;
  }
}

TEST(GatewayRecordsTest, RevokingImportedCodesDropsOnlyThoseListed) {
  StoredPendingCodes codes{{{"AAA222", "t", 1}, {"BBB333", "t", 1}, {"AAA222", "u", 2}}, true, {"AAA222"}};
  EXPECT_TRUE(codes.revoke_imported_codes());
  EXPECT_EQ(codes.codes, (std::vector<StoredPendingCode>{{"BBB333", "t", 1}}));
  EXPECT_FALSE(codes.revoke_imported_codes());
}

class GatewayRecordsStoreTest : public fakes::SettingsRootTest {
 protected:
  void SetUp() override {
    user_ = root_ / "config" / "config.yaml";
    config_ = std::make_unique<config::Config>(std::vector<fs::path>{user_},
                                               config::FileStorage{root_ / "config" / "secrets.yaml"});
  }

  const fs::path root_ = root();
  fs::path user_;
  std::unique_ptr<config::Config> config_;
};

TEST_F(GatewayRecordsStoreTest, SettingsReadAsRecordLists) {
  fs::create_directories(user_.parent_path());
  std::ofstream(user_) << R"(gateway_configs:
  - {gateway_type: telegram, max_sessions: 2}
gateway_pairings:
  - {platform: telegram, user_id: '7', display_name: Ann, state: {state: unpaired}}
gateway_pending_codes:
  - {code: ABC234, gateway_type: telegram, expires_at: 9}
)";
  EXPECT_EQ(config_->get_param<std::vector<SavedGatewayEntry>>("gateway_configs").value(),
            (std::vector<SavedGatewayEntry>{{"telegram", 2, std::nullopt}}));
  EXPECT_EQ(config_->get_param<std::vector<StoredPairing>>("gateway_pairings")->at(0).display_name, "Ann");
  EXPECT_EQ(config_->get_param_source_values<std::vector<StoredPendingCode>>("gateway_pending_codes").value(),
            (std::vector<std::vector<StoredPendingCode>>{{{"ABC234", "telegram", 9}}}));
}

}  // namespace
}  // namespace nuvex::gateway
