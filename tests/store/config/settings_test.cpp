#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include "base/log.hpp"
#include "base/yaml.hpp"
#include "fakes/settings_root.hpp"
#include "store/config/config.hpp"
#include "store/config/experiments.hpp"
#include "store/config/extensions.hpp"
#include "store/config/providers_section.hpp"

namespace nuvex::config {
namespace {

namespace fs = std::filesystem;
using fakes::list_dir;
using fakes::read_file;
using fakes::write_file;

Json yaml(std::string_view text) { return base::yaml_to_json(text).value(); }

std::vector<std::string> warnings(const base::log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records())
    if (r.level == base::log::Level::Warn) out.push_back(r.message);
  return out;
}

// The outcome of an edit that also says whether it found its key.
ConfigResult<void> outcome(ConfigResult<bool> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

class SettingsTest : public fakes::SettingsRootTest {
 protected:
  void SetUp() override {
    root_ = root();
    system_ = fakes::SettingsRoot::global_config_file();
    user_ = root_ / "config" / "config.yaml";
  }

  std::unique_ptr<Config> config(std::vector<fs::path> extra = {}) const {
    std::vector<fs::path> paths{system_};
    paths.insert(paths.end(), extra.begin(), extra.end());
    paths.push_back(user_);
    return std::make_unique<Config>(std::move(paths), FileStorage{root_ / "config" / "secrets.yaml"});
  }
  Json user_file() const { return yaml(read_file(user_)); }

  fs::path root_, system_, user_;
};

TEST(MergeConfigValuesTest, LayersOneFileOverAnother) {
  struct Case {
    std::string label;
    std::string base, overlay, want;
  };
  const Case cases[] = {
      {"plain keys: later wins, existing keys keep their place, new ones are appended",
       "a: 1\nb: 2\n", "c: 3\na: 9\n", "a: 9\nb: 2\nc: 3\n"},
      {"lists are replaced, never concatenated", "l: [1, 2]\n", "l: [3]\n", "l: [3]\n"},
      {"nested mappings outside the sections are replaced whole", "m: {x: 1, y: 2}\n", "m: {y: 3}\n",
       "m: {y: 3}\n"},
      {"null replaces", "a: 1\n", "a: null\n", "a: null\n"},
      {"extension entries merge field by field",
       "extensions:\n  developer: {enabled: true, timeout: 300}\n",
       "extensions:\n  developer: {enabled: false}\n",
       "extensions:\n  developer: {enabled: false, timeout: 300}\n"},
      {"provider entries gain fields and new entries are appended",
       "providers:\n  openai: {enabled: true}\n",
       "providers:\n  openai: {model: gpt}\n  ollama: {enabled: false}\n",
       "providers:\n  openai: {enabled: true, model: gpt}\n  ollama: {enabled: false}\n"},
      {"a value below an entry's field is replaced whole",
       "extensions:\n  e: {envs: {A: 1, B: 2}}\n", "extensions:\n  e: {envs: {C: 3}}\n",
       "extensions:\n  e: {envs: {C: 3}}\n"},
      {"an entry that is not a mapping on one side is replaced", "extensions:\n  e: {a: 1}\n",
       "extensions:\n  e: off\n", "extensions:\n  e: off\n"},
      {"a section that is not a mapping is replaced whole", "providers: {openai: {a: 1}}\n", "providers: [x]\n",
       "providers: [x]\n"},
      {"a new section is appended", "a: 1\n", "extensions: {e: {enabled: true}}\n",
       "a: 1\nextensions: {e: {enabled: true}}\n"},
  };
  for (const auto& c : cases) {
    Json base = yaml(c.base);
    merge_config_values(base, yaml(c.overlay));
    const Json want = yaml(c.want);
    EXPECT_EQ(base, want) << c.label;
    EXPECT_EQ(keys_of(base), keys_of(want)) << c.label;
  }
}

TEST_F(SettingsTest, LaterFilesWinKeyByKeyAndSectionsMergeByField) {
  const fs::path extra = root_ / "extra.yaml";
  write_file(system_,
             "a: system\nb: system\nc: system\nlist: [1, 2]\n"
             "extensions:\n  myext: {enabled: true, timeout: 300}\n");
  write_file(extra, "b: extra\nc: extra\n");
  write_file(user_, "c: user\nlist: [3]\nextensions:\n  myext: {enabled: false}\n");

  const Mapping merged = config({extra})->load().value();

  EXPECT_EQ(merged["a"], "system");
  EXPECT_EQ(merged["b"], "extra");
  EXPECT_EQ(merged["c"], "user");
  EXPECT_EQ(merged["list"], Json::parse("[3]"));
  EXPECT_EQ(merged["extensions"]["myext"], Json::parse(R"({"enabled": false, "timeout": 300})"));
  // The platform extensions are added in memory on every read, never saved.
  EXPECT_TRUE(merged["extensions"].contains("developer"));
  EXPECT_FALSE(read_file(user_).contains("developer"));
}

TEST_F(SettingsTest, EveryChangeToAFileShowsAtTheNextRead) {
  auto store = config({});
  write_file(user_, "key: aaa\n");
  EXPECT_EQ(store->get_param<std::string>("key").value(), "aaa");
  // Same size, same instant as far as the file times can tell, written in
  // place by another writer: still seen.
  write_file(user_, "key: bbb\n");
  EXPECT_EQ(store->get_param<std::string>("key").value(), "bbb");
  fs::remove(user_);
  EXPECT_FALSE(store->get_param<std::string>("key"));
  write_file(system_, "key: system\n");
  EXPECT_EQ(store->get_param<std::string>("key").value(), "system");
  // Unchanged files give the same mapping again.
  auto first = store->load_shared().value();
  ::usleep(150'000);
  auto settled = store->load_shared().value();
  EXPECT_EQ(store->load_shared().value(), settled);
  EXPECT_EQ(*first, *settled);
}

TEST_F(SettingsTest, DefaultStoreReadsAdditionalFilesInOrderSkippingEmptyEntries) {
  const fs::path first = root_ / "first.yaml";
  const fs::path second = root_ / "second.yaml";
  write_file(first, "a: first\nb: first\n");
  write_file(second, "b: second\n");
  ::setenv("NUVEX_ADDITIONAL_CONFIG_FILES", (first.string() + "::" + second.string()).c_str(), 1);

  const auto store = Config::make_default();

  EXPECT_EQ(store->config_paths(),
            (std::vector<fs::path>{system_, first, "", second, root_ / "config" / "config.yaml"}));
  base::log::Capture capture;
  const Mapping merged = store->load().value();
  EXPECT_EQ(merged["a"], "first");
  EXPECT_EQ(merged["b"], "second");
  EXPECT_EQ(store->path(), (root_ / "config" / "config.yaml").string());
  // The variable is read once, at construction.
  ::unsetenv("NUVEX_ADDITIONAL_CONFIG_FILES");
  EXPECT_EQ(store->load().value()["b"], "second");
}

TEST_F(SettingsTest, GlobalStoreIsBuiltOnceFromTheEnvironmentOfFirstUse) {
  Config& first = Config::global();
  ::setenv("NUVEX_PATH_ROOT", "/elsewhere", 1);
  EXPECT_EQ(&Config::global(), &first);
  EXPECT_EQ(first.config_paths().back(), root_ / "config" / "config.yaml");
  EXPECT_EQ(first.secret_storage(), SecretStorage(FileStorage{root_ / "config" / "secrets.yaml"}));
}

TEST_F(SettingsTest, SecretStorageChoice) {
  struct Case {
    std::string label;
    const char* env;        // NUVEX_DISABLE_KEYRING in the environment, or null
    const char* user_file;  // the user file's text, or null
    bool file_storage;
  };
  const Case cases[] = {
      {"environment variable set to 0 still disables the keyring", "0", nullptr, true},
      {"environment variable set to the empty text", "", nullptr, true},
      {"nothing set", nullptr, nullptr, false},
      {"setting true", nullptr, "NUVEX_DISABLE_KEYRING: true\n", true},
      {"setting text true", nullptr, "NUVEX_DISABLE_KEYRING: 'true'\n", true},
      {"setting text 1", nullptr, "NUVEX_DISABLE_KEYRING: '1'\n", true},
      {"setting number 1", nullptr, "NUVEX_DISABLE_KEYRING: 1\n", false},
      {"setting text yes", nullptr, "NUVEX_DISABLE_KEYRING: 'yes'\n", false},
      {"setting false", nullptr, "NUVEX_DISABLE_KEYRING: false\n", false},
  };
  for (const auto& c : cases) {
    if (c.env) {
      ::setenv("NUVEX_DISABLE_KEYRING", c.env, 1);
    } else {
      ::unsetenv("NUVEX_DISABLE_KEYRING");
    }
    fs::remove(user_);
    if (c.user_file) write_file(user_, c.user_file);

    const auto store = Config::make_default();

    if (c.file_storage) {
      EXPECT_EQ(store->secret_storage(), SecretStorage(FileStorage{root_ / "config" / "secrets.yaml"})) << c.label;
    } else {
      EXPECT_EQ(store->secret_storage(), SecretStorage(KeyringStorage{"nuvex"})) << c.label;
    }
  }
}

TEST_F(SettingsTest, UnusableFilesAreSkippedOnReadWithAWarning) {
  struct Case {
    std::string label;
    std::string text;
    std::string warning;  // empty: no warning, the file counts as an empty mapping
  };
  const std::string prefix = "Failed to load config \"" + user_.string() + "\": ";
  const Case cases[] = {
      {"empty file", "", ""},
      {"comments only", "# nothing here\n\n", ""},
      {"empty document", "---\n", ""},
      {"a list", "- a\n- b\n",
       prefix + "Failed to deserialize value: invalid type: sequence, expected a YAML mapping. Skipping."},
      {"explicit null", "null\n",
       prefix + "Failed to deserialize value: invalid type: null, expected a YAML mapping. Skipping."},
      {"a scalar", "hello\n",
       prefix + "Failed to deserialize value: invalid type: string \"hello\", expected a YAML mapping. Skipping."},
      {"not UTF-8", "a: \xff\n", prefix + "Failed to read config file: stream did not contain valid UTF-8. Skipping."},
  };
  write_file(system_, "kept: yes\n");
  for (const auto& c : cases) {
    write_file(user_, c.text);
    base::log::Capture capture;
    const Mapping merged = config()->load().value();
    EXPECT_EQ(merged["kept"], "yes") << c.label;
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings(capture).empty()) << c.label;
    } else {
      EXPECT_EQ(warnings(capture), std::vector<std::string>{c.warning}) << c.label;
    }
  }
  write_file(user_, "a: [unclosed\n");
  base::log::Capture capture;
  EXPECT_TRUE(config()->load().has_value());
  ASSERT_EQ(warnings(capture).size(), 1u);
  EXPECT_TRUE(warnings(capture)[0].starts_with(prefix + "Failed to deserialize value: ")) << warnings(capture)[0];
}

// One typo must not cost every setting: whatever asks for the change, it is
// refused with the file and where it broke, and nothing is replaced, moved
// or copied, the second time as the first.
TEST_F(SettingsTest, AUserFileThatDoesNotParseRefusesEveryChangeAndStaysByteForByte) {
  struct Text {
    std::string text, where;
  };
  const Text texts[] = {
      {"NUVEX_PROVIDER: openai\n# mine\nextensions:\n  dev:\n    enabled: true\n   type: builtin\n", "line 6"},
      {"- a\n- b\n", "invalid type: sequence, expected a YAML mapping"},
  };
  const auto store = config();
  const ExtensionEntry entry{true, ExtensionConfig::Builtin{.name = "developer"}};
  const std::pair<std::string, std::function<ConfigResult<void>()>> changes[] = {
      {"set_param", [&] { return store->set_param("NUVEX_MAX_TURNS", 41); }},
      {"set_param_values",
       [&] {
         return store->set_param_values({{"plugins", Json::object()}});
       }},
      {"delete_param", [&] { return store->delete_param("NUVEX_PROVIDER"); }},
      {"update_settings", [&] { return store->update_settings([](Mapping&) -> ConfigResult<bool> { return true; }); }},
      {"set_provider_entry", [&] { return providers::set_provider_entry(*store, "openai", {}); }},
      {"set_active_provider", [&] { return providers::set_active_provider(*store, "openai", "gpt"); }},
      {"clear_active_provider", [&] { return providers::clear_active_provider(*store); }},
      {"set_extension", [&] { return extensions::set_extension_with_config(*store, entry); }},
      {"remove_extension", [&] { return extensions::remove_extension_with_config(*store, "dev"); }},
      {"set_extension_enabled",
       [&] { return outcome(extensions::set_extension_enabled_with_config(*store, "dev", false)); }},
      {"save_extension", [&] { return extensions::save_extension(*store, entry); }},
  };
  for (const auto& [text, where] : texts) {
    for (const auto& [label, change] : changes) {
      SCOPED_TRACE(label + " over " + text);
      write_file(user_, text);
      for (int twice = 0; twice < 2; ++twice) {
        const auto r = change();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ConfigError::Kind::DeserializeError);
        EXPECT_NE(r.error().display().find("config file \"" + user_.string() + "\" does not parse"), std::string::npos)
            << r.error().display();
        EXPECT_NE(r.error().display().find(where), std::string::npos) << r.error().display();
        EXPECT_EQ(read_file(user_), text);
        EXPECT_EQ(list_dir(user_.parent_path()), (std::vector<std::string>{"config.yaml", "config.yaml.lock"}));
      }
    }
  }
  // A file that reads takes the same change.
  write_file(user_, "kept: 1\n");
  ASSERT_TRUE(store->set_param_values({{"plugins", Json::object()}}).has_value());
  EXPECT_EQ(user_file()["kept"], 1);
  EXPECT_TRUE(user_file().contains("plugins"));
}

