#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "core/session/import_formats.hpp"
#include "core/session/session_fixture.hpp"

namespace nuvex::session::import_formats {
namespace {

using base::Json;

std::string fixture(const std::string& name) {
  auto text = base::read_file(std::string(NUVEX_FIXTURES_DIR) + "/interchange/" + name);
  EXPECT_TRUE(text) << name;
  return text ? *text : std::string();
}

Json parse(std::string_view text) {
  auto v = base::parse_json(text);
  EXPECT_TRUE(v) << v.error().full_message();
  return v ? *v : Json();
}

Json converted(std::string_view text) {
  auto out = convert_to_nuvex_session_json(text);
  EXPECT_TRUE(out) << out.error().full_message();
  return out ? parse(*out) : Json();
}

// Each fixture's session JSON is kept beside it; NUVEX_UPDATE_GOLDENS=1
// rewrites them after a deliberate change.
TEST(ImportFormatsTest, FixturesConvertToTheirSessionJson) {
  struct Case {
    const char* input;
    ImportFormat format;
    const char* golden;
  };
  for (const Case& c : {Case{"claude_code.jsonl", ImportFormat::ClaudeCode, "claude_code.session.json"},
                        Case{"codex.jsonl", ImportFormat::Codex, "codex.session.json"},
                        Case{"pi.jsonl", ImportFormat::Pi, "pi.session.json"},
                        Case{"native.json", ImportFormat::Native, "native.session.json"}}) {
    SCOPED_TRACE(c.input);
    const std::string text = fixture(c.input);
    EXPECT_EQ(detect_format(text), c.format);
    auto out = convert_to_nuvex_session_json(text);
    ASSERT_TRUE(out) << out.error().full_message();
    const std::string golden_path = std::string(NUVEX_FIXTURES_DIR) + "/interchange/" + c.golden;
    if (std::getenv("NUVEX_UPDATE_GOLDENS")) {
      std::ofstream(golden_path, std::ios::binary) << *out << "\n";
      continue;
    }
    EXPECT_EQ(*out + "\n", fixture(c.golden));
  }
}

TEST(ImportFormatsTest, SessionJsonHasItsKeysInOrder) {
  const Json session = converted(fixture("pi.jsonl"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : session.items()) keys.push_back(key);
  EXPECT_EQ(
      keys,
      (std::vector<std::string>{
          "id",         "working_dir",        "name",         "user_set_name",     "session_type",     "created_at",
          "updated_at", "extension_data",     "usage",        "accumulated_usage", "accumulated_cost", "schedule_id",
          "recipe",     "user_recipe_values", "conversation", "message_count",     "provider_name",    "model_config",
          "nuvex_mode", "archived_at",        "project_id"}));
  EXPECT_EQ(session["created_at"], "2025-05-03T12:00:00+00:00");
  EXPECT_EQ(session["accumulated_cost"], 0.5);
  Json usage_keys = Json::array();
  for (const auto& [key, value] : session["usage"].items()) usage_keys.push_back(key);
  EXPECT_EQ(usage_keys, Json::parse(R"(["input_tokens","output_tokens","total_tokens","cache_read_input_tokens",
                                       "cache_write_input_tokens"])"));
}

TEST(ImportFormatsTest, SummarizeFirstLine) {
  const std::string eighty(80, 'a');
  std::string many_bytes;
  for (int i = 0; i < 81; ++i) many_bytes += "\u00e9";
  EXPECT_EQ(summarize_first_line(eighty), eighty);
  EXPECT_EQ(summarize_first_line(eighty + "b"), std::string(77, 'a') + "...");
  std::string expected;
  for (int i = 0; i < 77; ++i) expected += "\u00e9";
  EXPECT_EQ(summarize_first_line(many_bytes), expected + "...");
  EXPECT_EQ(summarize_first_line("\n\n  Hello \nworld"), "Hello");
  EXPECT_EQ(summarize_first_line(" \n\t"), "");
}

TEST(ImportFormatsTest, NestLegacyTokenFieldsAddsOnlyWhatIsMissing) {
  Json object = Json::parse(R"({"usage":"kept","accumulated_input_tokens":4,"input_tokens":1})");
  nest_legacy_token_fields(object);
  EXPECT_EQ(object.dump(), R"({"usage":"kept","accumulated_input_tokens":4,"input_tokens":1,)"
                           R"("accumulated_usage":{"input_tokens":4,"output_tokens":null,"total_tokens":null,)"
                           R"("cache_read_input_tokens":null,"cache_write_input_tokens":null}})");
  const Json before = object;
  nest_legacy_token_fields(object);
  EXPECT_EQ(object, before);
}

TEST(ImportFormatsTest, DetectFormat) {
  struct Case {
    const char* text;
    ImportFormat format;
  };
  for (const Case& c : {
           Case{"", ImportFormat::Native},
           Case{R"({"working_dir":"/x","id":"a"})", ImportFormat::Native},
           Case{"{\n  \"workingDir\": \"/x\"\n}", ImportFormat::Native},
           Case{"\n{\"type\":\"session_meta\"}\n", ImportFormat::Codex},
           Case{R"({"type":"session","version":null})", ImportFormat::Pi},
           Case{R"({"type":"session","cwd":"/","id":"i"})", ImportFormat::Pi},
           Case{R"({"type":"session","cwd":"/"})", ImportFormat::Native},
           Case{R"({"type":"session","sessionId":"s"})", ImportFormat::ClaudeCode},
           Case{"{\"sessionId\":\"s\"}", ImportFormat::ClaudeCode},  // at the five-line look
           Case{"{\"a\":1}\r\nnot json\n{\"sessionId\":\"s\",\"type\":\"user\"}", ImportFormat::ClaudeCode},
           Case{"{}\n{}\n{}\n\n{}\n{}\n{\"sessionId\":\"s\"}", ImportFormat::Native},
       }) {
    EXPECT_EQ(detect_format(c.text), c.format) << c.text;
  }
}

TEST(ImportFormatsTest, NativeTextPassesThroughCompactOrUnchanged) {
  EXPECT_EQ(*convert_to_nuvex_session_json(""), "");
  EXPECT_EQ(*convert_to_nuvex_session_json("[1, 2]"), "[1, 2]");
  EXPECT_EQ(*convert_to_nuvex_session_json("{\"working_dir\": \"/x\", \"usage\": null}"),
            R"({"working_dir":"/x","usage":null,"accumulated_usage":{"input_tokens":null,"output_tokens":null,)"
            R"("total_tokens":null,"cache_read_input_tokens":null,"cache_write_input_tokens":null}})");
}

TEST(ImportFormatsTest, ConverterErrors) {
  EXPECT_EQ(claude_code::convert("garbage\n\n").error().message(), "Claude Code import: no parseable JSON lines");
  EXPECT_EQ(codex::convert("garbage").error().message(), "Codex import: no parseable JSON lines");
  EXPECT_EQ(pi::convert(" \n\n").error().message(), "Pi import: empty file");
  EXPECT_TRUE(pi::convert("{oops").error().message().starts_with("Pi import: header is not valid JSON: "));
  EXPECT_EQ(pi::convert(R"({"type":"header"})").error().message(), "Pi import: missing session header");
}

TEST(ImportFormatsTest, ClaudeCodeFallbacks) {
  // Title-only transcript, and one without any session id.
  Json titled = converted(R"({"type":"summary","sessionId":"","uuid":"1"}
{"type":"ai-title","aiTitle":"Refactor parser","sessionId":"s2"})");
  EXPECT_EQ(titled["id"], "");
  EXPECT_EQ(titled["name"], "Refactor parser");
  EXPECT_EQ(titled["message_count"], 0);
  EXPECT_EQ(titled["usage"].dump(), R"({"input_tokens":0,"output_tokens":0,"total_tokens":0,)"
                                    R"("cache_read_input_tokens":null,"cache_write_input_tokens":null})");

  auto bare = claude_code::convert(
      R"({"type":"assistant","timestamp":"not a time","message":{"content":[{"type":"tool_use","input":[1]}]}})");
  ASSERT_TRUE(bare);
  Json session = parse(*bare);
  EXPECT_EQ(session["name"], "Imported Claude Code session imported");
  const Json& call = session["conversation"][0]["content"][0];
  EXPECT_EQ(call["toolCall"]["value"]["name"], "unknown_tool");
  EXPECT_EQ(call["toolCall"]["value"]["arguments"], Json::object());
  EXPECT_EQ(session["created_at"], session["updated_at"]);
}

// A long transcript is read in several runs of lines at once; the result
// must be the one the whole session tree writes, with the session's facts
// taken from wherever in the file they first appear.
TEST(ImportFormatsTest, ClaudeCodeLongTranscriptMatchesTheWholeSessionTree) {
  const std::string early = "2025-03-01T10:00:00Z";
  const std::string late = "2025-03-02T08:30:00.250Z";
  std::string text = "{\"type\":\"summary\",\"cwd\":\"/first\"}\n";
  std::vector<conversation::Message> messages;
  std::int64_t input = 0;
  for (int i = 0; text.size() < (9u << 20); ++i) {
    text += R"({"type":"assistant","timestamp":")" + early +
            R"(","message":{"content":[{"type":"text","text":"reply )" + std::to_string(i) +
            R"("},{"type":"tool_use","id":"t)" + std::to_string(i) +
            R"(","name":"Bash","input":{"k":[1,2]}}],"usage":{"input_tokens":)" + std::to_string(i) +
            R"(,"output_tokens":7}}})" "\n";
    mcp::CallToolRequestParams call;
    call.name = "Bash";
    call.arguments = Json::parse(R"({"k":[1,2]})");
    messages.push_back(conversation::Message::assistant()
                           .with_text("reply " + std::to_string(i))
                           .with_tool_request("t" + std::to_string(i), std::move(call)));
    messages.back().created = 1740823200;
    input += i;
    // Skipped lines, a duplicated key among them, do not count anywhere.
    if (i % 5000 == 3) text += "not json\n\n \r\n{\"sessionId\":\"dupe\",\"cwd\":\"/a\",\"cwd\":\"/b\"}\n";
  }
  text += R"({"type":"user","cwd":"/late","sessionId":"late-id","timestamp":")" + late +
          R"(","message":{"content":"Late question"}})" "\n" R"({"type":"ai-title","aiTitle":"Late title"})" "\n";
  messages.push_back(conversation::Message::user().with_text("Late question"));
  messages.back().created = 1740904200;

