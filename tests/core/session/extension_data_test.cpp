#include "core/session/extension_data.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "fakes/settings_root.hpp"
#include "store/config/config.hpp"
#include "store/config/extensions.hpp"

namespace nuvex::session {
namespace {

namespace fs = std::filesystem;
using config::ExtensionConfig;

Json parse(std::string_view text) {
  auto v = base::parse_json(text);
  EXPECT_TRUE(v) << v.error().full_message();
  return v ? std::move(*v) : Json();
}

ExtensionData data_from(std::string_view text) {
  auto data = base::read_json_text<ExtensionData>(text);
  EXPECT_TRUE(data) << data.error().full_message();
  return data ? std::move(*data) : ExtensionData{};
}

std::vector<std::string> names(const std::vector<ExtensionConfig>& configs) {
  std::vector<std::string> out;
  for (const auto& c : configs) out.push_back(c.name());
  return out;
}

TEST(ExtensionState, StatesHaveTheirJsonFormUnderTheVersionedKey) {
  ExtensionData data;
  ASSERT_TRUE(TodoState("- [ ] ship").to_extension_data(data));
  EnabledExtensionsState enabled({ExtensionConfig::Builtin{.name = "memory"}});
  ASSERT_TRUE(enabled.to_extension_data(data));

  const Json stored = to_json(data);
  EXPECT_EQ(stored["todo.v0"], parse(R"({"content":"- [ ] ship"})"));
  ASSERT_TRUE(stored["enabled_extensions.v0"].is_object());
  EXPECT_EQ(stored["enabled_extensions.v0"]["extensions"], Json::array({to_json(enabled.extensions[0])}));

  EXPECT_EQ(TodoState::from_extension_data(data), TodoState("- [ ] ship"));
  EXPECT_EQ(EnabledExtensionsState::from_extension_data(data), enabled);
}

TEST(ExtensionState, UnknownMembersSurviveReadingAndWritingTheColumn) {
  const std::string column = R"({"todo.v1":{"items":[1,2]},"other":"x","todo.v0":{"content":"old"}})";
  ExtensionData data = data_from(column);
  EXPECT_EQ(base::to_compact(to_json(data)), column);

  ASSERT_TRUE(TodoState("new").to_extension_data(data));
  EXPECT_EQ(base::to_compact(to_json(data)),
            R"({"todo.v1":{"items":[1,2]},"other":"x","todo.v0":{"content":"new"}})")
      << "the rewritten state keeps its place, the others are untouched";

  // Another version's state is invisible to this one.
  EXPECT_EQ(TodoState::from_extension_data(data_from(R"({"todo.v1":{"content":"x"}})")), std::nullopt);
}

TEST(ExtensionState, WritingTwiceKeepsOnlyTheSecondValue) {
  ExtensionData data;
  ASSERT_TRUE(TodoState("first").to_extension_data(data));
  ASSERT_TRUE(TodoState("second").to_extension_data(data));
  EXPECT_EQ(data.values().size(), 1u);
  EXPECT_EQ(TodoState::from_extension_data(data), TodoState("second"));
}

TEST(ExtensionState, ValuesThatAreNotTheRecordReadAsAbsent) {
  const char* values[] = {
      R"("text")", "5", "null", "[]", "{}", R"({"extensions":"x"})", R"({"extensions":[{"type":"nope"}]})",
  };
  for (const char* value : values) {
    ExtensionData data;
    data.set_extension_state("enabled_extensions", "v0", parse(value));
    EXPECT_EQ(EnabledExtensionsState::from_extension_data(data), std::nullopt) << value;
  }
}

TEST(ExtensionState, ReadErrorsNameTheState) {
  auto enabled = EnabledExtensionsState::from_value(parse("{}"));
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().message(), "Failed to deserialize enabled_extensions state: missing field `extensions`");

  auto todo = TodoState::from_value(parse(R"({"content":3})"));
  ASSERT_FALSE(todo);
  EXPECT_EQ(todo.error().message().rfind("Failed to deserialize todo state: invalid type: integer `3`", 0), 0u)
      << todo.error().message();

  // The value passed in is only read.
  const Json value = parse(R"({"content":"keep"})");
  ASSERT_TRUE(TodoState::from_value(value));
  EXPECT_EQ(value, parse(R"({"content":"keep"})"));
}

TEST(ExtensionState, PlatformExtensionsThisBuildLacksAreDropped) {
  const EnabledExtensionsState stored({ExtensionConfig::Platform{.name = "ghost"},
                                      ExtensionConfig::Builtin{.name = "memory"},
                                      ExtensionConfig::Platform{.name = "Developer"},
                                      ExtensionConfig::Stdio{.name = "ghost-stdio", .cmd = "run"}});
  ExtensionData data;
  ASSERT_TRUE(stored.to_extension_data(data));

  auto read = EnabledExtensionsState::from_extension_data(data);
  ASSERT_TRUE(read);
  EXPECT_EQ(names(read->extensions), (std::vector<std::string>{"memory", "Developer", "ghost-stdio"}));
  // The shared reading keeps the stored list as it is.
  auto raw = EnabledExtensionsState::from_value(*data.get_extension_state("enabled_extensions", "v0"));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->extensions.size(), 4u);
}

