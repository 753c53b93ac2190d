#pragma once

// A fixture for tests that go through the process-wide settings store. The
// store keeps the paths it was first built with, so a process uses one root
// and each test empties it; the keyring is off, and the variables a fixture
// names are cleared before and after each test.

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <vector>

#include "store/config/config.hpp"

namespace nuvex::fakes {

class SettingsRootTest : public ::testing::Test {
 protected:
  explicit SettingsRootTest(std::initializer_list<const char*> cleared = {}) : cleared_(cleared) {}

  static std::filesystem::path root() {
    static const std::filesystem::path r =
        std::filesystem::temp_directory_path() / fmt::format("nuvex-settings-{}", ::getpid());
    return r;
  }

  void SetUp() override {
    std::filesystem::remove_all(root());
    std::filesystem::create_directories(root());
    ::setenv("NUVEX_PATH_ROOT", root().c_str(), 1);
    ::setenv("NUVEX_DISABLE_KEYRING", "1", 1);
    clear();
    config::Config::global().invalidate_secrets_cache();
  }

  void TearDown() override {
    clear();
    std::filesystem::remove_all(root());
  }

 private:
  void clear() const {
    for (const char* name : cleared_) ::unsetenv(name);
  }

  std::vector<const char*> cleared_;
};

}  // namespace nuvex::fakes