// A section written by hand as something other than what nuvex keeps there
// still holds the user's entries: each edit of it is refused with the file
// and the key, and the file keeps its bytes; a change of another setting
// keeps the section as written.
TEST_F(SettingsTest, SectionsThatDoNotReadRefuseTheirEditsAndStayByteForByte) {
  const auto& store = Config::global();
  ASSERT_EQ(fs::path(store.path()), user_);
  const ExtensionEntry entry{true, ExtensionConfig::Builtin{.name = "developer"}};
  const auto lifted = [](base::Result<void> r) -> ConfigResult<void> {
    if (r) return {};
    const auto* store_error = r.error().find<ConfigError>();
    return std::unexpected(store_error ? *store_error : ConfigError::deserialize(r.error().message()));
  };
  struct Case {
    std::string key, text;
    std::vector<std::pair<std::string, std::function<ConfigResult<void>()>>> edits;
  };
  const Case cases[] = {
      {"extensions",
       "extensions:\n  - name: github\n    type: stdio\n    cmd: gh-mcp-server\nNUVEX_MAX_TURNS: 3\n",
       {{"set_extension", [&] { return extensions::set_extension(entry); }},
        {"remove_extension", [&] { return extensions::remove_extension("github"); }},
        {"set_extension_enabled", [&] { return outcome(extensions::set_extension_enabled("github", false)); }},
        {"save_extension", [&] { return extensions::save_extension(store, entry); }},
        {"delete_extension", [&] { return extensions::delete_extension(store, "github"); }},
        {"save_extension_enabled", [&] { return outcome(extensions::save_extension_enabled(store, "github", true)); }}}},
      {"providers",
       "providers:\n  - openai\nNUVEX_MAX_TURNS: 3\n",
       {{"set_provider_entry", [&] { return providers::set_provider_entry(store, "openai", {}); }},
        {"set_active_provider", [&] { return providers::set_active_provider(store, "openai", "gpt"); }}}},
      {"experiments",
       "experiments:\n  alpha: sometimes\nNUVEX_MAX_TURNS: 3\n",
       {{"set_enabled", [&] { return lifted(ExperimentManager::set_enabled("alpha", true)); }}}},
      {"experiments",
       "experiments: [alpha]\nNUVEX_MAX_TURNS: 3\n",
       {{"set_enabled", [&] { return lifted(ExperimentManager::set_enabled("alpha", true)); }}}},
  };
  for (const auto& c : cases) {
    for (const auto& [label, edit] : c.edits) {
      SCOPED_TRACE(label + " over " + c.text);
      write_file(user_, c.text);
      for (int twice = 0; twice < 2; ++twice) {
        const auto r = edit();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ConfigError::Kind::DeserializeError);
        EXPECT_NE(r.error().display().find("the " + c.key + " setting of config file \"" + user_.string() +
                                           "\" does not read ("),
                  std::string::npos)
            << r.error().display();
        EXPECT_EQ(read_file(user_), c.text);
      }
    }
    // Another setting changes, and the section stays what the user wrote.
    write_file(user_, c.text);
    ASSERT_TRUE(store.set_param("NUVEX_MAX_TURNS", 41).has_value());
    EXPECT_EQ(user_file()["NUVEX_MAX_TURNS"], 41);
    EXPECT_EQ(user_file()[c.key], yaml(c.text)[c.key]) << c.text;
  }
  // A key with no value holds nothing to lose, and takes the edit.
  write_file(user_, "extensions:\nproviders:\n");
  ASSERT_TRUE(extensions::set_extension(entry).has_value());
  ASSERT_TRUE(providers::set_provider_entry(store, "openai", {}).has_value());
  EXPECT_TRUE(user_file()["extensions"].contains("developer"));
  EXPECT_TRUE(user_file()["providers"].contains("openai"));
}

