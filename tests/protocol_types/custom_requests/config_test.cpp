#include "protocol_types/custom_requests/config.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol_types/custom_requests/golden.hpp"
#include "protocol_types/custom_requests/log_form.hpp"

namespace nuvex::protocol_types {
namespace {

using base::Json;
using golden::refusal;
using golden::round_trip;
using golden::written;

constexpr const char* kStdioServer =
    R"({"name":"fs","command":"npx","args":["-y","server-fs"],"env":[{"name":"HOME","value":"/h"}]})";

TEST(ConfigRecords, RequestsReadAndWriteInTableOrder) {
  struct Case {
    std::string (*run)(std::string_view);
    const char* in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {round_trip<ConfigReadRequest>, R"({"key":"NUVEX_MODEL"})", R"({"key":"NUVEX_MODEL","isSecret":false})"},
      {round_trip<ConfigUpsertRequest>, R"({"value":null,"key":"k"})", R"({"key":"k","value":null,"isSecret":false})"},
      {round_trip<ConfigUpsertRequest>, R"({"key":"k","value":{"a":[1,true]},"isSecret":true})",
       R"({"key":"k","value":{"a":[1,true]},"isSecret":true})"},
      {round_trip<ConfigRemoveRequest>, R"(["k",true])", R"({"key":"k","isSecret":true})"},
      {round_trip<ConfigReadAllRequest>, R"({"x":1})", R"({})"},
      {round_trip<AddConfigExtensionRequest>, R"({"extension":{"name":"developer","type":"builtin"}})",
       R"({"extension":{"type":"builtin","name":"developer"},"enabled":false})"},
      {round_trip<SetConfigExtensionEnabledRequest>, R"({"enabled":true,"configKey":"developer"})",
       R"({"configKey":"developer","enabled":true})"},
      {round_trip<RemoveConfigExtensionRequest>, R"({"configKey":"developer"})", R"({"configKey":"developer"})"},
      {round_trip<PreferencesReadRequest>, R"({})", R"({"keys":[]})"},
      {round_trip<PreferencesReadRequest>, R"({"keys":["nuvexThinkingEffort",{"voiceDictationProvider":null}]})",
       R"({"keys":["nuvexThinkingEffort","voiceDictationProvider"]})"},
      {round_trip<PreferencesSaveRequest>, R"({"values":[{"key":"autoCompactThreshold"}]})",
       R"({"values":[{"key":"autoCompactThreshold","value":null}]})"},
      {round_trip<PreferencesSaveRequest>, R"({"values":[{"value":["ok"],"key":"voiceAutoSubmitPhrases"}]})",
       R"({"values":[{"key":"voiceAutoSubmitPhrases","value":["ok"]}]})"},
      {round_trip<DefaultsSaveRequest>, R"({"providerId":"openai"})", R"({"providerId":"openai"})"},
      {round_trip<DefaultsSaveRequest>, R"({"providerId":"openai","modelId":"gpt"})",
       R"({"providerId":"openai","modelId":"gpt"})"},
      {round_trip<DefaultsClearRequest>, R"([])", R"({})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(c.in), c.out) << c.in;
}

TEST(ConfigRecords, ExtensionsReadTheTagAnywhereAndWriteItFirst) {
  struct Case {
    const char* in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {R"({"name":"memory","type":"builtin"})", R"({"type":"builtin","name":"memory"})"},
      {R"({"type":"builtin","name":"m","description":"d","display_name":"M","timeout":30,"bundled":true,)"
       R"("available_tools":[],"unknown":1})",
       R"({"type":"builtin","name":"m","description":"d","display_name":"M","timeout":30,"bundled":true,)"
       R"("available_tools":[]})"},
      // A platform extension has no timeout.
      {R"({"type":"platform","name":"todo","timeout":5,"bundled":false,"available_tools":["todo_write"]})",
       R"({"type":"platform","name":"todo","bundled":false,"available_tools":["todo_write"]})"},
      // Empty envKeys and scopes are left out and read back as empty.
      {R"({"type":"mcp","server":{"name":"fs","command":"npx","args":[],"env":[]},"envKeys":[],"scopes":[]})",
       R"({"type":"mcp","server":{"name":"fs","command":"npx","args":[],"env":[]}})"},
      {R"({"type":"mcp","server":{"type":"http","name":"h","url":"http://h","headers":[]},"envKeys":["TOKEN"],)"
       R"("description":"d","timeout":60,"socket":"/s","clientId":"c","clientSecretKey":"CLIENT_SECRET",)"
       R"("scopes":["read"],"bundled":false,"available_tools":["t"]})",
       R"({"type":"mcp","server":{"type":"http","name":"h","url":"http://h","headers":[]},"envKeys":["TOKEN"],)"
       R"("description":"d","timeout":60,"socket":"/s","clientId":"c","clientSecretKey":"CLIENT_SECRET",)"
       R"("scopes":["read"],"bundled":false,"available_tools":["t"]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip<NuvexExtension>(c.in), c.out) << c.in;

  auto mcp = base::read_json_text<NuvexExtension>(std::string(R"({"server":)") + kStdioServer + R"(,"type":"mcp"})");
  ASSERT_TRUE(mcp) << mcp.error().full_message();
  const auto* kind = std::get_if<NuvexExtension::Mcp>(&mcp->kind);
  ASSERT_NE(kind, nullptr);
  EXPECT_TRUE(kind->env_keys.empty());
  EXPECT_TRUE(kind->scopes.empty());
}

TEST(ConfigRecords, MalformedInputIsRefusedWithTheReadersText) {
  struct Case {
    std::string (*run)(std::string_view);
    const char* in;
    const char* error;
  };
  const std::vector<Case> cases = {
      {refusal<ConfigUpsertRequest>, R"({"key":"k"})", "missing field `value`"},
      {refusal<ConfigReadRequest>, R"({"key":"k","isSecret":"yes"})",
       R"(invalid type: string "yes", expected a boolean)"},
      {refusal<SetConfigExtensionEnabledRequest>, R"({"configKey":"k"})", "missing field `enabled`"},
      {refusal<DefaultsSaveRequest>, R"(42)", "invalid type: integer `42`, expected struct DefaultsSaveRequest"},
      {refusal<AddConfigExtensionRequest>, R"({})", "missing field `extension`"},
      {refusal<NuvexExtension>, R"({"name":"x"})", "missing field `type`"},
      {refusal<NuvexExtension>, R"({"type":"stdio","name":"x"})",
       "unknown variant `stdio`, expected one of `builtin`, `platform`, `mcp`"},
      {refusal<NuvexExtension>, R"({"type":"builtin"})", "missing field `name`"},
      {refusal<NuvexExtension>, R"({"type":"mcp"})", "missing field `server`"},
      {refusal<NuvexExtension>, R"("developer")",
       R"(invalid type: string "developer", expected internally tagged enum NuvexExtension)"},
      {refusal<NuvexExtension>, R"({"type":7,"name":"x"})", "invalid type: integer `7`, expected variant identifier"},
      {refusal<AddConfigExtensionRequest>, R"({"extension":{"type":"mcp","server":{"name":"fs"}}})",
       "missing field `command`"},
      {refusal<PreferenceValue>, R"({"key":"theme","value":1})",
       "unknown variant `theme`, expected one of `autoCompactThreshold`, `nuvexThinkingEffort`, "
       "`voiceAutoSubmitPhrases`, `voiceDictationProvider`, `voiceDictationPreferredMic`"},
      {refusal<PreferenceValue>, R"({"value":1})", "missing field `key`"},
      {refusal<PreferencesReadRequest>, R"({"keys":null})", "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(c.in), c.error) << c.in;
}

TEST(ConfigRecords, ResponsesWriteAbsentValuesAsTheirTablesSay) {
  EXPECT_EQ(written(DefaultsReadResponse{}), R"({"providerId":null,"modelId":null})");
  EXPECT_EQ(written(DefaultsReadResponse{.provider_id = "p"}), R"({"providerId":"p","modelId":null})");
  EXPECT_EQ(written(ConfigReadResponse{}), R"({"value":null})");
  EXPECT_EQ(written(ConfigReadAllResponse{}), R"({"config":{}})");
  EXPECT_EQ(written(ConfigReadAllResponse{.config = Json::parse(R"({"A":1,"B":"x"})")}),
            R"({"config":{"A":1,"B":"x"}})");
  GetConfigExtensionsResponse list;
  list.extensions.push_back({NuvexExtension::Builtin{.name = "developer"}, true, std::nullopt});
  list.extensions.push_back({NuvexExtension::Platform{.name = "todo"}, false, "todo"});
  list.warnings.push_back("w");
  EXPECT_EQ(written(list), R"({"extensions":[{"extension":{"type":"builtin","name":"developer"},"enabled":true},)"
                           R"({"extension":{"type":"platform","name":"todo"},"enabled":false,"configKey":"todo"}],)"
                           R"("warnings":["w"]})");
  EXPECT_EQ(written(PreferencesReadResponse{.values = {{PreferenceKey::VoiceDictationPreferredMic, Json()}}}),
            R"({"values":[{"key":"voiceDictationPreferredMic","value":null}]})");
}

TEST(ConfigRecords, LogFormsHideSecretValuesAndServerCredentials) {
  ConfigUpsertRequest secret{.key = "OPENAI_API_KEY", .value = "sk-1", .is_secret = true};
  EXPECT_EQ(base::to_compact(to_log_json(secret)), R"({"key":"OPENAI_API_KEY","value":"***","isSecret":true})");
  ConfigUpsertRequest plain{.key = "NUVEX_MODEL", .value = "gpt", .is_secret = false};
  EXPECT_EQ(base::to_compact(to_log_json(plain)), R"({"key":"NUVEX_MODEL","value":"gpt","isSecret":false})");

  auto add = base::read_json_text<AddConfigExtensionRequest>(
      R"({"extension":{"type":"mcp","server":{"type":"http","name":"h","url":"http://h","headers":[)"
      R"({"name":"Authorization","value":"Bearer t"},{"name":"X-Trace","value":"1"}]}},"enabled":true})");
  ASSERT_TRUE(add) << add.error().full_message();
  EXPECT_EQ(base::to_compact(to_log_json(*add)),
            R"({"extension":{"type":"mcp","server":{"type":"http","name":"h","url":"http://h","headers":[)"
            R"({"name":"Authorization","value":"***"},{"name":"X-Trace","value":"1"}]}},"enabled":true})");

  auto stdio = base::read_json_text<NuvexExtension>(std::string(R"({"type":"mcp","server":)") + kStdioServer + "}");
  ASSERT_TRUE(stdio);
  EXPECT_EQ(base::to_compact(to_log_json(*stdio)),
            R"({"type":"mcp","server":{"name":"fs","command":"npx","args":["-y","server-fs"],)"
            R"("env":[{"name":"HOME","value":"***"}]}})");
}

}  // namespace
}  // namespace nuvex::protocol_types
