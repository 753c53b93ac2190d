#include "core/gateway/manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "core/gateway/pairing_store.hpp"
#include "core/gateway/records.hpp"
#include "fakes/recording_gateway.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "store/config/config.hpp"

namespace nuvex::gateway {
namespace {

using base::Json;

class GatewayManagerTest : public fakes::SettingsRootTest {
 protected:
  std::shared_ptr<GatewayManager> manager = GatewayManager::create(nullptr);

  static GatewayConfig config_of(std::string type, Json platform = Json::object()) {
    return {std::move(type), std::move(platform), 0};
  }
  static std::shared_ptr<fakes::RecordingGateway> recording(std::string type = "telegram") {
    auto gateway = std::make_shared<fakes::RecordingGateway>();
    gateway->set_type(std::move(type));
    return gateway;
  }
  static std::vector<SavedGatewayEntry> saved_entries() {
    return config::Config::global().get_param<std::vector<SavedGatewayEntry>>("gateway_configs").value();
  }
};

TEST_F(GatewayManagerTest, OneGatewayOfATypeRunsUntilStopped) {
  ASSERT_TRUE(manager->start_ephemeral_gateway(config_of("telegram"), recording()));
  auto second = manager->start_ephemeral_gateway(config_of("telegram"), recording());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "Gateway 'telegram' is already running");

  // A stop joins the loop, which returns only once its token is cancelled.
  ASSERT_TRUE(manager->stop_gateway("telegram"));
  auto again = manager->stop_gateway("telegram");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Gateway 'telegram' is not running");
  EXPECT_TRUE(manager->start_ephemeral_gateway(config_of("telegram"), recording()));
  manager->stop_all();
  EXPECT_TRUE(manager->status().empty());
}

TEST_F(GatewayManagerTest, AGatewayThatFailsValidationIsNeitherRunNorSaved) {
  auto gateway = recording();
  gateway->fail_validation("invalid Telegram bot token: Unauthorized");
  auto started = manager->start_gateway(config_of("telegram", {{"bot_token", "t"}}), gateway);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "invalid Telegram bot token: Unauthorized");
  EXPECT_TRUE(manager->status().empty());
  EXPECT_FALSE(config::Config::global().get_param<Json>("gateway_configs"));
  EXPECT_TRUE(manager->start_ephemeral_gateway(config_of("telegram"), recording()));
  manager->stop_all();
}

TEST_F(GatewayManagerTest, OnlyTelegramIsAKnownType) {
  auto slack = create_gateway(config_of("slack"));
  ASSERT_FALSE(slack);
  EXPECT_EQ(slack.error().message(), "Unknown gateway type: slack");
  auto no_token = create_gateway(config_of("telegram", {{"bot_token", 5}}));
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().message(), "missing bot_token in platform_config");
}

TEST_F(GatewayManagerTest, AllowedIdsAreSavedAsTextsInTheirOrder) {
  struct Case {
    Json allowed;
    std::optional<std::vector<std::string>> saved;
  };
  const Case cases[] = {
      {Json::array({"ann", 42, -7, true, 1.5, nullptr}), std::vector<std::string>{"ann", "42"}},
      {Json::array({"9", "1"}), std::vector<std::string>{"9", "1"}},
      {Json::array(), std::nullopt},
      {"42", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(GatewayManager::save_config(config_of("telegram", {{"bot_token", "t"}, {"allowed_user_ids", c.allowed}})));
    auto entries = saved_entries();
    ASSERT_EQ(entries.size(), 1u) << c.allowed.dump();
    EXPECT_EQ(entries[0].allowed_user_ids, c.saved) << c.allowed.dump();
    EXPECT_EQ(saved_allowed_user_ids("telegram").value(), c.saved) << c.allowed.dump();
  }
  // The platform configuration, token and all, is a secret, not a setting.
  EXPECT_EQ(config::Config::global().get_secret<Json>("gateway_platform_config_telegram").value()["bot_token"], "t");
}

TEST_F(GatewayManagerTest, AHandWrittenAllowListIsReadAsWrittenOrRefusedAndNeverWrittenOver) {
  const auto user_file = fakes::SettingsRoot::path() / "config" / "config.yaml";
  std::filesystem::create_directories(user_file.parent_path());
  const auto write_ids = [&](const std::string& ids) {
    const std::string text = "gateway_configs:\n  - gateway_type: telegram\n    max_sessions: 0\n"
                             "    allowed_user_ids: " + ids + "  # the team\n";
    fakes::write_file(user_file, text);
    return text;
  };
  const Json platform = {{"bot_token", "t"}, {"allowed_user_ids", {"4242", "7"}}};

  const struct {
    const char* ids;
    const char* error;
  } refused[] = {
      {"[4242, true]",
       "Invalid gateway_configs setting at [0].allowed_user_ids[1]: invalid type: boolean `true`, expected a user id "
       "(a text or a non-negative integer)"},
      {"4242", "Invalid gateway_configs setting at [0].allowed_user_ids: invalid type: integer `4242`, expected a "
               "list of user ids"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.ids);
    const std::string text = write_ids(c.ids);
    auto ids = saved_allowed_user_ids("telegram");
    ASSERT_FALSE(ids);
    EXPECT_EQ(ids.error().message(), c.error);
    auto saved = GatewayManager::save_config(config_of("telegram", platform));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), std::string("failed to save gateway config: ") + c.error);
    EXPECT_EQ(fakes::read_file(user_file), text);
    EXPECT_FALSE(config::Config::global().get_secret<Json>("gateway_platform_config_telegram"));
  }

  // Numbers are ids; saving the gateway as it stands leaves the file alone.
  const std::string numbers = write_ids("[4242, 7]");
  EXPECT_EQ(saved_allowed_user_ids("telegram").value(), (std::vector<std::string>{"4242", "7"}));
  ASSERT_TRUE(GatewayManager::save_config(config_of("telegram", platform)));
  EXPECT_EQ(fakes::read_file(user_file), numbers);
}

