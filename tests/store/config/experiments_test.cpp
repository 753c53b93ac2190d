#include "store/config/experiments.hpp"

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/yaml.hpp"
#include "fakes/settings_root.hpp"
#include "store/config/config.hpp"

namespace nuvex::config {
namespace {

namespace fs = std::filesystem;

// The manager works on the process-wide store.
class ExperimentsTest : public fakes::SettingsRootTest {
 protected:
  ExperimentsTest() : SettingsRootTest({"EXPERIMENTS"}) {}
  void SetUp() override {
    user_ = fs::path(Config::global().path());
    ASSERT_EQ(user_, root() / "config" / "config.yaml");
  }

  void write_user(std::string_view text) { fakes::write_file(user_, text); }
  std::string user_text() const { return fakes::read_file(user_); }

  fs::path user_;
};

TEST_F(ExperimentsTest, StoredNamesAreNotReportedAndTheFileIsLeftAlone) {
  const std::string text = "experiments:\n  alpha: true\n  beta: false\nother: 1\n";
  write_user(text);
  EXPECT_TRUE(ExperimentManager::get_all().empty());
  EXPECT_EQ(user_text(), text);

  ::setenv("EXPERIMENTS", R"({"gamma": true})", 1);
  EXPECT_TRUE(ExperimentManager::get_all().empty());
}

TEST_F(ExperimentsTest, SetEnabledKeepsOnlyTheNewSwitch) {
  write_user("before: 1\nexperiments:\n  alpha: true\n  beta: false\nafter: 2\n");
  ASSERT_TRUE(ExperimentManager::set_enabled("gamma", true));

  Json values = base::yaml_to_json(user_text()).value();
  values.erase("extensions");
  EXPECT_EQ(values, Json::parse(R"({"before": 1, "experiments": {"gamma": true}, "after": 2})"));
  EXPECT_TRUE(ExperimentManager::get_all().empty());

  ASSERT_TRUE(ExperimentManager::set_enabled("delta", false));
  EXPECT_EQ(base::yaml_to_json(user_text()).value()["experiments"], Json::parse(R"({"delta": false})"));
}

TEST_F(ExperimentsTest, NonBooleanSectionReadsAsEmptyAndIsLeftAsWritten) {
  write_user("experiments:\n  alpha: sometimes\n");
  EXPECT_TRUE(ExperimentManager::get_all().empty());
  ASSERT_FALSE(ExperimentManager::set_enabled("alpha", true));
  EXPECT_EQ(user_text(), "experiments:\n  alpha: sometimes\n");
}

TEST_F(ExperimentsTest, FailedWriteCarriesTheConfigError) {
  // A file where the config directory should be: nothing can be saved.
  fs::create_directories(user_.parent_path().parent_path());
  std::ofstream(user_.parent_path()) << "not a directory";
  auto r = ExperimentManager::set_enabled("alpha", true);
  fs::remove(user_.parent_path());
  ASSERT_FALSE(r);
  const auto* cause = r.error().find<ConfigError>();
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(r.error().message(), cause->display());
}

}  // namespace
}  // namespace nuvex::config
