#include "store/config/experiments.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/yaml.hpp"
#include "store/config/config.hpp"

namespace nuvex::config {
namespace {

namespace fs = std::filesystem;

// The manager works on the process-wide store, which binds to the directory
// layout of its first use; every test of this file therefore shares one root
// per process and starts from an empty config directory.
struct ProcessRoot {
  fs::path path;
  ProcessRoot() {
    char tmpl[] = "/tmp/experiments-XXXXXX";
    if (::mkdtemp(tmpl)) path = tmpl;
  }
  ~ProcessRoot() { fs::remove_all(path); }
};

class ExperimentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static ProcessRoot root;
    ASSERT_FALSE(root.path.empty());
    ::setenv("NUVEX_PATH_ROOT", root.path.c_str(), 1);
    ::setenv("NUVEX_DISABLE_KEYRING", "1", 1);
    ::unsetenv("NUVEX_ADDITIONAL_CONFIG_FILES");
    ::unsetenv("EXPERIMENTS");
    fs::remove_all(root.path / "config");
    user_ = fs::path(Config::global().path());
    ASSERT_EQ(user_, root.path / "config" / "config.yaml");
  }
  void TearDown() override { ::unsetenv("EXPERIMENTS"); }

  void write_user(std::string_view text) {
    fs::create_directories(user_.parent_path());
    std::ofstream(user_, std::ios::binary) << text;
  }
  std::string user_text() const {
    std::ifstream in(user_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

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

TEST_F(ExperimentsTest, NonBooleanSectionReadsAsEmptyAndIsOverwritten) {
  write_user("experiments:\n  alpha: sometimes\n");
  EXPECT_TRUE(ExperimentManager::get_all().empty());
  ASSERT_TRUE(ExperimentManager::set_enabled("alpha", true));
  EXPECT_EQ(base::yaml_to_json(user_text()).value()["experiments"], Json::parse(R"({"alpha": true})"));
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
