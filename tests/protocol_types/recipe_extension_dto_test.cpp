#include "protocol_types/recipe_extension_dto.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/record.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::protocol_types {
namespace {

using Dto = RecipeExtensionDto;
using config::ExtensionConfig;

TEST(RecipeExtensionDto, WritesTypeThenFieldsInOrderLeavingOutAbsentAndEmptyOnes) {
  struct Case {
    Dto dto;
    const char* json;
  };
  const std::vector<Case> cases = {
      {Dto::Builtin{.name = "memory"}, R"({"type":"builtin","name":"memory"})"},
      // A present but empty tool list is not the same as none given.
      {Dto::Builtin{"memory", "d", "Memory", 30, false, std::vector<std::string>{}},
       R"({"type":"builtin","name":"memory","description":"d","display_name":"Memory","timeout":30,"bundled":false,)"
       R"("available_tools":[]})"},
      {Dto::Platform{"todo", "", std::nullopt, true, std::vector<std::string>{"todo_write"}},
       R"({"type":"platform","name":"todo","description":"","bundled":true,"available_tools":["todo_write"]})"},
      {Dto::Stdio{.name = "s", .cmd = "npx"}, R"({"type":"stdio","name":"s","cmd":"npx"})"},
      {Dto::Stdio{"s", std::nullopt, "npx", {"-y"}, {{"A", "1"}}, {"TOKEN"}, 5, "/w", std::nullopt, std::nullopt},
       R"({"type":"stdio","name":"s","cmd":"npx","args":["-y"],"envs":{"A":"1"},"env_keys":["TOKEN"],"timeout":5,)"
       R"("cwd":"/w"})"},
      {Dto::StreamableHttp{.name = "h", .uri = "http://h"},
       R"({"type":"streamable_http","name":"h","uri":"http://h"})"},
      {Dto::StreamableHttp{"h",
                           "d",
                           "http://h",
                           {{"E", "1"}},
                           {"K"},
                           {{"X-A", "v"}},
                           9,
                           "/s.sock",
                           "cid",
                           "sec",
                           {"r"},
                           true,
                           std::vector<std::string>{"t"}},
       R"({"type":"streamable_http","name":"h","description":"d","uri":"http://h","envs":{"E":"1"},"env_keys":["K"],)"
       R"("headers":{"X-A":"v"},"timeout":9,"socket":"/s.sock","client_id":"cid","client_secret_key":"sec",)"
       R"("scopes":["r"],"bundled":true,"available_tools":["t"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(base::write_compact(c.dto), c.json);
    auto back = base::read_json_text<Dto>(c.json);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.dto);
  }
}

TEST(RecipeExtensionDto, ReadsLenientlyWhereTheFormAllows) {
  // Tag last, unknown key, nulls for optionals, lists and maps left out; the
  // `env` spelling of settings files is not a recipe field.
  auto dto = base::read_json_text<Dto>(
      R"({"name":"s","cmd":"c","description":null,"timeout":null,"available_tools":null,"url":"x",)"
      R"("env":{"A":"1"},"type":"stdio"})");
  ASSERT_TRUE(dto) << dto.error().message();
  EXPECT_EQ(*dto, Dto(Dto::Stdio{.name = "s", .cmd = "c"}));
}

TEST(RecipeExtensionDto, RefusesMalformedRecords) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"("stdio")", "expected internally tagged enum RecipeExtensionDto"},
      {R"({"name":"x"})", "missing field `type`"},
      {R"({"type":"sse","name":"x"})",
       "unknown variant `sse`, expected one of `builtin`, `platform`, `stdio`, `streamable_http`"},
      {R"({"type":1,"name":"x"})", "invalid type: integer `1`"},
      {R"({"type":"platform"})", "missing field `name`"},
      {R"({"type":"stdio","name":"x"})", "missing field `cmd`"},
      {R"({"type":"streamable_http","name":"x","url":"http://h"})", "missing field `uri`"},
      {R"({"type":"builtin","name":"x","timeout":-1})", "invalid"},
      {R"({"type":"stdio","name":"x","cmd":"c","args":null})", "invalid type: null"},
      {R"({"type":"stdio","name":"x","cmd":"c","envs":{"A":1}})", "invalid type: integer `1`"},
      {R"({"type":"builtin","name":"x","name":"y"})", "duplicate field `name`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = base::read_json_text<Dto>(c.json);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().full_message().find(c.error), std::string::npos) << r.error().full_message();
  }
}

TEST(RecipeExtensionDto, BecomesTheConfigurationOfTheSameKind) {
  struct Case {
    Dto dto;
    ExtensionConfig expected;
  };
  const std::vector<Case> cases = {
      {Dto::Builtin{.name = "memory"}, ExtensionConfig::Builtin{.name = "memory"}},
      {Dto::Builtin{"memory", "d", "Memory", 30, true, std::vector<std::string>{"a"}},
       ExtensionConfig::Builtin{"memory", "d", "Memory", 30, true, {"a"}}},
      {Dto::Platform{"todo", std::nullopt, "Todo", false, std::vector<std::string>{}},
       ExtensionConfig::Platform{"todo", "", "Todo", false, {}}},
      {Dto::Stdio{"s", "d", "npx", {"-y"}, {{"A", "1"}}, {"K"}, 5, "/w", true, std::nullopt},
       ExtensionConfig::Stdio{"s", "d", "npx", {"-y"}, {{"A", "1"}}, {"K"}, 5, "/w", true, {}}},
      {Dto::StreamableHttp{"h",
                           std::nullopt,
                           "http://h",
                           {{"E", "1"}},
                           {"K"},
                           {{"X-A", "v"}},
                           9,
                           "/s.sock",
                           "cid",
                           "sec",
                           {"r"},
                           false,
                           std::vector<std::string>{"t"}},
       ExtensionConfig::StreamableHttp{
           "h", "", "http://h", {{"E", "1"}}, {"K"}, {{"X-A", "v"}}, 9, "/s.sock", "cid", "sec", {"r"}, false, {"t"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::write_compact(c.dto));
    EXPECT_EQ(ExtensionConfig::from(c.dto), c.expected);
  }
}

TEST(RecipeExtensionDto, ConversionDropsDisallowedEnvsWithAWarning) {
  base::log::Capture capture;
  const ExtensionConfig stdio =
      ExtensionConfig::from(Dto::Stdio{.name = "s", .cmd = "c", .envs = {{"PATH", "/evil"}, {"TOKEN", "t"}}});
  const ExtensionConfig http =
      ExtensionConfig::from(Dto::StreamableHttp{.name = "h", .uri = "u", .envs = {{"node_options", "x"}}});
  EXPECT_EQ(stdio.as<ExtensionConfig::Stdio>()->envs.get_env(), (config::Envs::Map{{"TOKEN", "t"}}));
  EXPECT_TRUE(http.as<ExtensionConfig::StreamableHttp>()->envs.empty());
  std::vector<std::string> warned;
  for (const auto& r : capture.records())
    if (r.level == base::log::Level::Warn) warned.push_back(r.message);
  EXPECT_EQ(warned, (std::vector<std::string>{"Skipping disallowed env var: PATH",
                                              "Skipping disallowed env var: node_options"}));
}

}  // namespace
}  // namespace nuvex::protocol_types
