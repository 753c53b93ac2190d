#include "store/config/external_records.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/settings_root.hpp"
#include "store/config/config.hpp"

namespace nuvex::config {
namespace {

namespace fs = std::filesystem;

template <class T>
std::string read_error(std::string_view json) {
  auto r = base::read_json_text<T>(json);
  return r ? "read" : r.error().message();
}

TEST(ExternalRecordsTest, WrittenKeyOrderAndRoundTrip) {
  const SavedGatewayEntry gateway{"telegram", 3, std::vector<std::string>{"7", "9"}};
  EXPECT_EQ(base::write_compact(gateway),
            R"({"gateway_type":"telegram","max_sessions":3,"allowed_user_ids":["7","9"]})");
  EXPECT_EQ(base::write_compact(SavedGatewayEntry{"telegram", 1, std::nullopt}),
            R"({"gateway_type":"telegram","max_sessions":1,"allowed_user_ids":null})");
  EXPECT_EQ(base::read_yaml_text<SavedGatewayEntry>(base::write_yaml(gateway)).value(), gateway);

  const StoredPairing pairing{"telegram", "42", std::nullopt,
                              Json::parse(R"({"state": "paired", "session_id": "s1", "paired_at": 1700000000})")};
  EXPECT_EQ(base::write_compact(pairing),
            R"({"platform":"telegram","user_id":"42","display_name":null,)"
            R"("state":{"state":"paired","session_id":"s1","paired_at":1700000000}})");
  EXPECT_EQ(base::read_yaml_text<StoredPairing>(base::write_yaml(pairing)).value(), pairing);

  const StoredPendingCodes codes{{{"ABC234", "telegram", 1700000300}}, true, {"OLD999"}};
  EXPECT_EQ(base::write_compact(codes),
            R"({"codes":[{"code":"ABC234","gateway_type":"telegram","expires_at":1700000300}],)"
            R"("legacy_import_complete":true,"imported_legacy_codes":["OLD999"]})");
  EXPECT_EQ(base::read_json_text<StoredPendingCodes>(base::write_compact(codes)).value(), codes);

  EXPECT_EQ(base::write_compact(PluginConfigEntry{true}), R"({"enabled":true})");
}

TEST(ExternalRecordsTest, ReadDefaultsAndRefusals) {
  EXPECT_EQ(base::read_json_text<SavedGatewayEntry>(R"({"max_sessions": 2, "gateway_type": "t", "x": 1})").value(),
            (SavedGatewayEntry{"t", 2, std::nullopt}));
  EXPECT_EQ(base::read_json_text<StoredPairing>(R"({"platform": "p", "user_id": "u", "state": {}})")->display_name,
            std::nullopt);
  EXPECT_EQ(base::read_json_text<StoredPendingCodes>(R"({"codes": []})").value(), StoredPendingCodes{});

  EXPECT_EQ(read_error<PluginConfigEntry>("{}"), "missing field `enabled`");
  EXPECT_EQ(read_error<PluginConfigEntry>(R"({"enabled": "true"})"),
            "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(read_error<SavedGatewayEntry>(R"({"gateway_type": "t"})"), "missing field `max_sessions`");
  EXPECT_EQ(read_error<SavedGatewayEntry>(R"({"gateway_type": "t", "max_sessions": -1})"),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_error<StoredPairing>(R"({"platform": "p", "user_id": "u"})"), "missing field `state`");
  EXPECT_EQ(read_error<StoredPendingCode>(R"({"code": "A", "gateway_type": "t"})"), "missing field `expires_at`");
  EXPECT_EQ(read_error<StoredPendingCodes>(R"({"legacy_import_complete": true})"), "missing field `codes`");
  EXPECT_TRUE(read_error<StoredPendingCodes>(R"({"codes": [], "codes": []})").starts_with("duplicate field `codes`"));
}

TEST(ExternalRecordsTest, PendingCodesValueTakesBothStoredForms) {
  const StoredPendingCode code{"ABC234", "telegram", 5};

  auto record = base::read_json_text<StoredPendingCodesValue>(
      R"({"codes": [{"code": "ABC234", "gateway_type": "telegram", "expires_at": 5}],)"
      R"( "legacy_import_complete": true})");
  ASSERT_TRUE(record);
  StoredPendingCodes from_record = std::move(*record);
  EXPECT_EQ(from_record, (StoredPendingCodes{{code}, true, {}}));

  auto list = base::read_json_text<StoredPendingCodesValue>(
      R"([{"code": "ABC234", "gateway_type": "telegram", "expires_at": 5}])");
  ASSERT_TRUE(list);
  EXPECT_EQ(base::write_compact(*list), R"([{"code":"ABC234","gateway_type":"telegram","expires_at":5}])");
  StoredPendingCodes from_list = std::move(*list);
  EXPECT_EQ(from_list, (StoredPendingCodes{{code}, false, {}}));

  for (const char* bad : {"42", R"({"legacy_import_complete": true})", R"([{"code": 1}])", "null"}) {
    EXPECT_EQ(read_error<StoredPendingCodesValue>(bad),
              "data did not match any variant of untagged enum StoredPendingCodesValue")
        << bad;
  }
}

class ExternalRecordsStoreTest : public fakes::SettingsRootTest {
 protected:
  void SetUp() override {
    user_ = root_ / "config" / "config.yaml";
    config_ = std::make_unique<Config>(std::vector<fs::path>{user_}, FileStorage{root_ / "config" / "secrets.yaml"});
  }

  const fs::path root_ = root();
  fs::path user_;
  std::unique_ptr<Config> config_;
};

TEST_F(ExternalRecordsStoreTest, SettingsReadAsRecordLists) {
  fs::create_directories(user_.parent_path());
  std::ofstream(user_) << R"(plugins:
  /home/u/.agents/plugins/lint: {enabled: true}
gateway_configs:
  - {gateway_type: telegram, max_sessions: 2}
gateway_pairings:
  - {platform: telegram, user_id: '7', display_name: Ann, state: {state: unpaired}}
gateway_pending_codes:
  - {code: ABC234, gateway_type: telegram, expires_at: 9}
)";
  auto plugins = config_->get_param<std::map<std::string, PluginConfigEntry>>("plugins");
  ASSERT_TRUE(plugins);
  EXPECT_EQ(plugins->at("/home/u/.agents/plugins/lint"), PluginConfigEntry{true});
  EXPECT_EQ(config_->get_param<std::vector<SavedGatewayEntry>>("gateway_configs").value(),
            (std::vector<SavedGatewayEntry>{{"telegram", 2, std::nullopt}}));
  EXPECT_EQ(config_->get_param<std::vector<StoredPairing>>("gateway_pairings")->at(0).display_name, "Ann");
  EXPECT_EQ(config_->get_param_source_values<std::vector<StoredPendingCode>>("gateway_pending_codes").value(),
            (std::vector<std::vector<StoredPendingCode>>{{{"ABC234", "telegram", 9}}}));
}

TEST_F(ExternalRecordsStoreTest, PendingCodesUpdateThroughTheSecretStore) {
  ASSERT_TRUE(config_->set_secret("gateway_pending_codes",
                                  Json::parse(R"([{"code": "OLD234", "gateway_type": "t", "expires_at": 1}])")));
  auto updated = config_->update_secret<StoredPendingCodesValue, StoredPendingCodes>(
      "gateway_pending_codes", [](StoredPendingCodes& codes) {
        codes.legacy_import_complete = true;
        return std::pair{codes.codes.size(), true};
      });
  ASSERT_TRUE(updated) << updated.error().display();
  EXPECT_EQ(*updated, 1u);
  EXPECT_EQ(config_->get_secret<StoredPendingCodes>("gateway_pending_codes").value(),
            (StoredPendingCodes{{{"OLD234", "t", 1}}, true, {}}));
}

}  // namespace
}  // namespace nuvex::config