TEST_F(GatewayManagerTest, SavingATypeAgainReplacesItsEntryAndPutsItLast) {
  ASSERT_TRUE(GatewayManager::save_config({"telegram", {{"bot_token", "a"}}, 3}));
  ASSERT_TRUE(GatewayManager::save_config({"matrix", {{"token", "m"}}, 0}));
  ASSERT_TRUE(GatewayManager::save_config({"telegram", {{"bot_token", "b"}, {"allowed_user_ids", {"5"}}}, 1}));
  auto entries = saved_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].gateway_type, "matrix");
  EXPECT_EQ(entries[1], (SavedGatewayEntry{"telegram", 1, std::vector<std::string>{"5"}}));
}

TEST_F(GatewayManagerTest, LoadingSkipsEntriesWithoutASecretAndAppliesTheSavedIds) {
  ASSERT_TRUE(GatewayManager::save_config({"telegram", {{"bot_token", "t"}, {"allowed_user_ids", {"1"}}}, 2}));
  // The secret says otherwise; the saved entry wins.
  ASSERT_TRUE(config::Config::global().set_secret("gateway_platform_config_telegram",
                                                   Json{{"bot_token", "t"}, {"allowed_user_ids", {"2", "3"}}}));
  auto entries = saved_entries();
  entries.push_back({"matrix", 0, std::nullopt});
  ASSERT_TRUE(config::Config::global().set_param("gateway_configs", entries));

  base::log::Capture capture;
  auto loaded = GatewayManager::load_saved_configs();
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].gateway_type, "telegram");
  EXPECT_EQ(loaded[0].max_sessions, 2u);
  EXPECT_EQ(loaded[0].platform_config["allowed_user_ids"], Json::array({"1"}));
  std::vector<std::string> warnings;
  for (const auto& record : capture.records())
    if (record.level == base::log::Level::Warn) warnings.push_back(record.message);
  EXPECT_EQ(warnings, std::vector<std::string>{"skipping gateway with missing platform config secret"});

  // The status listing has one row per type, running or saved, in type order.
  ASSERT_TRUE(manager->start_ephemeral_gateway(config_of("telegram"), recording()));
  ASSERT_TRUE(manager->start_ephemeral_gateway(config_of("discord"), recording("discord")));
  ASSERT_TRUE(GatewayManager::save_config({"alpha", {{"token", "a"}}, 0}));
  auto rows = manager->status();
  std::vector<std::pair<std::string, bool>> shown;
  for (const auto& row : rows) shown.emplace_back(row.gateway_type, row.running);
  EXPECT_EQ(shown, (std::vector<std::pair<std::string, bool>>{{"alpha", false}, {"discord", true}, {"telegram", true}}));
  manager->stop_all();
}

TEST_F(GatewayManagerTest, PairingCodesAreSixAlphabetCharactersForFiveMinutes) {
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto code = manager->generate_pairing_code("telegram").value();
  ASSERT_EQ(code.code.size(), 6u);
  EXPECT_EQ(code.code.find_first_not_of(kPairingCodeAlphabet), std::string::npos) << code.code;
  EXPECT_GE(code.expires_at, before + 300);
  EXPECT_LE(code.expires_at, before + 301);
  // Stored where the gateway's process finds it.
  EXPECT_EQ(PairingStore::consume_pending_code_in(config::Config::global(), code.code, before).value(), "telegram");
}

TEST_F(GatewayManagerTest, UnpairingForgetsTheUserAndSaves) {
  const PlatformUser ann{"telegram", "11", "Ann"};
  auto store = PairingStore::create();
  ASSERT_TRUE(store->set(ann, PairingState{Paired{"s1", 100}}));
  auto fresh = GatewayManager::create(nullptr);
  ASSERT_EQ(fresh->paired_users("telegram").size(), 1u);
  EXPECT_EQ(fresh->paired_users("telegram")[0].session_id, "s1");
  ASSERT_TRUE(fresh->unpair_user(ann));
  ASSERT_TRUE(fresh->unpair_user(ann));  // nobody to forget is no error
  EXPECT_TRUE(GatewayManager::create(nullptr)->paired_users("telegram").empty());
}

}  // namespace
}  // namespace nuvex::gateway