TEST_F(SettingsTest, AFileThatDoesNotParseIsToldOnceOnStandardErrorAsReadEmpty) {
  // A file no other test of this process reads, since the word is said once
  // per process.
  const fs::path typo = root_ / "told-once.yaml";
  write_file(typo, "a: [unclosed\n");
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    // A new store each time, so each is a fresh read of the file.
    EXPECT_FALSE(config({typo})->load().value().contains("a"));
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string head = "Warning: config file \"" + typo.string() + "\" does not parse: ";
  EXPECT_TRUE(err.starts_with(head)) << err;
  EXPECT_NE(err.find(" It is read as empty, and nuvex leaves it as it is, refusing every change of it, until you fix "
                     "it.\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find(head, 1), std::string::npos) << "said once: " << err;

  EXPECT_TRUE(settings_file_problem(typo).has_value());
  write_file(typo, "a: 1\n");
  EXPECT_FALSE(settings_file_problem(typo).has_value());
  EXPECT_FALSE(settings_file_problem(root_ / "none.yaml").has_value());
}

TEST_F(SettingsTest, UnreadableUserFileStopsAChange) {
  fs::create_directories(user_);  // a directory where the file should be
  auto r = config()->set_param("key", 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ConfigError::Kind::FileError);
  EXPECT_EQ(r.error().display(), "Failed to read config file: Is a directory");
  EXPECT_EQ(r.error().io_error(), std::errc::is_a_directory);
}

TEST_F(SettingsTest, FirstChangeCreatesTheDirectoryAndFile) {
  ASSERT_FALSE(fs::exists(user_.parent_path()));
  ASSERT_TRUE(config()->set_param("NUVEX_MODEL_X", std::string("m")).has_value());
  EXPECT_EQ(user_file()["NUVEX_MODEL_X"], "m");
  // Only the lock file is left beside the settings; no temporary file.
  EXPECT_EQ(list_dir(user_.parent_path()), (std::vector<std::string>{"config.yaml", "config.yaml.lock"}));
}

TEST_F(SettingsTest, EmptyChangeListTouchesNothing) {
  ASSERT_TRUE(config()->set_param_values({}).has_value());
  EXPECT_FALSE(fs::exists(user_.parent_path()));
}

TEST_F(SettingsTest, SetKeepsKeyOrderAndDeleteKeepsTheRest) {
  write_file(user_, "providers: {}\nfirst: 1\nsecond: 2\nthird: 3\n");
  const auto store = config();

  ASSERT_TRUE(store->set_param_values({{"second", 20}, {"fourth", 4}}).has_value());
  ASSERT_TRUE(store->delete_param("first").has_value());

  const Json file = user_file();
  std::vector<std::string> keys = keys_of(file);
  std::erase(keys, "extensions");  // added by the platform-extension migration
  EXPECT_EQ(keys, (std::vector<std::string>{"providers", "second", "third", "fourth"}));
  EXPECT_EQ(file["second"], 20);
}

TEST_F(SettingsTest, DeleteRevealsTheSystemValueAndSavesEvenWhenAbsent) {
  write_file(system_, "shared: system\n");
  write_file(user_, "shared: user\n");
  const auto store = config();

  ASSERT_TRUE(store->delete_param("shared").has_value());
  EXPECT_EQ(store->get_param<std::string>("shared").value(), "system");
  EXPECT_FALSE(user_file().contains("shared"));

  fs::remove(user_);
  ASSERT_TRUE(store->delete_param("never-there").has_value());
  EXPECT_TRUE(fs::exists(user_));
}

TEST_F(SettingsTest, OnlyTheUserFileIsWritten) {
  write_file(system_, "from_system: 1\n");
  ASSERT_TRUE(config()->set_param("mine", 2).has_value());
  EXPECT_FALSE(user_file().contains("from_system"));
  EXPECT_EQ(read_file(system_), "from_system: 1\n");
}

TEST_F(SettingsTest, WritingFollowsOneSymbolicLink) {
  const fs::path real = root_ / "dotfiles" / "nuvex.yaml";
  write_file(real, "old: 1\n");
  fs::create_directories(user_.parent_path());
  fs::create_symlink("../dotfiles/nuvex.yaml", user_);

  ASSERT_TRUE(config()->set_param("new", 2).has_value());

  EXPECT_TRUE(fs::is_symlink(user_));
  const Json written = yaml(read_file(real));
  EXPECT_EQ(written["old"], 1);
  EXPECT_EQ(written["new"], 2);
  EXPECT_EQ(list_dir(real.parent_path()), (std::vector<std::string>{"nuvex.yaml", "nuvex.yaml.lock"}));
}

TEST_F(SettingsTest, LinkToALinkIsRefused) {
  const fs::path real = root_ / "real.yaml";
  write_file(real, "old: 1\n");
  fs::create_symlink(real, root_ / "middle.yaml");
  fs::create_directories(user_.parent_path());
  fs::create_symlink(root_ / "middle.yaml", user_);

  auto r = config()->set_param("new", 2);

  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ConfigError::Kind::FileError);
  EXPECT_EQ(r.error().display(),
            "Failed to read config file: Too many symlink levels (or a cycle) while resolving config path: \"" +
                user_.string() + "\"");
  EXPECT_EQ(read_file(real), "old: 1\n");
}

TEST_F(SettingsTest, WriteMigrationsAreSavedWhenTheyChangeSomething) {
  write_file(user_, "providers: {}\nNUVEX_PROVIDER: openai\nkeep: 1\n");
  const auto store = config();
  {
    const auto lock = store->lock_for_write();
    const Mapping loaded = store->load_write_config().value();
    EXPECT_FALSE(loaded.contains("NUVEX_PROVIDER"));
  }
  const Json file = user_file();
  EXPECT_FALSE(file.contains("NUVEX_PROVIDER"));
  EXPECT_EQ(file["active_provider"], "openai");
  EXPECT_EQ(file["keep"], 1);
}

// The keys the README teaches, written by hand into a file that was already
// migrated: they count from the next read, and the next save keeps them in
// the providers section instead of dropping them.
TEST_F(SettingsTest, AProviderOrModelWrittenAfterTheMigrationCountsAndSurvivesTheNextSave) {
  write_file(user_, "NUVEX_PROVIDER: openai\nNUVEX_MODEL: gpt-4o\n");
  const auto store = config();
  ASSERT_TRUE(store->set_param("NUVEX_MODE", std::string("approve")));
  ASSERT_EQ(user_file()["providers"]["openai"]["model"], "gpt-4o");
  ASSERT_FALSE(user_file().contains("NUVEX_MODEL"));

  write_file(user_, read_file(user_) + "NUVEX_MODEL: gpt-4o-mini\n");
  EXPECT_EQ(store->get_nuvex_model().value_or(""), "gpt-4o-mini");
  EXPECT_EQ(store->all_values().value()["NUVEX_MODEL"], "gpt-4o-mini");
  {
    // The environment still comes first.
    const testing::ScopedEnv env("NUVEX_MODEL", "from-env");
    EXPECT_EQ(store->get_nuvex_model().value_or(""), "from-env");
  }

  ASSERT_TRUE(store->set_param("NUVEX_MODE", std::string("auto")));
  Json file = user_file();
  EXPECT_EQ(file["providers"]["openai"]["model"], "gpt-4o-mini");
  EXPECT_FALSE(file.contains("NUVEX_MODEL"));
  EXPECT_EQ(file["NUVEX_MODE"], "auto");
  EXPECT_EQ(store->get_nuvex_model().value_or(""), "gpt-4o-mini");

  write_file(user_, read_file(user_) + "NUVEX_PROVIDER: anthropic\nNUVEX_MODEL: claude-x\n");
  EXPECT_EQ(store->get_nuvex_provider().value_or(""), "anthropic");
  EXPECT_EQ(store->get_nuvex_model().value_or(""), "claude-x");
  ASSERT_TRUE(store->delete_param("unrelated"));
  file = user_file();
  EXPECT_EQ(file["active_provider"], "anthropic");
  EXPECT_EQ(file["providers"]["anthropic"]["model"], "claude-x");
  EXPECT_EQ(file["providers"]["openai"]["model"], "gpt-4o-mini");
  EXPECT_FALSE(file.contains("NUVEX_PROVIDER"));

  // Only the user's own file is read this way: a system file's legacy model
  // stays the fallback it was.
  write_file(system_, "NUVEX_MODEL: from-system\n");
  EXPECT_EQ(store->get_nuvex_model().value_or(""), "claude-x");
}

TEST_F(SettingsTest, MissingUserFileLoadsEmptyForAChangeWithoutWriting) {
  const auto store = config();
  const auto lock = store->lock_for_write();
  EXPECT_EQ(store->load_write_config().value(), Json::object());
  EXPECT_FALSE(fs::exists(user_));
}

TEST_F(SettingsTest, UpdateSettingsSavesOnlyWhenAskedAndPassesErrorsOn) {
  const auto store = config();
  ASSERT_TRUE(store->update_settings([](Mapping& m) -> ConfigResult<bool> {
                      m["ignored"] = 1;
                      return false;
                    })
                  .has_value());
  EXPECT_FALSE(fs::exists(user_));

  auto failed = store->update_settings([](Mapping& m) -> ConfigResult<bool> {
    m["ignored"] = 1;
    return std::unexpected(ConfigError::deserialize("bad value"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), ConfigError::deserialize("bad value"));
  EXPECT_FALSE(fs::exists(user_));

  ASSERT_TRUE(store->update_settings([](Mapping& m) -> ConfigResult<bool> {
                      m["kept"] = true;
                      return true;
                    })
                  .has_value());
  EXPECT_EQ(user_file()["kept"], true);
}

TEST_F(SettingsTest, ExistsPathAndClear) {
  const auto store = config();
  EXPECT_FALSE(store->exists());
  write_file(system_, "a: 1\n");
  EXPECT_TRUE(store->exists());

  write_file(user_, "b: 2\n");
  ASSERT_TRUE(store->clear().has_value());
  EXPECT_FALSE(fs::exists(user_));
  auto again = store->clear();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), ConfigError::Kind::FileError);
  EXPECT_EQ(again.error().io_error(), std::errc::no_such_file_or_directory);

  const Config odd({"/x/caf\xff/config.yaml"}, KeyringStorage{"nuvex"});
  EXPECT_EQ(odd.path(), "/x/caf\xEF\xBF\xBD/config.yaml");
}

TEST(ConfigErrorTest, DisplayAndDebugTexts) {
  struct Case {
    ConfigError error;
    std::string display, debug;
  };
  const Case cases[] = {
      {ConfigError::not_found("active_provider"), "Configuration value not found: active_provider",
       "NotFound(\"active_provider\")"},
      {ConfigError::deserialize("invalid type: integer `1`, expected a string"),
       "Failed to deserialize value: invalid type: integer `1`, expected a string",
       "DeserializeError(\"invalid type: integer `1`, expected a string\")"},
      {ConfigError::file_from_errno(ENOENT), "Failed to read config file: No such file or directory",
       "FileError(\"No such file or directory\")"},
      {ConfigError::directory("Permission denied"), "Failed to create config directory: Permission denied",
       "DirectoryError(\"Permission denied\")"},
      {ConfigError::keyring("no bus"), "Failed to access keyring: no bus", "KeyringError(\"no bus\")"},
      {ConfigError::lock("Bad file descriptor"), "Failed to lock config file: Bad file descriptor",
       "LockError(\"Bad file descriptor\")"},
      {ConfigError::fallback_to_file_storage(), "Secret stored using file-based fallback", "FallbackToFileStorage"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  EXPECT_EQ(ConfigError::file_from_errno(ENOENT).io_error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace nuvex::config