  ImportedSession expected;
  expected.id = "late-id";
  expected.working_dir = "/first";
  expected.name = "Late title";
  expected.created_at = *base::parse_rfc3339(early);
  expected.updated_at = *base::parse_rfc3339(late);
  const auto output = static_cast<std::int64_t>(messages.size() - 1) * 7;
  expected.usage.input_tokens = static_cast<std::int32_t>(input);
  expected.usage.output_tokens = static_cast<std::int32_t>(output);
  expected.usage.total_tokens = static_cast<std::int32_t>(input + output);
  expected.messages = std::move(messages);

  auto out = claude_code::convert(text);
  ASSERT_TRUE(out) << out.error().full_message();
  EXPECT_TRUE(*out == build_session_json(std::move(expected)).dump(2));
}

TEST(ImportFormatsTest, CodexNamesAndUsage) {
  Json only_markers = converted(R"({"type":"session_meta","payload":{"id":"c1"}}
{"type":"response_item","payload":{"type":"message","role":"user","content":"# AGENTS.md rules"}}
{"type":"response_item","payload":{"type":"message","role":"user","content":"   "}})");
  EXPECT_EQ(only_markers["name"], "Imported Codex session c1");
  EXPECT_EQ(only_markers["message_count"], 1);
  for (const auto& [key, value] : only_markers["usage"].items()) EXPECT_TRUE(value.is_null()) << key;

  Json output_only = converted(R"({"type":"session_meta","payload":{}}
{"type":"event_msg","payload":{"usage":{"output_tokens":9,"input_tokens":"5"}}}
{"type":"response_item","payload":{"type":"web_search_call","action":{"query":""}}})");
  EXPECT_EQ(output_only["id"], "imported");
  EXPECT_TRUE(output_only["usage"]["input_tokens"].is_null());
  EXPECT_EQ(output_only["usage"]["output_tokens"], 9);
  EXPECT_EQ(output_only["usage"]["total_tokens"], 9);
  const Json& call = output_only["conversation"][0]["content"][0];
  EXPECT_EQ(call["id"], "codex_websearch_2");
  EXPECT_EQ(call["toolCall"]["value"]["arguments"], Json::object());
  const Json& response = output_only["conversation"][1]["content"][0];
  EXPECT_EQ(response["toolResult"]["value"]["content"][0]["text"], "[web_search completed]");
}

