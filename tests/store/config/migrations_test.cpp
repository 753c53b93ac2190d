#include "store/config/migrations.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/yaml.hpp"
#include "store/config/platform_extensions_table.hpp"
#include "store/config/section_entries.hpp"

namespace nuvex::config {
namespace {

Mapping yaml(std::string_view text) {
  auto v = base::yaml_to_json(text);
  EXPECT_TRUE(v) << v.error().message();
  return v ? *v : Mapping();
}

std::string show(const Mapping& m) { return base::json_to_yaml(m); }

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

const PlatformExtensionDef& def(const std::string& key) { return PLATFORM_EXTENSIONS->at(key); }

TEST(PlatformExtensionTable, EveryRowIsStoredUnderItsOwnName) {
  ASSERT_FALSE(PLATFORM_EXTENSIONS->empty());
  for (const auto& [key, d] : *PLATFORM_EXTENSIONS) EXPECT_EQ(key, d.name);
}

TEST(MigratePlatformExtensions, GivesAnEmptyMappingOneEntryPerPlatformExtension) {
  Mapping config = yaml("other: 1\n");
  EXPECT_TRUE(migrate_platform_extensions(config));
  EXPECT_EQ(keys_of(config).front(), "other");
  const Json& section = config["extensions"];
  ASSERT_EQ(section.size(), PLATFORM_EXTENSIONS->size());
  for (const auto& [key, d] : *PLATFORM_EXTENSIONS) {
    SCOPED_TRACE(key);
    auto entry = base::read_json_value<ExtensionEntry>(section.at(key));
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry, (ExtensionEntry{d.default_enabled, ExtensionConfig::Platform{d.name, d.description,
                                                                                  d.display_name, true, {}}}));
  }
}

TEST(MigratePlatformExtensions, ReplacesASectionThatIsNotAMapping) {
  for (const char* text : {"extensions: [a, b]\n", "extensions: text\n", "extensions: ~\n"}) {
    SCOPED_TRACE(text);
    Mapping config = yaml(text);
    EXPECT_TRUE(migrate_platform_extensions(config));
    EXPECT_TRUE(config["extensions"].is_object());
    EXPECT_EQ(config["extensions"].size(), PLATFORM_EXTENSIONS->size());
  }
}

// Migrating an existing entry under one platform key; the rest of the table
// is brought up to date first so only that entry is at stake.
struct EntryCase {
  std::string name;
  std::string key;
  std::string existing;  // YAML of the entry
  bool changed;
  std::string expected;  // YAML of the entry afterwards
};

Mapping with_entry(const std::string& key, const std::string& entry_yaml) {
  Mapping config = Mapping::object();
  migrate_platform_extensions(config);
  config["extensions"][key] = yaml(entry_yaml);
  return config;
}

TEST(MigratePlatformExtensions, RebuildsOnlyEntriesThatAreOutOfDate) {
  const std::string todo_desc = def("todo").description;
  const std::string dev_desc = def("developer").description;
  const std::string todo_ok =
      "enabled: true\ntype: platform\nname: todo\ndescription: " + todo_desc + "\ndisplay_name: Todo\n";
  const std::string dev_builtin_ok = "enabled: false\ntype: builtin\nname: Developer\ndescription: " + dev_desc +
                                     "\ndisplay_name: Developer\ntimeout: 9\nbundled: ~\navailable_tools: [shell]\n";
  const std::string todo_rebuilt_platform = "enabled: false\ntype: platform\nname: todo\ndescription: " + todo_desc +
                                            "\ndisplay_name: Todo\nbundled: true\n";
  const std::vector<EntryCase> cases = {
      {"an up-to-date platform entry stays exactly as written", "todo", todo_ok, false, todo_ok},
      {"a builtin entry that matches stays builtin, timeout and all", "developer", dev_builtin_ok, false,
       dev_builtin_ok},
      {"a builtin entry with another description is rebuilt as builtin, keeping its tools and losing its timeout",
       "developer",
       "enabled: false\ntype: builtin\nname: developer\ndescription: old\ndisplay_name: Developer\ntimeout: 9\n"
       "available_tools: [shell]\n",
       true,
       ("enabled: false\ntype: builtin\nname: developer\ndescription: " + dev_desc +
        "\ndisplay_name: Developer\ntimeout: ~\nbundled: true\navailable_tools:\n- shell\n")},
      {"a stdio entry under a platform key becomes a platform entry with its flag", "todo",
       "enabled: false\ntype: stdio\nname: todo\ncmd: run\nargs: []\navailable_tools: [x]\n", true,
       todo_rebuilt_platform},
      {"a platform entry without display name is rebuilt keeping flag and tools", "todo",
       "enabled: true\ntype: platform\nname: todo\ndescription: old\navailable_tools: [todo_write]\n", true,
       ("enabled: true\ntype: platform\nname: todo\ndescription: " + todo_desc +
        "\ndisplay_name: Todo\nbundled: true\navailable_tools:\n- todo_write\n")},
      {"enabled written as text does not read and falls back to the default", "developer",
       "enabled: \"false\"\ntype: platform\nname: developer\n", true,
       ("enabled: true\ntype: platform\nname: developer\ndescription: " + dev_desc +
        "\ndisplay_name: Developer\nbundled: true\n")},
      {"an entry that does not read keeps a boolean enabled", "developer", "enabled: false\ntype: sse\n", true,
       ("enabled: false\ntype: platform\nname: developer\ndescription: " + dev_desc +
        "\ndisplay_name: Developer\nbundled: true\n")},
      {"a scalar entry is replaced by the default entry", "todo", "7", true,
       ("enabled: false\ntype: platform\nname: todo\ndescription: " + todo_desc +
        "\ndisplay_name: Todo\nbundled: true\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mapping config = with_entry(c.key, c.existing);
    const std::vector<std::string> order = keys_of(config["extensions"]);
    EXPECT_EQ(migrate_platform_extensions(config), c.changed);
    EXPECT_EQ(show(config["extensions"][c.key]), show(yaml(c.expected)));
    EXPECT_EQ(keys_of(config["extensions"]), order) << "entries keep their places";
    EXPECT_FALSE(migrate_platform_extensions(config)) << "second run";
  }
}

TEST(MigratePlatformExtensions, KeepsUserEntriesInPlaceAndAppendsNewOnes) {
  Mapping config = yaml(
      "extensions:\n  mine:\n    enabled: true\n    type: stdio\n    name: mine\n    cmd: x\n    args: []\n"
      "  broken: 5\nafter: 1\n");
  EXPECT_TRUE(migrate_platform_extensions(config));
  const auto keys = keys_of(config["extensions"]);
  ASSERT_GE(keys.size(), 2u);
  EXPECT_EQ(keys[0], "mine");
  EXPECT_EQ(keys[1], "broken");
  EXPECT_EQ(config["extensions"]["broken"], 5);
  EXPECT_EQ(keys_of(config), (std::vector<std::string>{"extensions", "after"}));
}

struct ProviderCase {
  const char* name;
  const char* input;
  bool changed;
  const char* expected;
};

TEST(MigrateProviderConfig, TurnsLegacyKeysIntoAProvidersSection) {
  const ProviderCase cases[] = {
      {"two configured providers and the legacy provider and model",
       "openai_configured: true\nNUVEX_PROVIDER: anthropic\nkeep: 1\nanthropic_configured: x\nNUVEX_MODEL: claude\n",
       true,
       "keep: 1\nproviders:\n  openai:\n    enabled: true\n    model: ''\n    configured: true\n"
       "  anthropic:\n    enabled: true\n    model: claude\n    configured: true\nactive_provider: anthropic\n"},
      {"the legacy provider alone", "NUVEX_PROVIDER: ollama\nNUVEX_MODEL: llama\n", true,
       "providers:\n  ollama:\n    enabled: true\n    model: llama\n    configured: true\nactive_provider: ollama\n"},
      {"the legacy model alone", "NUVEX_MODEL: m\n", false, "NUVEX_MODEL: m\n"},
      {"nothing legacy", "a: 1\n", false, "a: 1\n"},
      {"a legacy provider that is not text is ignored but still removed",
       "NUVEX_PROVIDER: 5\nx_configured: true\nNUVEX_MODEL: [m]\n", true,
       "providers:\n  x:\n    enabled: true\n    model: ''\n    configured: true\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mapping config = yaml(c.input);
    EXPECT_EQ(migrate_provider_config(config), c.changed);
    EXPECT_EQ(show(config), show(yaml(c.expected)));
  }
}

// A legacy key beside the section was written after it (every save removes
// them): what it says goes into the section before the key goes, and a key
// with nowhere to go stays.
TEST(CleanupLegacyProviderKeys, CarriesWhatTheLegacyKeysSayIntoTheSectionBeforeRemovingThem) {
  const ProviderCase cases[] = {
      {"a model written after the migration becomes the active provider's model",
       "providers:\n  openai:\n    enabled: true\n    model: gpt-4o\n    configured: true\n"
       "active_provider: openai\nkeep: 1\nNUVEX_MODEL: gpt-4o-mini\n",
       true,
       "providers:\n  openai:\n    enabled: true\n    model: gpt-4o-mini\n    configured: true\n"
       "active_provider: openai\nkeep: 1\n"},
      {"a provider written after the migration becomes the active provider, in place",
       "active_provider: openai\nproviders:\n  openai: {model: gpt-4o}\n  anthropic: {model: claude}\n"
       "NUVEX_PROVIDER: anthropic\n",
       true, "active_provider: anthropic\nproviders:\n  openai: {model: gpt-4o}\n  anthropic: {model: claude}\n"},
      {"both, for a provider the section does not have yet",
       "providers:\n  openai: {model: gpt-4o}\nactive_provider: openai\nNUVEX_PROVIDER: ollama\n"
       "NUVEX_MODEL: llama\nx_configured: 1\n",
       true,
       "providers:\n  openai: {model: gpt-4o}\n  ollama:\n    enabled: true\n    model: llama\n"
       "    configured: true\nactive_provider: ollama\n"},
      {"the provider to a missing active_provider, the model with it",
       "providers:\n  openai:\n    enabled: true\n    model: gpt\n    configured: true\n"
       "NUVEX_PROVIDER: openai\nNUVEX_MODEL: other\nopenai_configured: true\n",
       true,
       "providers:\n  openai:\n    enabled: true\n    model: other\n    configured: true\n"
       "active_provider: openai\n"},
      {"a model with no active provider of the file's own stays",
       "providers:\n  openai: {model: gpt-4o}\nNUVEX_MODEL: m\nx_configured: 1\n", true,
       "providers:\n  openai: {model: gpt-4o}\nNUVEX_MODEL: m\n"},
      {"a model whose entry is not a mapping stays",
       "providers:\n  openai: 5\nactive_provider: openai\nNUVEX_MODEL: m\n", false,
       "providers:\n  openai: 5\nactive_provider: openai\nNUVEX_MODEL: m\n"},
      {"legacy keys that are not text stay", "providers: {}\nNUVEX_PROVIDER: 5\nNUVEX_MODEL: [m]\n", false,
       "providers: {}\nNUVEX_PROVIDER: 5\nNUVEX_MODEL: [m]\n"},
      {"without the section nothing changes", "a: 1\nNUVEX_MODEL: m\nx_configured: 1\nNUVEX_PROVIDER: p\n", false,
       "a: 1\nNUVEX_MODEL: m\nx_configured: 1\nNUVEX_PROVIDER: p\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mapping config = yaml(c.input);
    EXPECT_EQ(cleanup_legacy_provider_keys(config), c.changed);
    EXPECT_EQ(show(config), show(yaml(c.expected)));
    EXPECT_FALSE(cleanup_legacy_provider_keys(config)) << "second run";
  }
}

TEST(RunWriteMigrations, TheFirstMigrationAndALaterModelBothEndInTheSection) {
  Mapping config = yaml("NUVEX_PROVIDER: openai\nNUVEX_MODEL: gpt-4o\n");
  EXPECT_TRUE(run_write_migrations(config));
  config.erase("extensions");
  EXPECT_EQ(show(config),
            show(yaml("providers:\n  openai:\n    enabled: true\n    model: gpt-4o\n    configured: true\n"
                      "active_provider: openai\n")));
  config["NUVEX_MODEL"] = "gpt-4o-mini";
  EXPECT_TRUE(run_write_migrations(config));
  EXPECT_EQ(config["providers"]["openai"]["model"], "gpt-4o-mini");
  EXPECT_FALSE(config.contains("NUVEX_MODEL"));
}

TEST(RunWriteMigrations, LeavesALoneLegacyModelWhileThereIsNoProvidersSection) {
  Mapping config = yaml("NUVEX_MODEL: m\n");
  run_write_migrations(config);
  EXPECT_EQ(config["NUVEX_MODEL"], "m");
}

TEST(RunWriteMigrations, ASecondRunChangesNothing) {
  const char* inputs[] = {
      "",
      "a: 1\n",
      "NUVEX_MODEL: m\n",
      "openai_configured: true\nNUVEX_PROVIDER: anthropic\nNUVEX_MODEL: claude\n",
      "providers: {}\nNUVEX_PROVIDER: p\nz_configured: 1\n",
      "providers: {}\nactive_provider: p\nNUVEX_MODEL: m\n",
      "providers:\n  p: {model: a}\nNUVEX_MODEL: m\n",
      "extensions: [1]\nproviders: 3\n",
      "extensions:\n  developer:\n    enabled: false\n    type: stdio\n    name: d\n    cmd: c\n    args: []\n",
  };
  for (const char* input : inputs) {
    SCOPED_TRACE(input);
    Mapping config = yaml(input);
    if (config.is_null()) config = Mapping::object();
    run_write_migrations(config);
    const std::string once = show(config);
    EXPECT_FALSE(run_write_migrations(config));
    EXPECT_EQ(show(config), once);
  }
}

}  // namespace
}  // namespace nuvex::config
