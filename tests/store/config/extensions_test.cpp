#include "store/config/extensions.hpp"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/yaml.hpp"
#include "fakes/settings_root.hpp"
#include "store/config/platform_extensions_table.hpp"

namespace nuvex::config::extensions {
namespace {

namespace fs = std::filesystem;

using fakes::read_file;
using fakes::write_file;

std::vector<std::string> keys_of(const ExtensionsMap& section) {
  std::vector<std::string> keys;
  for (const auto& [k, e] : section) keys.push_back(k);
  return keys;
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

const ExtensionEntry* find(const ExtensionsMap& section, std::string_view key) {
  for (const auto& [k, e] : section)
    if (k == key) return &e;
  return nullptr;
}

bool has_record(const base::log::Capture& capture, std::string_view message) {
  for (const auto& r : capture.records())
    if (r.message.find(message) != std::string::npos) return true;
  return false;
}

// Stands in for the registry of built-in servers, which lives above the store.
class RegisteredBuiltins {
 public:
  RegisteredBuiltins() {
    set_builtin_extension_names_source(+[] { return std::vector<std::string>{"tutorial", "memory"}; });
  }
  ~RegisteredBuiltins() { set_builtin_extension_names_source(nullptr); }
  RegisteredBuiltins(const RegisteredBuiltins&) = delete;
  RegisteredBuiltins& operator=(const RegisteredBuiltins&) = delete;
};

ExtensionEntry stdio_entry(std::string name, bool enabled = true) {
  return {enabled, ExtensionConfig::Stdio{.name = std::move(name), .cmd = "run", .args = {"--x"}}};
}

// A store of its own over one user file in the settings root.
class ExtensionsSection : public fakes::SettingsRootTest {
 protected:
  ExtensionsSection() : SettingsRootTest({"EXTENSIONS"}) {}
  void SetUp() override {
    config_ = std::make_unique<Config>(std::vector<fs::path>{user_file()}, FileStorage{dir_ / "secrets.yaml"});
  }

  fs::path user_file() const { return dir_ / "config.yaml"; }
  void write_user(std::string_view yaml) { write_file(user_file(), yaml); }
  Json user_section() {
    auto v = base::yaml_to_json(read_file(user_file()));
    EXPECT_TRUE(v);
    return v ? (*v)["extensions"] : Json();
  }
  ExtensionsMap read() { return get_extensions_map_with_config(*config_); }

  const fs::path dir_ = root();
  std::unique_ptr<Config> config_;
};

TEST(NameToKey, KeepsAsciiKeyCharactersDropsWhiteSpaceAndReplacesTheRest) {
  struct Case {
    const char* name;
    const char* key;
  };
  const Case cases[] = {
      {"My Server!", "myserver_"},
      {"Developer", "developer"},
      {"de ve\tlo\u00a0per\u3000", "developer"},
      {"a-b_C9", "a-b_c9"},
      {"caf\u00e9", "caf_"},
      {"\u65e5\u672c", "__"},
      {"a.b/c", "a_b_c"},
      {"x\u2028\u205fy\u0085", "xy"},
      {"", ""},
      {"bad\xff", "bad_"},
  };
  for (const auto& c : cases) EXPECT_EQ(name_to_key(c.name), c.key) << c.name;
  EXPECT_EQ(name_to_key("Top Of Mind"), name_to_key("topofmind"));
}

TEST_F(ExtensionsSection, ReadsEveryPlatformExtensionBeforeAnyFileExists) {
  const ExtensionsMap section = read();
  EXPECT_EQ(section.size(), PLATFORM_EXTENSIONS->size());
  for (const auto& [key, def] : *PLATFORM_EXTENSIONS) {
    const ExtensionEntry* e = find(section, key);
    ASSERT_NE(e, nullptr) << key;
    EXPECT_EQ(e->enabled, def.default_enabled) << key;
  }
  EXPECT_FALSE(fs::exists(user_file())) << "reads never write";
}

TEST_F(ExtensionsSection, ParsesEntriesAndSkipsTheUnusableOnes) {
  write_user(
      "extensions:\n"
      "  nameless:\n    enabled: true\n    type: builtin\n"
      "  no_flag:\n    type: builtin\n    name: no_flag\n"
      "  ghost:\n    enabled: true\n    type: platform\n    name: ghost\n"
      "  old_sse:\n    enabled: true\n    type: sse\n    uri: http://h\n"
      "  Hand Written:\n    enabled: false\n    type: stdio\n    name: files\n    cmd: c\n    args: []\n");
  base::log::Capture capture;
  const ExtensionsMap section = read();

  const ExtensionEntry* nameless = find(section, "nameless");
  ASSERT_NE(nameless, nullptr);
  EXPECT_EQ(nameless->config.name(), "nameless");
  EXPECT_EQ(find(section, "no_flag"), nullptr);
  EXPECT_EQ(find(section, "ghost"), nullptr);
  EXPECT_EQ(find(section, "old_sse"), nullptr);
  ASSERT_NE(find(section, "Hand Written"), nullptr) << "kept under the key the user wrote";

  int skipped = 0;
  for (const auto& r : capture.records()) {
    if (r.message != "Skipping malformed extension config entry") continue;
    ++skipped;
    EXPECT_EQ(r.level, base::log::Level::Info);
    EXPECT_EQ(r.fields.at(0).first, "key");
    EXPECT_TRUE(r.fields.at(0).second == "no_flag" || r.fields.at(0).second == "old_sse") << r.fields.at(0).second;
  }
  EXPECT_EQ(skipped, 2) << "an unavailable platform entry is dropped silently";

  const auto user_keys = keys_of(section);
  EXPECT_EQ(std::vector<std::string>(user_keys.begin(), user_keys.begin() + 2),
            (std::vector<std::string>{"nameless", "Hand Written"}));
  const auto enabled = get_enabled_extensions_with_config(*config_);
  EXPECT_EQ(enabled.front().name(), "nameless");
  for (const auto& c : enabled) EXPECT_NE(c.name(), "files");
}

TEST_F(ExtensionsSection, ASectionThatIsNotAMappingReadsAsEmptyAndRefusesEdits) {
  write_user("extensions: [a, b]\n");
  EXPECT_EQ(read().size(), PLATFORM_EXTENSIONS->size());
  base::log::Capture capture;
  const auto r = set_extension_with_config(*config_, stdio_entry("files"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(has_record(capture, "Failed to save extensions config: "));
  EXPECT_EQ(read_file(user_file()), "extensions: [a, b]\n");
}

TEST_F(ExtensionsSection, AnUnreadableSectionFallsBackToEmptyWithAWarning) {
  ::setenv("EXTENSIONS", "[1, 2]", 1);
  base::log::Capture capture;
  EXPECT_TRUE(read().empty());
  EXPECT_TRUE(has_record(capture, "Failed to load extensions: "));
  EXPECT_TRUE(has_record(capture, ". Falling back to empty object."));
}

TEST_F(ExtensionsSection, SetExtensionReplacesInPlaceAndAppendsNewKeys) {
  write_user(
      "extensions:\n"
      "  first:\n    enabled: true\n    type: stdio\n    name: first\n    cmd: a\n    args: []\n"
      "  broken:\n    type: stdio\n    weird: [1]\n"
      "  last:\n    enabled: true\n    type: stdio\n    name: last\n    cmd: a\n    args: []\n"
      "other: 1\n");
  ASSERT_TRUE(set_extension_with_config(*config_, stdio_entry("First", false)).has_value());
  ASSERT_TRUE(set_extension_with_config(*config_, stdio_entry("New One")).has_value());

  const Json section = user_section();
  const auto keys = keys_of(section);
  ASSERT_GE(keys.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 3),
            (std::vector<std::string>{"first", "broken", "last"}));
  EXPECT_EQ(keys.back(), "newone");
  EXPECT_EQ(section["first"]["enabled"], false);
  EXPECT_EQ(section["first"]["name"], "First");
  EXPECT_EQ(section["broken"], base::yaml_to_json("type: stdio\nweird: [1]\n").value()) << "left untouched";

  const ExtensionsMap parsed = read();
  ASSERT_NE(find(parsed, "newone"), nullptr);
  EXPECT_EQ(*find(parsed, "newone"), stdio_entry("New One"));
}

TEST_F(ExtensionsSection, RemoveAndEnableOfAnUnknownKeyRewriteTheFileUnchanged) {
  write_user("other: 1\n");
  ASSERT_TRUE(set_extension_with_config(*config_, stdio_entry("files")).has_value());
  const Json before = user_section();
  const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(user_file(), stamp);

  ASSERT_TRUE(remove_extension_with_config(*config_, "nope").has_value());
  EXPECT_FALSE(set_extension_enabled_with_config(*config_, "nope", false).value());
  EXPECT_EQ(user_section(), before);
  EXPECT_NE(fs::last_write_time(user_file()), stamp) << "saved even though nothing changed";
}

TEST_F(ExtensionsSection, RemoveKeepsTheOrderOfTheOthers) {
  write_user("other: 1\n");
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(set_extension_with_config(*config_, stdio_entry(name)).has_value());
  ASSERT_TRUE(remove_extension_with_config(*config_, "b").has_value());
  const auto keys = keys_of(user_section());
  const auto a = std::ranges::find(keys, "a");
  ASSERT_NE(a, keys.end());
  EXPECT_EQ(*(a + 1), "c");
  EXPECT_EQ(std::ranges::count(keys, "b"), 0);
}

TEST_F(ExtensionsSection, SetEnabledRewritesTheEntryFromItsParsedForm) {
  write_user(
      "extensions:\n"
      "  files:\n    enabled: true\n    type: stdio\n    cmd: c\n    args: []\n    extra: kept?\n");
  EXPECT_TRUE(set_extension_enabled_with_config(*config_, "files", false).value());
  const Json entry = user_section()["files"];
  EXPECT_EQ(entry["enabled"], false);
  EXPECT_EQ(entry["name"], "files") << "the name filled in from the key is written out";
  EXPECT_FALSE(entry.contains("extra"));
  EXPECT_EQ(configured_enabled_state(*config_, "files"), false);
}

TEST_F(ExtensionsSection, EditsFailWithAWarningWhenTheUserFileCannotBeLoaded) {
  fs::create_directories(user_file());  // a directory where the file should be
  base::log::Capture capture;
  EXPECT_FALSE(set_extension_enabled_with_config(*config_, "developer", false).has_value());
  EXPECT_FALSE(set_extension_with_config(*config_, stdio_entry("files")).has_value());
  EXPECT_TRUE(has_record(capture, "Failed to save extensions config: "));
  EXPECT_TRUE(fs::is_directory(user_file()));
}

TEST_F(ExtensionsSection, ConfiguredEnabledStatePrefersAnExactNameOverTheKey) {
  write_user(
      "extensions:\n"
      "  myserver:\n    enabled: true\n    type: stdio\n    name: other\n    cmd: c\n    args: []\n"
      "  custom:\n    enabled: false\n    type: stdio\n    name: My Server\n    cmd: c\n    args: []\n");
  EXPECT_EQ(configured_enabled_state(*config_, "My Server"), false);
  EXPECT_EQ(configured_enabled_state(*config_, "MYSERVER"), true) << "by key";
  EXPECT_EQ(configured_enabled_state(*config_, "Todo"), PLATFORM_EXTENSIONS->at("todo").default_enabled);
  EXPECT_EQ(configured_enabled_state(*config_, "unknown"), std::nullopt);
}

TEST_F(ExtensionsSection, EditsFromManyThreadsAreAllKept) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      ASSERT_TRUE(set_extension_with_config(*config_, stdio_entry("ext" + std::to_string(i))).has_value());
    });
  for (auto& t : threads) t.join();
  const ExtensionsMap section = read();
  for (int i = 0; i < 8; ++i) EXPECT_NE(find(section, "ext" + std::to_string(i)), nullptr) << i;
}

TEST(AvailableExtensions, ListsNoBuiltinsBeforeAnyAreRegistered) {
  for (const auto& c : get_available_extensions()) EXPECT_EQ(c.as<ExtensionConfig::Builtin>(), nullptr) << c.name();
}

TEST(AvailableExtensions, ListsSortedBuiltinsThenVisiblePlatformExtensions) {
  RegisteredBuiltins registered;
  const auto available = get_available_extensions();
  std::vector<std::string> builtin_names, platform_names;
  for (const auto& c : available) {
    if (const auto* b = c.as<ExtensionConfig::Builtin>()) {
      EXPECT_TRUE(platform_names.empty()) << "builtins come first";
      EXPECT_EQ(*b, (ExtensionConfig::Builtin{b->name, "", b->name, std::nullopt, true, {}}));
      builtin_names.push_back(b->name);
    } else {
      const auto* p = c.as<ExtensionConfig::Platform>();
      ASSERT_NE(p, nullptr);
      const auto& def = PLATFORM_EXTENSIONS->at(p->name);
      EXPECT_FALSE(def.hidden);
      EXPECT_EQ(*p, (ExtensionConfig::Platform{def.name, def.description, def.display_name, true, {}}));
      platform_names.push_back(p->name);
    }
  }
  EXPECT_EQ(builtin_names, (std::vector<std::string>{"memory", "tutorial"}));
  EXPECT_TRUE(std::ranges::is_sorted(platform_names));
  EXPECT_EQ(std::ranges::count(platform_names, "scheduler"), 0);
  EXPECT_EQ(std::ranges::count(platform_names, "developer"), 1);
}

TEST(AvailableExtensions, OnlyPlatformConfigurationsNeedATableRow) {
  EXPECT_TRUE(is_extension_available(ExtensionConfig::Platform{.name = "Developer"}));
  EXPECT_FALSE(is_extension_available(ExtensionConfig::Platform{.name = "ghost"}));
  EXPECT_TRUE(is_extension_available(ExtensionConfig::Builtin{.name = "ghost"}));
  EXPECT_TRUE(is_extension_available(ExtensionConfig::StreamableHttp{.name = "ghost"}));
}

// The forms over the process-wide store.
class GlobalExtensions : public fakes::SettingsRootTest {
 protected:
  GlobalExtensions() : SettingsRootTest({"EXTENSIONS"}) {}
  void write_user(std::string_view yaml) { write_file(Config::global().path(), yaml); }
};

TEST_F(GlobalExtensions, EditsAndReadsGoThroughTheUserFile) {
  write_user("other: 1\n");
  ASSERT_TRUE(set_extension(stdio_entry("Files")).has_value());
  EXPECT_TRUE(set_extension_enabled("files", false).value());
  EXPECT_EQ(get_all_extension_names().back(), "files") << "appended after the platform entries";
  EXPECT_EQ(get_all_extensions().back(), stdio_entry("Files", false));
  for (const auto& c : get_enabled_extensions()) EXPECT_NE(c.name(), "Files");
  ASSERT_TRUE(remove_extension("files").has_value());
  EXPECT_EQ(std::ranges::count(get_all_extension_names(), "files"), 0);
}

TEST_F(GlobalExtensions, GetExtensionByNameFallsBackToTheAvailableList) {
  RegisteredBuiltins registered;
  write_user(
      "extensions:\n"
      "  memory:\n    enabled: true\n    type: stdio\n    name: Memory Clone\n    cmd: c\n    args: []\n");
  auto by_exact = get_extension_by_name("Memory Clone");
  ASSERT_TRUE(by_exact);
  EXPECT_EQ(by_exact->type(), "stdio");

  auto by_key = get_extension_by_name("MEMORY");
  ASSERT_TRUE(by_key);
  EXPECT_EQ(by_key->name(), "Memory Clone");

  fs::remove(Config::global().path());
  auto builtin = get_extension_by_name("memory");
  ASSERT_TRUE(builtin);
  EXPECT_EQ(*builtin, ExtensionConfig(ExtensionConfig::Builtin{"memory", "", "memory", std::nullopt, true, {}}));

  auto platform = get_extension_by_name("Extension Manager");
  ASSERT_TRUE(platform);
  EXPECT_EQ(platform->key(), "extensionmanager");
  EXPECT_FALSE(get_extension_by_name("nothing such"));
}

TEST_F(GlobalExtensions, WarnsOnceForEachSseEntry) {
  write_user(
      "extensions:\n"
      "  old:\n    enabled: true\n    type: !!str sse\n    uri: http://h\n"
      "  fine:\n    enabled: true\n    type: stdio\n    name: fine\n    cmd: c\n    args: []\n");
  EXPECT_EQ(get_warnings(), (std::vector<std::string>{"'old': SSE is unsupported, migrate to streamable_http"}));
  EXPECT_EQ(std::ranges::count(get_all_extension_names(), "old"), 0);
}

TEST_F(GlobalExtensions, ResolvesTheExtensionsOfANewSession) {
  const std::vector<ExtensionConfig> none;
  EXPECT_TRUE(resolve_extensions_for_new_session(&none, std::nullopt).empty()) << "an empty list counts as given";

  const std::vector<ExtensionConfig> requested = {ExtensionConfig::Platform{.name = "ghost"},
                                                  ExtensionConfig::Builtin{.name = "memory"}};
  const std::vector<ExtensionConfig> fallback = {ExtensionConfig::Builtin{.name = "fallback"}};
  auto from_requested = resolve_extensions_for_new_session(&requested, fallback);
  ASSERT_EQ(from_requested.size(), 1u);
  EXPECT_EQ(from_requested[0].name(), "memory");

  auto from_fallback = resolve_extensions_for_new_session(nullptr, fallback);
  ASSERT_EQ(from_fallback.size(), 1u);
  EXPECT_EQ(from_fallback[0].name(), "fallback");

  ASSERT_TRUE(set_extension(stdio_entry("files")).has_value());
  auto from_settings = resolve_extensions_for_new_session(nullptr, std::nullopt);
  EXPECT_EQ(from_settings, get_enabled_extensions());
  EXPECT_EQ(std::ranges::count_if(from_settings, [](const auto& c) { return c.name() == "files"; }), 1);
}

}  // namespace
}  // namespace nuvex::config::extensions
