#pragma once

// Keeps a test away from the user's own files: the settings and secrets
// (NUVEX_PATH_ROOT), the system-wide settings file and the home folder (where
// token files, install folders and other tools' credentials are looked for)
// all point into one temp folder, the keyring is switched off and an empty
// fake keyring stands in for the Secret Service. The process-wide settings
// store keeps the paths it was first built with, so a process has one root,
// emptied as each SettingsRoot starts and ends. The environment starts from
// scratch meanwhile: every variable that scratch_env.hpp does not keep (a
// user's provider, mode and other settings among them) but the colour
// variables is unset, as are those named in `cleared`; every variable
// touched is put back afterwards. A child process inherits the root through
// the environment. The cloud metadata
// services are switched off, so no credential chain waits on a link-local
// address; a test of them turns its switch back on and names a fake.

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/fake_keyring.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/scratch_env.hpp"
#include "fakes/temp_dir.hpp"
#include "store/config/config.hpp"

namespace nuvex::fakes {

class SettingsRoot {
 public:
  explicit SettingsRoot(std::initializer_list<const char*> cleared = {}) {
    for (auto& name : names_not_kept()) {
      // Test programs settle this process's colour decision as they start
      // (plain captures); it is theirs, not the shell's.
      if (name == "NO_COLOR" || name.starts_with("CLICOLOR")) continue;
      set(names_.emplace_back(std::move(name)).c_str(), nullptr);
    }
    dir().clear();
    std::filesystem::create_directories(home());
    set("NUVEX_PATH_ROOT", path().c_str());
    set("NUVEX_DISABLE_KEYRING", "1");
    // Nothing a test starts downloads the model catalog from outside.
    set("NUVEX_MODEL_CATALOG_URL", "");
    set("NUVEX_AWS_INSTANCE_METADATA", "false");
    set("NUVEX_GCE_METADATA", "false");
    set("NUVEX_GLOBAL_CONFIG_PATH", global_config_file().c_str());
    set("NUVEX_ADDITIONAL_CONFIG_FILES", nullptr);
    set("HOME", home().c_str());
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) set(name, nullptr);
    for (const char* name : cleared) set(name, nullptr);

    auto& store = config::Config::global();
    // Built earlier by a test without a root, the store reads the user's own files.
    if (!store.path().starts_with(path().native()))
      throw std::logic_error("the process-wide settings store was built outside the test root: " + store.path());
    store.invalidate_secrets_cache();
  }
  ~SettingsRoot() {
    while (!env_.empty()) env_.pop_back();
    dir().clear();
  }
  SettingsRoot(const SettingsRoot&) = delete;
  SettingsRoot& operator=(const SettingsRoot&) = delete;

  static const std::filesystem::path& path() { return dir().path(); }
  static std::filesystem::path home() { return path() / "home"; }
  static std::filesystem::path global_config_file() { return path() / "etc" / "config.yaml"; }

  // The backend the process uses while this object lives.
  FakeKeyring& keyring() const { return *keyring_; }

 private:
  static TempDir& dir() {
    static TempDir root("nuvex-settings");
    return root;
  }
  void set(const char* name, const char* value) { env_.push_back(std::make_unique<testing::ScopedEnv>(name, value)); }

  ScopedKeyring keyring_;
  // The names of the variables unset, which their ScopedEnv points into.
  std::deque<std::string> names_;
  // Put back last set first.
  std::vector<std::unique_ptr<testing::ScopedEnv>> env_;
};

// A fixture whose tests run on a SettingsRoot from construction to
// destruction, so the members of a derived fixture already see it.
class SettingsRootTest : public ::testing::Test {
 protected:
  explicit SettingsRootTest(std::initializer_list<const char*> cleared = {}) : settings_root_(cleared) {}

  static const std::filesystem::path& root() { return SettingsRoot::path(); }
  FakeKeyring& keyring() const { return settings_root_.keyring(); }

  SettingsRoot settings_root_;
};

}  // namespace nuvex::fakes