TEST(ImportFormatsTest, PiEdgeCases) {
  Json header_only = converted(R"({"type":"session","version":1,"timestamp":"2025-01-02T03:04:05.250Z"})");
  EXPECT_EQ(header_only["created_at"], "2025-01-02T03:04:05.250+00:00");
  EXPECT_EQ(header_only["updated_at"], header_only["created_at"]);
  EXPECT_EQ(header_only["name"], "Imported pi session imported");
  EXPECT_EQ(header_only["usage"]["total_tokens"], 0);
  EXPECT_TRUE(header_only["accumulated_cost"].is_null());

  const std::string tag = "\xf3\xa0\x80\x81";  // U+E0001
  Json cleaned = converted(R"({"type":"session","version":1}
{"type":"message","message":{"role":"toolResult","isError":"true","content":"done"}}
{"type":"message","message":{"role":"toolResult","isError":true,"content":"bad"}}
{"type":"message","message":{"role":"bashExecution","command":"x","output":"o","exitCode":-1}}
{"type":"message","message":{"summary":"s","usage":{"cost":{"total":-1}}}}
{"type":"message","message":{"role":"assistant","content":[{"type":"toolCall","arguments":{"k)" +
                           tag + R"(":{"n":"v)" + tag + R"("}}},{"type":"thinking","thinking":")" + tag + R"("}]}})");
  const Json& conv = cleaned["conversation"];
  EXPECT_EQ(conv[0]["content"][0]["toolResult"]["status"], "success");
  EXPECT_EQ(conv[1]["content"][0]["toolResult"]["status"], "error");
  EXPECT_EQ(conv[3]["content"][0]["toolResult"]["value"]["content"][0]["text"], "exit -1\no");
  EXPECT_EQ(conv[4]["content"][0]["text"], "[] s");
  EXPECT_EQ(conv[5]["content"][0]["toolCall"]["value"]["arguments"].dump(), R"({"k":{"n":"v"}})");
  EXPECT_EQ(conv[5]["content"][1]["thinking"], "");
  EXPECT_TRUE(cleaned["accumulated_cost"].is_null());
}

