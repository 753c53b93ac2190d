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

TEST(ExternalRecordsTest, PluginEntryWrittenAndRefused) {
  EXPECT_EQ(base::write_compact(PluginConfigEntry{true}), R"({"enabled":true})");
  EXPECT_EQ(base::read_json_text<PluginConfigEntry>("{}").error().message(), "missing field `enabled`");
  EXPECT_EQ(base::read_json_text<PluginConfigEntry>(R"({"enabled": "true"})").error().message(),
            "invalid type: string \"true\", expected a boolean");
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

TEST_F(ExternalRecordsStoreTest, PluginSwitchesReadAsARecordMap) {
  fs::create_directories(user_.parent_path());
  std::ofstream(user_) << R"(plugins:
  /home/u/.agents/plugins/lint: {enabled: true}
)";
  auto plugins = config_->get_param<std::map<std::string, PluginConfigEntry>>("plugins");
  ASSERT_TRUE(plugins);
  EXPECT_EQ(plugins->at("/home/u/.agents/plugins/lint"), PluginConfigEntry{true});
}

}  // namespace
}  // namespace nuvex::config
