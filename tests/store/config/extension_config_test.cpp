#include "store/config/extension_config.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/record.hpp"

namespace nuvex::config {
namespace {

std::vector<std::string> warnings(const base::log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records())
    if (r.level == base::log::Level::Warn) out.push_back(r.message);
  return out;
}

TEST(Envs, DropsExactlyTheDisallowedNamesIgnoringAsciiCaseAndWarnsWithTheNameAsGiven) {
  base::log::Capture capture;
  const Envs envs(Envs::Map{{"PATH", "/bin"},
                            {"path", "x"},
                            {"Ld_Preload", "evil.so"},
                            {"MYPATH", "kept"},
                            {"PATH_EXTRA", "kept"},
                            {"comspec", "x"},
                            {"HOMEPATH", "x"},
                            {"API_TOKEN", "t"}});
  EXPECT_EQ(envs.get_env(), (Envs::Map{{"API_TOKEN", "t"}, {"MYPATH", "kept"}, {"PATH_EXTRA", "kept"}}));
  EXPECT_TRUE(envs.contains("MYPATH"));
  EXPECT_FALSE(envs.contains("mypath"));
  std::vector<std::string> got = warnings(capture);
  std::ranges::sort(got);
  EXPECT_EQ(
      got, (std::vector<std::string>{"Skipping disallowed env var: HOMEPATH", "Skipping disallowed env var: Ld_Preload",
                                     "Skipping disallowed env var: PATH", "Skipping disallowed env var: comspec",
                                     "Skipping disallowed env var: path"}));
}

TEST(Envs, EveryTableNameIsRefusedInAnyAsciiCase) {
  for (std::string_view name : DISALLOWED_ENV_VARS) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(is_disallowed_env_var(name));
    EXPECT_TRUE(is_disallowed_env_var(base::ascii_lower(name)));
    EXPECT_FALSE(is_disallowed_env_var(std::string(name) + "_"));
    EXPECT_FALSE(is_disallowed_env_var(std::string(name).substr(1)));
  }
}

TEST(ExtensionConfig, ReadingFiltersEnvsOfBothKindsThatCarryThem) {
  struct Case {
    const char* json;
    Envs::Map kept;
  };
  const Case cases[] = {
      {R"({"type":"stdio","name":"s","cmd":"c","args":[],"envs":{"PATH":"/x","A":"1"}})", {{"A", "1"}}},
      {R"({"type":"stdio","name":"s","cmd":"c","args":[],"env":{"ld_preload":"x","B":"2"}})", {{"B", "2"}}},
      {R"({"type":"streamable_http","name":"h","uri":"http://h","envs":{"Path":"x","C":"3"}})", {{"C", "3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    base::log::Capture capture;
    auto config = base::read_json_text<ExtensionConfig>(c.json);
    ASSERT_TRUE(config) << config.error().message();
    const Json written = to_json(*config);
    EXPECT_EQ(written["envs"], Json(c.kept));
    EXPECT_EQ(warnings(capture).size(), 1U);
  }
}

TEST(ExtensionConfig, ToolFilterIsEmptyForAllOrAnExactCaseSensitiveList) {
  const ExtensionConfig open = ExtensionConfig::Stdio{.name = "s"};
  const ExtensionConfig filtered = ExtensionConfig::StreamableHttp{.name = "h", .available_tools = {"read", "write"}};
  for (const char* tool : {"read", "anything", ""}) EXPECT_TRUE(open.is_tool_available(tool)) << tool;
  EXPECT_TRUE(filtered.is_tool_available("read"));
  EXPECT_TRUE(filtered.is_tool_available("write"));
  for (const char* tool : {"Read", "read_file", "rea", "h__read", ""})
    EXPECT_FALSE(filtered.is_tool_available(tool)) << tool;
}

TEST(ExtensionConfig, DefaultIsTheBundledDeveloperBuiltin) {
  const ExtensionConfig config = ExtensionConfig::default_config();
  EXPECT_EQ(base::write_compact(config),
            R"({"type":"builtin","name":"developer","description":"default","display_name":"Developer",)"
            R"("timeout":300,"bundled":true})");
  EXPECT_EQ(config.key(), "developer");
  EXPECT_TRUE(config.is_tool_available("shell"));
}

TEST(ExtensionConfig, MapsCompareByContentWhateverTheirWrittenOrder) {
  auto a = base::read_json_text<ExtensionConfig>(
      R"({"type":"streamable_http","name":"h","uri":"u","headers":{"A":"1","B":"2"},"envs":{"X":"1","Y":"2"}})");
  auto b = base::read_json_text<ExtensionConfig>(
      R"({"envs":{"Y":"2","X":"1"},"headers":{"B":"2","A":"1"},"uri":"u","name":"h","type":"streamable_http"})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  ExtensionConfig c = *b;
  std::get<ExtensionConfig::StreamableHttp>(c.kind).timeout = 0;
  EXPECT_NE(*a, c);
}

TEST(ExtensionConfig, RefusesAnythingButATaggedMapping) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"(["stdio"])", "expected internally tagged enum ExtensionConfig"},
      {R"({"name":"x"})", "missing field `type`"},
      {R"({"type":"sse","name":"x"})",
       "unknown variant `sse`, expected one of `stdio`, `builtin`, `platform`, `streamable_http`"},
      {R"({"type":"builtin","name":"a","name":"b"})", "duplicate field `name`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = base::read_json_text<ExtensionConfig>(c.json);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().full_message().find(c.error), std::string::npos) << r.error().full_message();
  }
}

TEST(ExtensionConfig, ReportsTheFirstFailingFieldOfItsKindWhateverTheEntryOrder) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"timeout":"x","type":"stdio","name":"s","cmd":1,"args":[]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"args":[],"cmd":"c","type":"stdio"})", "missing field `name`"},
      {R"({"type":"stdio","name":"s","cmd":"c"})", "missing field `args`"},
      {R"({"type":"stdio","name":"s","cmd":"c","args":[],"env":{},"envs":{}})", "duplicate field `envs`"},
      {R"({"env":{},"envs":{},"type":"stdio","cmd":"c","args":[]})", "missing field `name`"},
      {R"({"type":"stdio","name":"s","cmd":"c","args":[],"env":null})", "expected a map"},
      {R"({"bundled":1,"timeout":-1,"type":"builtin","name":"b"})", "expected u64"},
      {R"({"scopes":"x","client_id":2,"type":"streamable_http","name":"h","uri":"u"})",
       "integer `2`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = base::read_json_text<ExtensionConfig>(c.json);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().full_message().find(c.error), std::string::npos) << r.error().full_message();
  }
}

TEST(ExtensionConfig, ReadsNullDescriptionAsEmptyAndTheOlderEnvSpellingAsEnvs) {
  auto config = base::read_json_text<ExtensionConfig>(
      R"({"type":"stdio","name":"s","description":null,"cmd":"c","args":["a"],"env":{"K":"v"},"timeout":null})");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(base::write_compact(*config),
            R"({"type":"stdio","name":"s","description":"","cmd":"c","args":["a"],"envs":{"K":"v"},"env_keys":[],)"
            R"("timeout":null,"cwd":null,"bundled":null})");
}

}  // namespace
}  // namespace nuvex::config