// --- storing an import ------------------------------------------------------

class ImportSessionTest : public testing::SessionFixture {};

TEST_F(ImportSessionTest, StoresEachFormatAsANewSession) {
  for (const char* name : {"claude_code.jsonl", "codex.jsonl", "pi.jsonl", "native.json"}) {
    SCOPED_TRACE(name);
    const std::string text = fixture(name);
    const Json expected = converted(text);
    auto stored = manager().storage()->import_session(text, SessionType::User, token_);
    ASSERT_TRUE(stored) << stored.error().full_message();
    EXPECT_NE(stored->id, expected["id"].get<std::string>());
    EXPECT_EQ(stored->name, expected["name"].get<std::string>());
    EXPECT_EQ(stored->working_dir.string(), expected["working_dir"].get<std::string>());
    EXPECT_EQ(stored->session_type, SessionType::User);
    ASSERT_TRUE(stored->conversation);
    // Stored messages get ids; everything else, error results included,
    // reads back as it was imported.
    auto comparable = [](Json m) {
      m.erase("id");
      return m;
    };
    Json messages = Json::array();
    for (const auto& m : stored->conversation->messages()) messages.push_back(comparable(conversation::to_json(m)));
    Json expected_messages = Json::array();
    for (const auto& m : expected["conversation"]) expected_messages.push_back(comparable(m));
    EXPECT_EQ(messages, expected_messages);
  }
  auto native = manager().list_sessions(token_);
  ASSERT_TRUE(native);
  EXPECT_EQ(native->size(), 4u);
}

TEST_F(ImportSessionTest, OwnJsonKeepsItsFields) {
  auto stored = manager().storage()->import_session(fixture("native.json"), std::nullopt, token_);
  ASSERT_TRUE(stored) << stored.error().full_message();
  EXPECT_TRUE(stored->user_set_name);
  EXPECT_EQ(stored->nuvex_mode, NuvexMode::Chat);
  EXPECT_TRUE(stored->extension_data.get_extension_state("todo", "v0").has_value());
}

TEST_F(ImportSessionTest, TextThatIsNoSessionFailsAndStoresNothing) {
  EXPECT_FALSE(manager().storage()->import_session("{\"working_dir\": 5}", SessionType::User, token_));
  EXPECT_FALSE(manager().storage()->import_session("not json", SessionType::User, token_));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), "0");
}

// A failure while the messages are written must not leave the new row in
// the listings.
TEST_F(ImportSessionTest, FailureAfterTheRowLeavesNoSession) {
  exec("CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  auto stored = manager().storage()->import_session(fixture("claude_code.jsonl"), SessionType::User, token_);
  ASSERT_FALSE(stored);
  EXPECT_NE(stored.error().full_message().find("disk says no"), std::string::npos);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), "0");
}

}  // namespace
}  // namespace nuvex::session::import_formats