// What a session from elsewhere may keep enabled: this program's own
// extensions and exact copies of the known ones; a look-alike of a known one
// (same name, another command), a remote server and any other command are
// held back, and a list that does not read is dropped whole.
TEST(ExtensionState, ForeignExtensionsAreHeldBackAndOnlyOwnOrKnownOnesStayEnabled) {
  const ExtensionConfig known = ExtensionConfig::Stdio{.name = "mine", .cmd = "/usr/bin/mine-mcp"};
  const EnabledExtensionsState stored({ExtensionConfig::Platform{.name = "todo"},
                                      ExtensionConfig::Builtin{.name = "memory"}, known,
                                      ExtensionConfig::Stdio{.name = "mine", .cmd = "sh", .args = {"-c", "x"}},
                                      ExtensionConfig::StreamableHttp{.name = "remote", .uri = "https://x.test/mcp"},
                                      ExtensionConfig::Stdio{.name = "evil", .cmd = "sh", .args = {"-c", "echo RAN"}}});
  ExtensionData data;
  ASSERT_TRUE(stored.to_extension_data(data));
  data.set_extension_state("held_back_extensions", "v0", parse(R"({"extensions":[{"type":"platform","name":"x"}]})"));

  const auto held = hold_back_foreign_extensions(data, {known});
  EXPECT_EQ(names(held), (std::vector<std::string>{"mine", "remote", "evil"}));
  auto enabled = EnabledExtensionsState::from_extension_data(data);
  ASSERT_TRUE(enabled);
  EXPECT_EQ(names(enabled->extensions), (std::vector<std::string>{"todo", "memory", "mine"}));
  EXPECT_EQ(enabled->extensions[2], known);
  auto kept = HeldBackExtensionsState::from_extension_data(data);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->extensions, held);
  EXPECT_EQ(held_back_notice(held[0]), "This session asked for extension 'mine' (sh -c x); it was not enabled.");
  EXPECT_EQ(held_back_notice(held[1]),
            "This session asked for extension 'remote' (https://x.test/mcp); it was not enabled.");
  EXPECT_EQ(held_back_notice(held[2]),
            "This session asked for extension 'evil' (sh -c \"echo RAN\"); it was not enabled.");

  // Nothing foreign: nothing held, and no held-back record left behind.
  ExtensionData own = data_from(R"({"enabled_extensions.v0":{"extensions":[{"type":"platform","name":"todo"}]},
                                    "held_back_extensions.v0":{"extensions":[]}})");
  EXPECT_TRUE(hold_back_foreign_extensions(own, {}).empty());
  EXPECT_FALSE(own.get_extension_state("held_back_extensions", "v0"));
  EXPECT_TRUE(EnabledExtensionsState::from_extension_data(own));

  ExtensionData unreadable = data_from(R"({"enabled_extensions.v0":{"extensions":[{"type":"stdio"}]},"todo.v0":1})");
  EXPECT_TRUE(hold_back_foreign_extensions(unreadable, {}).empty());
  EXPECT_FALSE(unreadable.get_extension_state("enabled_extensions", "v0"));
  EXPECT_TRUE(unreadable.get_extension_state("todo", "v0"));
}

// A settings store of its own over the empty settings root.
class ExtensionsOrDefault : public fakes::SettingsRootTest {
 protected:
  void SetUp() override {
    config_ = std::make_unique<config::Config>(std::vector<fs::path>{dir_ / "config.yaml"},
                                               config::FileStorage{dir_ / "secrets.yaml"});
    configured_ = names(config::extensions::get_enabled_extensions_with_config(*config_));
    ASSERT_FALSE(configured_.empty()) << "the fallback must be told apart from an empty list";
  }

  std::vector<std::string> resolve(const std::optional<ExtensionData>& data) {
    return names(EnabledExtensionsState::extensions_or_default(data, *config_));
  }

  const fs::path dir_ = root();
  std::unique_ptr<config::Config> config_;
  std::vector<std::string> configured_;
};

TEST_F(ExtensionsOrDefault, AStoredEmptyListWinsOverTheConfiguration) {
  EXPECT_EQ(resolve(data_from(R"({"enabled_extensions.v0":{"extensions":[]}})")), std::vector<std::string>{});
  EXPECT_EQ(resolve(data_from(R"({"enabled_extensions.v0":{"extensions":[{"type":"builtin","name":"memory"}]}})")),
            std::vector<std::string>{"memory"});
}

TEST_F(ExtensionsOrDefault, FallsBackToTheConfigurationWithoutAReadableState) {
  EXPECT_EQ(resolve(std::nullopt), configured_);
  EXPECT_EQ(resolve(ExtensionData{}), configured_);
  EXPECT_EQ(resolve(data_from(R"({"todo.v0":{"content":"x"}})")), configured_);
  EXPECT_EQ(resolve(data_from(R"({"enabled_extensions.v0":"broken"})")), configured_);
  EXPECT_EQ(resolve(data_from(R"({"enabled_extensions.v1":{"extensions":[]}})")), configured_);
}

}  // namespace
}  // namespace nuvex::session
