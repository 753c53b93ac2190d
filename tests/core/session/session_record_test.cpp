#include "core/session/session.hpp"

#include <gtest/gtest.h>

#include "base/time.hpp"

namespace nuvex::session {
namespace {

using base::Json;

Json minimal() {
  return Json::parse(R"({"id":"s1","working_dir":"/w","name":"n","created_at":"2023-11-14T22:13:20Z",
                         "updated_at":"2023-11-14T23:13:20+01:00","extension_data":{},"message_count":3})");
}

Result<Session> read(Json v) { return base::read_json_value<Session>(v); }

TEST(SessionType, TextFormsRoundTripAndUnknownTextsFail) {
  for (auto t : {SessionType::User, SessionType::Scheduled, SessionType::SubAgent, SessionType::Hidden,
                 SessionType::Terminal, SessionType::Gateway, SessionType::Acp}) {
    Json j = to_json(t);
    EXPECT_EQ(base::read_json_value<SessionType>(j).value(), t);
  }
  EXPECT_EQ(to_string(SessionType::SubAgent), "sub_agent");
  EXPECT_EQ(to_string(SessionType::Acp), "acp");
  for (const char* bad : {"User", "acp ", "subagent", ""}) {
    auto r = base::read_json_value<SessionType>(Json(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message().find("sub_agent"), std::string::npos) << r.error().message();
    EXPECT_FALSE(parse_session_type(bad)) << bad;
  }
  EXPECT_FALSE(base::read_json_value<SessionType>(Json(1)));
}

TEST(SessionRecord, DefaultsMatchAFreshSession) {
  Session s;
  EXPECT_FALSE(s.working_dir.empty());
  EXPECT_EQ(s.session_type, SessionType::User);
  EXPECT_EQ(s.created_at, TimePoint{});
  EXPECT_EQ(s.nuvex_mode, conversation::NuvexMode::Auto);
  EXPECT_EQ(s.message_count, 0u);
  EXPECT_EQ(s.usage, conversation::Usage{});
  EXPECT_TRUE(s.extension_data.empty());
}

TEST(SessionRecord, WritesAll24KeysInFieldOrderWithNulls) {
  Session s;
  s.id = "abc";
  s.working_dir = "/tmp/x";
  s.archived_at = base::parse_rfc3339("2023-11-14T22:13:20Z").value();
  s.usage.input_tokens = 7;
  auto j = session_to_json(s);
  ASSERT_TRUE(j) << j.error().message();
  std::vector<std::string> keys;
  for (auto& [k, v] : j->items()) keys.push_back(k);
  const std::vector<std::string> expected = {
      "id",           "working_dir",        "name",           "user_set_name",   "session_type",
      "created_at",   "updated_at",         "extension_data", "usage",           "accumulated_usage",
      "accumulated_cost", "schedule_id",    "recipe",         "user_recipe_values", "conversation",
      "message_count", "last_message_at",   "provider_name",  "model_config",    "nuvex_mode",
      "archived_at",  "project_id",         "parent_session_id", "last_message_snippet"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ((*j)["session_type"], "user");
  EXPECT_EQ((*j)["nuvex_mode"], "auto");
  EXPECT_EQ((*j)["created_at"], "1970-01-01T00:00:00Z");
  EXPECT_EQ((*j)["archived_at"], "2023-11-14T22:13:20Z");
  EXPECT_TRUE((*j)["last_message_at"].is_null());
  EXPECT_TRUE((*j)["recipe"].is_null());
  EXPECT_EQ((*j)["usage"].dump(),
            R"({"input_tokens":7,"output_tokens":null,"total_tokens":null,"cache_read_input_tokens":null,)"
            R"("cache_write_input_tokens":null})");
}

TEST(SessionRecord, JsonAndYamlRoundTrip) {
  Session s;
  s.id = "20260101_1";
  s.working_dir = "/home/u/p";
  s.name = "Fix the build";
  s.user_set_name = true;
  s.session_type = SessionType::Gateway;
  s.created_at = base::parse_rfc3339("2026-01-01T10:00:00Z").value();
  s.updated_at = base::parse_rfc3339("2026-01-01T11:00:00Z").value();
  s.extension_data.set_extension_state("todo", "v0", Json::parse(R"({"content":"x"})"));
  s.accumulated_usage.total_tokens = 99;
  s.accumulated_cost = 0.25;
  s.recipe = Json::parse(R"({"title":"t","instructions":"i"})");
  s.user_recipe_values = std::map<std::string, std::string>{{"k", "v"}};
  s.conversation = conversation::Conversation();
  s.message_count = 4;
  s.last_message_at = s.updated_at;
  s.provider_name = "openai";
  s.model_config = provider_types::ModelConfig("gpt-4o");
  s.nuvex_mode = conversation::NuvexMode::SmartApprove;
  s.parent_session_id = "p";
  s.last_message_snippet = "hello";

  auto pretty = write_session_pretty(s);
  ASSERT_TRUE(pretty);
  EXPECT_NE(pretty->find("\n  \"working_dir\""), std::string::npos);
  auto back = base::read_json_text<Session>(*pretty);
  ASSERT_TRUE(back) << back.error().message();
  // The stored form never carries the context limit, so compare the written forms.
  EXPECT_EQ(write_session_compact(*back).value(), write_session_compact(s).value());
  EXPECT_EQ(back->name, s.name);
  EXPECT_EQ(back->nuvex_mode, s.nuvex_mode);

  auto yaml = write_session_yaml(s);
  ASSERT_TRUE(yaml);
  EXPECT_LT(yaml->find("id:"), yaml->find("working_dir:"));
  EXPECT_LT(yaml->find("project_id:"), yaml->find("last_message_snippet:"));
  auto from_yaml = base::read_yaml_text<Session>(*yaml);
  ASSERT_TRUE(from_yaml) << from_yaml.error().message();
  EXPECT_EQ(write_session_compact(*from_yaml).value(), write_session_compact(s).value());
}

TEST(SessionRecord, InvalidUtf8WorkingDirFailsEveryForm) {
  Session s;
  s.working_dir = std::string("/tmp/\xff\xfe");
  for (auto r : {write_session_compact(s), write_session_pretty(s), write_session_yaml(s)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "path contains invalid UTF-8 characters");
  }
}

TEST(SessionRecord, MissingOptionalKeysTakeDefaults) {
  auto s = read(minimal());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->session_type, SessionType::User);
  EXPECT_FALSE(s->user_set_name);
  EXPECT_EQ(s->nuvex_mode, conversation::NuvexMode::Auto);
  EXPECT_EQ(s->usage, conversation::Usage{});
  EXPECT_EQ(s->message_count, 3u);
  EXPECT_EQ(s->updated_at, base::parse_rfc3339("2023-11-14T22:13:20Z").value());
  EXPECT_FALSE(s->recipe || s->conversation || s->model_config || s->archived_at || s->last_message_at);
}

TEST(SessionRecord, DescriptionIsASecondNameKey) {
  Json v = minimal();
  v.erase("name");
  v["description"] = "old style";
  auto s = read(v);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "old style");
}

struct ReadFailure {
  const char* label;
  void (*edit)(Json&);
  const char* error;
};

TEST(SessionRecord, ReadFailures) {
  const ReadFailure cases[] = {
      {"no message_count", [](Json& v) { v.erase("message_count"); }, "missing field `message_count`"},
      {"no id", [](Json& v) { v.erase("id"); }, "missing field `id`"},
      {"no extension_data", [](Json& v) { v.erase("extension_data"); }, "missing field `extension_data`"},
      {"no created_at", [](Json& v) { v.erase("created_at"); }, "missing field `created_at`"},
      {"no name", [](Json& v) { v.erase("name"); }, "missing field `name`"},
      {"name and description", [](Json& v) { v["description"] = "d"; }, "duplicate field `name`"},
      {"unknown type", [](Json& v) { v["session_type"] = "User"; }, "unknown variant"},
      {"count is text", [](Json& v) { v["message_count"] = "3"; }, "invalid type"},
      {"negative count", [](Json& v) { v["message_count"] = -1; }, ""},
      {"bad date", [](Json& v) { v["updated_at"] = "yesterday"; }, ""},
      {"null name", [](Json& v) { v["name"] = nullptr; }, "invalid type"},
      {"values not strings", [](Json& v) { v["user_recipe_values"] = Json::parse(R"({"k":1})"); }, "invalid type"},
      {"bad mode", [](Json& v) { v["nuvex_mode"] = "Auto"; }, "unknown variant"},
  };
  for (const auto& c : cases) {
    Json v = minimal();
    c.edit(v);
    auto r = read(v);
    ASSERT_FALSE(r) << c.label;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.label << ": " << r.error().message();
  }
}

TEST(SessionRecord, DuplicateKeysInTextFail) {
  auto r = base::read_json_text<Session>(
      R"({"id":"a","id":"b","working_dir":"/","name":"","created_at":"2023-11-14T22:13:20Z",)"
      R"("updated_at":"2023-11-14T22:13:20Z","extension_data":{},"message_count":0})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("duplicate field `id`"), std::string::npos);
}

TEST(SessionRecord, UnknownKeysAndNullOptionalsAreAccepted) {
  Json v = minimal();
  v["surprise"] = Json::array();
  v["schedule_id"] = nullptr;
  v["archived_at"] = nullptr;
  auto s = read(v);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE(s->schedule_id);
}

TEST(SessionModelConfig, AzureKeepsStoredNameAndParams) {
  const std::string stored = R"({"model_name":"o3-mini-high","toolshim":false,"request_params":{"x":1}})";
  auto azure = deserialize_session_model_config(stored, std::string("azure_foundry"));
  ASSERT_TRUE(azure);
  EXPECT_EQ(azure->model_name, "o3-mini-high");
  ASSERT_TRUE(azure->request_params);
  EXPECT_EQ(Json(*azure->request_params).dump(), R"({"x":1})");

  auto other = deserialize_session_model_config(stored, std::string("openai"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->model_name, "o3-mini");
  EXPECT_EQ(other->request_param<std::string>("x"), std::nullopt);

  auto no_params = deserialize_session_model_config(R"({"model_name":"gpt-5-high","toolshim":false})", std::string("azure_foundry"));
  ASSERT_TRUE(no_params);
  EXPECT_EQ(no_params->model_name, "gpt-5-high");
  EXPECT_FALSE(no_params->request_params);
}

TEST(SessionModelConfig, UnreadableTextGivesAbsent) {
  EXPECT_FALSE(deserialize_session_model_config(std::nullopt, std::nullopt));
  EXPECT_FALSE(deserialize_session_model_config("{not json", std::nullopt));
  EXPECT_FALSE(deserialize_session_model_config("[]", std::string("openai")));
}

}  // namespace
}  // namespace nuvex::session
