#include "acp/methods/dispatch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "acp/agent.hpp"
#include "acp/handler.hpp"
#include "acp/live_voice.hpp"
#include "acp/methods/providers.hpp"
#include "acp_sdk/agent_side.hpp"
#include "acp_sdk/errors.hpp"
#include "base/deadline.hpp"
#include "base/log.hpp"
#include "core/session/session_manager.hpp"
#include "fakes/memory_transport.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "jsonrpc/peer.hpp"

namespace nuvex::jsonrpc {
// Failures show the error as it goes over the wire.
void PrintTo(const ErrorObject& error, std::ostream* out) { *out << base::to_compact(to_json(error)); }
}  // namespace nuvex::jsonrpc

namespace nuvex::acp {
namespace {

using base::Json;
using jsonrpc::ErrorObject;

// Error records of every thread (custom requests run on pool threads),
// installed once for the whole binary: a replaced sink is never freed.
struct ErrorLog {
  std::mutex mu;
  std::vector<base::log::Record> records;
};

ErrorLog& error_log() {
  struct Sink : base::log::Sink {
    explicit Sink(ErrorLog* log) : log(log) {}
    bool enabled(base::log::Level level, std::string_view) const override { return level == base::log::Level::Error; }
    void write(const base::log::Record& record) override {
      std::lock_guard lock(log->mu);
      log->records.push_back(record);
    }
    ErrorLog* log;
  };
  static ErrorLog* log = [] {
    auto* made = new ErrorLog;
    base::log::set_sink(std::make_unique<Sink>(made));
    return made;
  }();
  return *log;
}

std::string field(const base::log::Record& record, std::string_view key) {
  for (const auto& [k, v] : record.fields)
    if (k == key) return v;
  return "<absent>";
}

ErrorObject seam(std::string_view method) {
  return acp_sdk::internal_error(Json("'" + std::string(method) + "' is not available yet"));
}

// One row of the method table as the tests see it: a request the record's
// own writer made from its defaults, and that request with its first member
// given a value of another JSON type.
struct Row {
  std::string_view name;
  bool seam;
  bool unread;
  Json good;
  std::optional<Json> mistyped;
};

template <class Request>
Row make_row(std::string_view name, bool is_seam) {
  Row row{name, is_seam, false, Json::object(), std::nullopt};
  if constexpr (std::is_same_v<Request, custom_records::UnreadParams>) {
    row.unread = true;
  } else {
    row.good = base::to_json_value(Request{});
    if (row.good.is_object()) {
      for (auto& [key, value] : row.good.items()) {
        if (value.is_null()) continue;
        Json bad = row.good;
        bad[key] = value.is_string() ? Json(7) : Json("x");
        row.mistyped = std::move(bad);
        break;
      }
    }
  }
  return row;
}

std::vector<Row> all_rows() {
  std::vector<Row> rows;
#define NUVEX_TEST_ROW(state, name, Request, Response, handler) \
  rows.push_back(make_row<custom_records::Request>(name, std::string_view(#state) == "seam"));
  NUVEX_ACP_CUSTOM_METHODS(NUVEX_TEST_ROW)
#undef NUVEX_TEST_ROW
  return rows;
}

class CustomDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto manager = session::SessionManager::create(data_.path());
    ASSERT_TRUE(manager.has_value()) << manager.error().full_message();
    sessions_ = std::make_shared<session::SessionManager>(std::move(*manager));

    NuvexAcpAgentParts parts;
    parts.session_manager = sessions_;
    parts.live_voice = LiveVoiceService::from_config(nullptr);
    agent_ = NuvexAcpAgent::create(std::move(parts));

    error_log();

    // The connection as `nuvex acp` serves it: the ACP handler hands every
    // request it does not know to the agent's custom-method entry.
    auto pipes = fakes::connected_transports();
    server_ = std::thread([agent = agent_, transport = std::move(pipes.a)]() mutable {
      (void)acp_sdk::serve_agent_side("custom-dispatch-test", std::move(transport),
                                      std::make_shared<NuvexAcpHandler>(agent));
    });
    client_ = jsonrpc::Peer::start(std::move(pipes.b), {});
  }

  void TearDown() override {
    client_->close();
    server_.join();
  }

  jsonrpc::Response call(std::string_view method, Json params) {
    return client_->request(method, std::move(params), {}, base::deadline_after(std::chrono::seconds(20)));
  }

  // The error answer of a request that must fail.
  ErrorObject fails(std::string_view method, Json params) {
    auto answer = call(method, params);
    if (answer) {
      ADD_FAILURE() << method << " " << params.dump() << " answered " << answer->dump();
      return {};
    }
    if (answer.error().kind != jsonrpc::CallError::Kind::Remote) {
      ADD_FAILURE() << method << " got no answer: " << answer.error().detail;
      return {};
    }
    return answer.error().remote;
  }

  std::vector<base::log::Record> errors_logged() {
    std::lock_guard lock(error_log().mu);
    return error_log().records;
  }

  // The dispatcher's answer without the entry in front of it.
  std::expected<Json, ErrorObject> direct(std::string_view method, Json params) {
    return agent_->handle_custom_request(method, std::move(params), acp_sdk::ClientConnection{}, {});
  }

  std::string existing_session() {
    auto session = sessions_->create_session(data_.path(), "voice", session::SessionType::Acp,
                                             conversation::NuvexMode::Auto, base::CancellationToken{});
    EXPECT_TRUE(session.has_value());
    return session ? session->id : std::string();
  }

  fakes::SettingsRoot settings_{{"NUVEX_STATE_MACHINE", "NUVEX_PROVIDER", "NUVEX_MODEL"}};
  fakes::TempDir data_{"nuvex-custom-dispatch"};
  std::shared_ptr<session::SessionManager> sessions_;
  std::shared_ptr<NuvexAcpAgent> agent_;
  std::thread server_;
  std::shared_ptr<jsonrpc::Peer> client_;
};

TEST(CustomMethodTable, HoldsEachOfTheMethodNamesOnce) {
  const auto names = custom_method_names();
  EXPECT_EQ(names.size(), 110u);
  const std::set<std::string_view> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), names.size());
  for (std::string_view name : names) {
    EXPECT_TRUE(name.starts_with("_nuvex/unstable/")) << name;
    EXPECT_FALSE(name.ends_with("/")) << name;
    EXPECT_GT(name.size(), std::string_view("_nuvex/unstable/").size()) << name;
  }
}

// recipes/save's answer to a recipe with neither instructions nor prompt.
const ErrorObject kNoInstructions =
    acp_sdk::invalid_params(Json("recipe: Recipe must specify at least one of `instructions` or `prompt`."));

// The rows with bodies of their own; their answers to the records' defaults,
// without a state-machine engine, a scheduler or any recipe in the library.
ErrorObject local_inference_refusal() { return acp_sdk::invalid_params(Json("Local inference not enabled")); }

const std::map<std::string_view, std::expected<Json, ErrorObject>>& real_answers() {
  static const std::map<std::string_view, std::expected<Json, ErrorObject>> answers = {
      {"_nuvex/unstable/session/live-voice/availability",
       Json{{"status", "unavailable"},
            {"message", "Live voice is unavailable while Use Legacy Agent Loop is enabled"}}},
      {"_nuvex/unstable/session/live-voice/start",
       std::unexpected(acp_sdk::invalid_params(Json("Live voice is unavailable")))},
      {"_nuvex/unstable/session/live-voice/stop",
       std::unexpected(acp_sdk::resource_not_found(Json("Session is not accessible")))},
      {"_nuvex/unstable/recipes/save", std::unexpected(kNoInstructions)},
      {"_nuvex/unstable/recipes/list", Json{{"recipes", Json::array()}}},
      {"_nuvex/unstable/recipes/scan", Json{{"has_security_warnings", false}}},
      {"_nuvex/unstable/recipes/parse",
       std::unexpected(acp_sdk::invalid_params(Json("recipe: missing field `title`")))},
      {"_nuvex/unstable/recipes/decode",
       std::unexpected(acp_sdk::invalid_params(Json("deeplink: Failed to decode recipe deeplink")))},
      {"_nuvex/unstable/recipes/encode",
       Json{{"deeplink", "eyJ2ZXJzaW9uIjoiMS4wLjAiLCJ0aXRsZSI6IiIsImRlc2NyaXB0aW9uIjoiIn0"}}},
      {"_nuvex/unstable/recipes/delete", std::unexpected(acp_sdk::invalid_params(Json("recipe not found: ")))},
      {"_nuvex/unstable/recipes/to-yaml", Json{{"yaml", "version: \"1.0.0\"\ntitle: \"\"\ndescription: \"\"\n"}}},
      {"_nuvex/unstable/recipes/slash-command", std::unexpected(acp_sdk::invalid_params(Json("recipe not found: ")))},
      {"_nuvex/unstable/session/steer", std::unexpected(acp_sdk::invalid_params(Json("prompt must not be empty")))},
      {"_nuvex/unstable/tools/list", std::unexpected(acp_sdk::resource_not_found(Json("Session not found: ")))},
      {"_nuvex/unstable/tools/call", std::unexpected(acp_sdk::resource_not_found(Json("Session not found: ")))},
      {"_nuvex/unstable/tools/permissions/set", Json::object()},
      {"_nuvex/unstable/resources/read", std::unexpected(acp_sdk::resource_not_found(Json("Session not found: ")))},
      {"_nuvex/unstable/config/prompts/list", nullptr},
      {"_nuvex/unstable/apps/list", nullptr},
      {"_nuvex/unstable/apps/export", std::unexpected(acp_sdk::resource_not_found(Json("App '' not found")))},
      {"_nuvex/unstable/apps/import",
       std::unexpected(acp_sdk::invalid_params(Json("No NuvexApp JSON-LD metadata found in HTML")))},
      {"_nuvex/unstable/apps/delete", std::unexpected(acp_sdk::resource_not_found(Json("App '' not found")))},
      {"_nuvex/unstable/config/prompts/get",
       std::unexpected(acp_sdk::invalid_params(Json("Prompt template '' not found")))},
      {"_nuvex/unstable/config/prompts/save",
       std::unexpected(acp_sdk::invalid_params(Json("Prompt template '' not found")))},
      {"_nuvex/unstable/config/prompts/reset",
       std::unexpected(acp_sdk::invalid_params(Json("Prompt template '' not found")))},
      {"_nuvex/unstable/sources/list", nullptr},
      {"_nuvex/unstable/sources/create",
       std::unexpected(acp_sdk::invalid_params(Json("Skill name must not be empty")))},
      {"_nuvex/unstable/sources/update",
       std::unexpected(acp_sdk::invalid_params(Json("Skill name must not be empty")))},
      {"_nuvex/unstable/sources/delete",
       std::unexpected(acp_sdk::invalid_params(Json("Source path must not be empty")))},
      {"_nuvex/unstable/sources/export",
       std::unexpected(acp_sdk::invalid_params(Json("Source path must not be empty")))},
      // The JSON reader's own words.
      {"_nuvex/unstable/sources/import", nullptr},
      {"_nuvex/unstable/agent-mentions/list",
       std::unexpected(acp_sdk::invalid_params(Json("Either cwd or sessionId is required")))},
      {"_nuvex/unstable/slash-commands/list", nullptr},
      // Stamped with the time it was made: checked for its level below.
      {"_nuvex/unstable/diagnostics/get", nullptr},
      {"_nuvex/unstable/providers/config/authenticate",
       std::unexpected(acp_sdk::invalid_params(Json("Unknown provider: Unknown provider: ")))},
      {"_nuvex/unstable/config/read", Json{{"value", nullptr}}},
      // What the settings hold, which the store's migrations fill in: the
      // answer must be the handler's own.
      {"_nuvex/unstable/config/read-all", nullptr},
      {"_nuvex/unstable/config/extensions/list", nullptr},
      {"_nuvex/unstable/config/extensions/add", Json::object()},
      // The add before it stored the nameless built-in of the default record.
      {"_nuvex/unstable/config/extensions/set-enabled", Json::object()},
      {"_nuvex/unstable/config/extensions/remove", Json::object()},
      {"_nuvex/unstable/onboarding/import/scan", nullptr},
      {"_nuvex/unstable/onboarding/import/apply",
       Json{{"imported", base::to_json_value(protocol_types::OnboardingImportCounts{})},
            {"skipped", base::to_json_value(protocol_types::OnboardingImportCounts{})},
            {"warnings", Json::array()}}},
      {"_nuvex/unstable/config/upsert", Json::object()},
      {"_nuvex/unstable/config/remove", Json::object()},
      {"_nuvex/unstable/providers/list",
       std::unexpected(acp_sdk::internal_error(Json("provider inventory is not available")))},
      {"_nuvex/unstable/providers/catalog/template",
       std::unexpected(acp_sdk::invalid_params(Json("Unknown catalog provider: ")))},
      {"_nuvex/unstable/providers/supported-models/list",
       std::unexpected(acp_sdk::internal_error(Json("Failed to initialize provider")))},
      {"_nuvex/unstable/providers/canonical-model-info", Json::object()},
      {"_nuvex/unstable/defaults/read", Json{{"providerId", nullptr}, {"modelId", nullptr}}},
      {"_nuvex/unstable/defaults/save", std::unexpected(acp_sdk::invalid_params(Json("providerId cannot be empty")))},
      {"_nuvex/unstable/defaults/clear", Json{{"providerId", nullptr}, {"modelId", nullptr}}},
      {"_nuvex/unstable/providers/custom/read",
       std::unexpected(acp_sdk::invalid_params(Json("Invalid provider id: <empty>")))},
      {"_nuvex/unstable/providers/custom/create",
       std::unexpected(acp_sdk::invalid_params(Json("Unsupported custom provider engine: ")))},
      {"_nuvex/unstable/providers/custom/update",
       std::unexpected(acp_sdk::invalid_params(Json("Invalid provider id: <empty>")))},
      {"_nuvex/unstable/providers/custom/delete",
       std::unexpected(acp_sdk::invalid_params(Json("Invalid provider id: <empty>")))},
      // The provider methods, on the empty settings root and without an inventory service.
      {"_nuvex/unstable/providers/config/read",
       std::unexpected(acp_sdk::invalid_params(Json("Unknown provider: Unknown provider: ")))},
      {"_nuvex/unstable/providers/config/save",
       std::unexpected(acp_sdk::invalid_params(Json("Unknown provider: Unknown provider: ")))},
      {"_nuvex/unstable/providers/config/delete",
       std::unexpected(acp_sdk::invalid_params(Json("Unknown provider: Unknown provider: ")))},
      {"_nuvex/unstable/providers/readiness/check",
       std::unexpected(acp_sdk::invalid_params(Json("Provider is not an ACP provider: ")))},
      {"_nuvex/unstable/providers/inventory/refresh",
       std::unexpected(acp_sdk::internal_error(Json("no provider inventory")))},
      {"_nuvex/unstable/providers/secrets/list", Json{{"secrets",
                                                       {{{"id", "provider_cache:huggingface"},
                                                         {"provider", "huggingface"},
                                                         {"providerDisplayName", "Hugging Face"},
                                                         {"name", "OAuth token"},
                                                         {"storage", "provider_cache"},
                                                         {"status", "unknown"},
                                                         {"configured", false},
                                                         {"hasSecret", false},
                                                         {"canDelete", false},
                                                         {"canConfigure", true},
                                                         {"configureProvider", "huggingface"}}}}}},
      {"_nuvex/unstable/providers/secrets/delete",
       std::unexpected(acp_sdk::invalid_params(Json("Invalid provider secret id: ''")))},
      {"_nuvex/unstable/preferences/read", Json{{"values",
                                                 {{{"key", "autoCompactThreshold"}, {"value", nullptr}},
                                                  {{"key", "nuvexThinkingEffort"}, {"value", nullptr}},
                                                  {{"key", "voiceAutoSubmitPhrases"}, {"value", nullptr}},
                                                  {{"key", "voiceDictationProvider"}, {"value", nullptr}},
                                                  {{"key", "voiceDictationPreferredMic"}, {"value", nullptr}}}}}},
      {"_nuvex/unstable/preferences/save", Json::object()},
      {"_nuvex/unstable/dictation/transcribe", std::unexpected(acp_sdk::invalid_params(Json("Unknown provider: ")))},
      // Checked by the names of its providers below.
      {"_nuvex/unstable/dictation/config", Json::object()},
      {"_nuvex/unstable/dictation/models/list", Json{{"models", Json::array()}}},
      {"_nuvex/unstable/dictation/models/download", std::unexpected(local_inference_refusal())},
      {"_nuvex/unstable/dictation/models/download/progress", Json{{"progress", nullptr}}},
      {"_nuvex/unstable/dictation/models/cancel", std::unexpected(local_inference_refusal())},
      {"_nuvex/unstable/dictation/models/delete", std::unexpected(local_inference_refusal())},
      {"_nuvex/unstable/local-inference/models/list", std::unexpected(local_inference_refusal())},
      {"_nuvex/unstable/local-inference/models/download", std::unexpected(local_inference_refusal())},
      {"_nuvex/unstable/local-inference/models/download/progress", std::unexpected(local_inference_refusal())},
      {"_nuvex/unstable/local-inference/models/download/cancel", std::unexpected(local_inference_refusal())},
      {"_nuvex/unstable/local-inference/models/delete", std::unexpected(local_inference_refusal())},
      {"_nuvex/unstable/local-inference/models/evict", std::unexpected(local_inference_refusal())},
      {"_nuvex/unstable/local-inference/models/settings/read", std::unexpected(local_inference_refusal())},
      {"_nuvex/unstable/local-inference/models/settings/update", std::unexpected(local_inference_refusal())},
      {"_nuvex/unstable/local-inference/huggingface/search", std::unexpected(local_inference_refusal())},
      {"_nuvex/unstable/local-inference/huggingface/repo/variants", std::unexpected(local_inference_refusal())},
      {"_nuvex/unstable/local-inference/chat-templates/builtin/list", std::unexpected(local_inference_refusal())},
      {"_nuvex/unstable/session/info", std::unexpected(acp_sdk::invalid_params(Json("sessionId cannot be empty")))},
      // A blank title changes nothing, so nothing is looked up.
      {"_nuvex/unstable/session/rename", Json::object()},
      {"_nuvex/unstable/session/archive", std::unexpected(acp_sdk::internal_error(Json("Session not found: ")))},
      {"_nuvex/unstable/session/unarchive", std::unexpected(acp_sdk::internal_error(Json("Session not found: ")))},
      {"_nuvex/unstable/session/export", nullptr},
      {"_nuvex/unstable/session/import", nullptr},
      {"_nuvex/unstable/session/conversation/truncate",
       std::unexpected(acp_sdk::invalid_params(Json("sessionId cannot be empty")))},
      {"_nuvex/unstable/session/working-dir/update",
       std::unexpected(acp_sdk::invalid_params(Json("working directory cannot be empty")))},
      {"_nuvex/unstable/session/project/update",
       std::unexpected(acp_sdk::resource_not_found(Json("Session not found: ")))},
      {"_nuvex/unstable/session/system-prompt/set",
       std::unexpected(acp_sdk::invalid_params(Json("sessionId cannot be empty")))},
      {"_nuvex/unstable/session/extensions/add", nullptr},
      {"_nuvex/unstable/session/extensions/list", nullptr},
      {"_nuvex/unstable/session/extensions/remove",
       std::unexpected(acp_sdk::resource_not_found(Json("Session not found: ")))},
  };
  return answers;
}

// Rows whose answer is a listing of the program's own tables: the entry must
// give what the dispatcher gives.
const std::set<std::string_view>& answered_as_dispatched() {
  static const std::set<std::string_view> names = {"_nuvex/unstable/providers/catalog/list",
                                                   "_nuvex/unstable/providers/setup/catalog/list"};
  return names;
}

// The tools listing is written by moving its members; it must say exactly
// what the record's own writer says, member order and absent members too.
TEST(ToolsListAnswer, WritesWhatTheRecordsWriterWrites) {
  using custom_records::ToolListItem;
  using custom_records::ToolPermissionLevel;
  custom_records::GetToolsResponse response;
  response.tools = {
      ToolListItem{"a", "", {}, std::nullopt, Json::object(), std::nullopt},
      ToolListItem{"b",
                   "reads",
                   {"path", "limit"},
                   ToolPermissionLevel::NeverAllow,
                   Json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}},
                   Json{{"type", "object"}}},
      ToolListItem{"c", "d", {"x"}, ToolPermissionLevel::AskBefore, nullptr, Json(nullptr)},
  };
  const Json expected = base::to_json_value(response);
  EXPECT_EQ(base::to_compact(tools_list_answer(std::move(response))), base::to_compact(expected));
  EXPECT_EQ(base::to_compact(tools_list_answer({})), R"({"tools":[]})");
}

TEST(SessionExportAnswer, WritesWhatTheRecordsWriterWrites) {
  for (const std::string& data :
       {std::string(), std::string("{\n  \"id\": \"s\\\\1\",\n  \"name\": \"caf\xc3\xa9\"\n}"),
        std::string("bad \xff tail")}) {
    const custom_records::ExportSessionResponse response{data};
    EXPECT_EQ(session_export_answer_text(response), base::to_compact(base::to_json_value(response)));
  }
}

TEST_F(CustomDispatchTest, EveryMethodReadsItsOwnRecordAndReachesItsOwnHandler) {
  const auto rows = all_rows();
  ASSERT_EQ(rows.size(), 110u);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name));
    auto answer = call(row.name, row.good);
    std::expected<Json, ErrorObject> expected = std::unexpected(seam(row.name));
    const bool schedules =
        row.name.starts_with("_nuvex/unstable/schedules/") || row.name == "_nuvex/unstable/recipes/schedule";
    if (schedules) {
      // This connection has no scheduler.
      expected = std::unexpected(acp_sdk::method_not_found(Json("Scheduled recipe execution is not enabled")));
    } else if (row.name == "_nuvex/unstable/providers/config/status") {
      // Every registered provider: the registry's own answer.
      expected = base::to_json_value(protocol_types::ProviderConfigStatusResponse{provider_config_statuses({})});
    } else if (!row.seam && answered_as_dispatched().contains(row.name)) {
      expected = direct(row.name, row.good);
    } else if (!row.seam) {
      ASSERT_TRUE(real_answers().contains(row.name)) << "a handler with a body of its own and no expectation";
      expected = real_answers().at(row.name);
      if (expected == Json(nullptr)) expected = direct(row.name, row.good);
      if (row.name == "_nuvex/unstable/config/read-all")
        expected = Json{{"config", config::Config::global().all_values().value()}};
      if (row.name == "_nuvex/unstable/diagnostics/get" && answer) {
        EXPECT_EQ((*answer)["report"]["level"], "summary");
        expected = *answer;
      }
      if (row.name == "_nuvex/unstable/dictation/config" && answer) {
        std::vector<std::string> names;
        for (const auto& [name, entry] : (*answer)["providers"].items()) names.push_back(name);
        EXPECT_EQ(names, (std::vector<std::string>{"elevenlabs", "groq", "model", "openai"}));
        expected = *answer;
      }
    }
    if (expected) {
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(*answer, *expected);
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().remote, expected.error());
    }
  }
}

void expect_invalid_params(const ErrorObject& error, const Json& params) {
  EXPECT_EQ(error.code, jsonrpc::kInvalidParams) << params.dump();
  EXPECT_EQ(error.message, "Invalid params");
  ASSERT_TRUE(error.data.has_value()) << params.dump();
  ASSERT_TRUE(error.data->is_string()) << error.data->dump();
  EXPECT_FALSE(error.data->get<std::string>().empty());
}

TEST_F(CustomDispatchTest, ParamsThatDoNotFitTheRecordAreInvalidParamsWithTheReadersMessage) {
  for (const Row& row : all_rows()) {
    if (row.unread) continue;
    SCOPED_TRACE(std::string(row.name));
    if (row.mistyped) expect_invalid_params(fails(row.name, *row.mistyped), *row.mistyped);
    // Also for records without a required field; null params go out as none.
    for (const Json& params : {Json("x"), Json(nullptr), Json(7), Json(true)}) {
      expect_invalid_params(fails(row.name, params), params);
    }
  }
}

TEST_F(CustomDispatchTest, ConfigExtensionsListTakesAnyParams) {
  constexpr std::string_view kList = "_nuvex/unstable/config/extensions/list";
  const auto answer = call(kList, Json::object());
  ASSERT_TRUE(answer.has_value());
  for (const Json& params : {Json::array({1, 2}), Json(nullptr), Json("x"), Json(7)}) {
    EXPECT_EQ(call(kList, params), *answer) << params.dump();
  }
}

TEST_F(CustomDispatchTest, RecordsReadFromTheirFieldsOrAnArrayAndNeedTheirRequiredFields) {
  constexpr std::string_view kRead = "_nuvex/unstable/config/read";
  EXPECT_EQ(call(kRead, Json{{"key", "NUVEX_MODEL"}}), (Json{{"value", nullptr}}));
  EXPECT_EQ(call(kRead, Json::array({"NUVEX_MODEL"})), (Json{{"value", nullptr}}));

  const ErrorObject missing = fails(kRead, Json::object());
  EXPECT_EQ(missing.code, jsonrpc::kInvalidParams);
  EXPECT_EQ(missing.data, Json("missing field `key`"));

  // A JSON parser keeps the last of two equal keys; a tree can hold both.
  Json repeated = Json::object();
  repeated.get_ref<Json::object_t&>().emplace_back("key", "a");
  repeated.get_ref<Json::object_t&>().emplace_back("key", "b");
  auto answer = direct(kRead, repeated);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), acp_sdk::invalid_params(Json("duplicate field `key`")));
}

TEST_F(CustomDispatchTest, NamesOutsideTheTableAreMethodNotFoundWithoutDataAndLoggedOnce) {
  const std::vector<std::string> names = {
      "_nuvex/unstable/config/Read",
      "_nuvex/unstable/config/read/",
      "_nuvex/unstable/config/read ",
      " _nuvex/unstable/config/read",
      "_nuvex/unstable/",
      "_nuvex/unstable/config",
      "_nuvex/unstable/Recipes/save",
      "_nuvex/unstable/recipes/save/",
      "_nuvex/unstable/recipes/SAVE",
      "_nuvex/unstable/session/cancel",
      "session/cancel",
      "",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::size_t before = errors_logged().size();
    const ErrorObject error = fails(name, Json{{"key", "x"}, {"recipe", Json::object()}});
    EXPECT_EQ(error, acp_sdk::method_not_found());
    EXPECT_FALSE(error.data.has_value());

    const auto logged = errors_logged();
    ASSERT_EQ(logged.size(), before + 1);
    EXPECT_EQ(logged.back().message, "ACP custom request failed");
    EXPECT_EQ(field(logged.back(), "method"), name);
    EXPECT_NE(field(logged.back(), "error").find("-32601"), std::string::npos) << field(logged.back(), "error");
  }
}

TEST_F(CustomDispatchTest, RecipeSaveNamesTheFailingFieldByItsPath) {
  constexpr std::string_view kSave = "_nuvex/unstable/recipes/save";
  const Json parameter = {{"key", 5}, {"input_type", "string"}, {"requirement", "required"}, {"description", "d"}};
  const Json recipe = {{"title", "t"}, {"description", "d"}};
  struct Case {
    Json params;
    std::string data_prefix;
  };
  const std::vector<Case> cases = {
      {Json("x"), "Save recipe validation failed: invalid type: string"},
      {Json::object(), "Save recipe validation failed: missing field `recipe`"},
      {Json{{"recipe", Json{{"title", 5}, {"description", "d"}}}}, "save recipe validation failed at recipe.title: "},
      {Json{{"recipe", Json{{"title", "t"}, {"description", "d"}, {"parameters", Json::array({parameter})}}}},
       "save recipe validation failed at recipe.parameters[0].key: invalid type: integer"},
      {Json{{"recipe", recipe}, {"id", 3}}, "save recipe validation failed at id: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    const std::size_t before = errors_logged().size();
    const ErrorObject error = fails(kSave, c.params);
    EXPECT_EQ(error.code, jsonrpc::kInvalidParams);
    EXPECT_EQ(error.message, "Invalid params");
    ASSERT_TRUE(error.data && error.data->is_string());
    EXPECT_TRUE(error.data->get<std::string>().starts_with(c.data_prefix)) << error.data->get<std::string>();
    const auto logged = errors_logged();
    ASSERT_EQ(logged.size(), before + 1);
    EXPECT_EQ(field(logged.back(), "method"), kSave);
  }
  // Params that fit reach the handler, which checks the recipe itself.
  EXPECT_EQ(fails(kSave, Json{{"recipe", recipe}}), kNoInstructions);

  auto not_an_object = deserialize_save_recipe_request(Json("x"));
  ASSERT_FALSE(not_an_object.has_value());
  ASSERT_TRUE(not_an_object.error().data && not_an_object.error().data->is_string());
  EXPECT_TRUE(
      not_an_object.error().data->get<std::string>().starts_with("Save recipe validation failed: invalid type: string"))
      << not_an_object.error().data->dump();
}

TEST_F(CustomDispatchTest, TheTableItselfRoutesRecipeSaveToItsHandlerWithThePlainReader) {
  constexpr std::string_view kSave = "_nuvex/unstable/recipes/save";
  auto good = direct(kSave, Json{{"recipe", {{"title", "t"}, {"description", "d"}}}});
  ASSERT_FALSE(good.has_value());
  EXPECT_EQ(good.error(), kNoInstructions);

  auto bad = direct(kSave, Json{{"recipe", {{"title", 5}, {"description", "d"}}}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, jsonrpc::kInvalidParams);
  ASSERT_TRUE(bad.error().data && bad.error().data->is_string());
  EXPECT_EQ(bad.error().data->get<std::string>().find("validation failed"), std::string::npos);
}

TEST_F(CustomDispatchTest, LiveVoiceAnswersWithoutARealtimeProvider) {
  constexpr std::string_view kAvailability = "_nuvex/unstable/session/live-voice/availability";
  constexpr std::string_view kStart = "_nuvex/unstable/session/live-voice/start";
  constexpr std::string_view kStop = "_nuvex/unstable/session/live-voice/stop";
  const Json unrolled = {{"nuvex", {{"unrolledAgentLoop", true}}}};
  const Json legacy = {{"nuvex", {{"unrolledAgentLoop", false}}}};
  const Json not_configured = {{"status", "unavailable"}, {"message", "Live voice provider is not configured"}};
  const Json legacy_answer = {{"status", "unavailable"},
                              {"message", "Live voice is unavailable while Use Legacy Agent Loop is enabled"}};
  const ErrorObject inaccessible = acp_sdk::resource_not_found(Json("Session is not accessible"));
  const ErrorObject unavailable = acp_sdk::invalid_params(Json("Live voice is unavailable"));
  const std::string session = existing_session();
  const std::string max_offer(0x40000, 'v');

  EXPECT_EQ(call(kAvailability, Json{{"_meta", unrolled}}), not_configured);
  EXPECT_EQ(call(kAvailability, Json{{"_meta", unrolled}, {"sessionId", session}}), not_configured);
  EXPECT_EQ(fails(kAvailability, Json{{"_meta", unrolled}, {"sessionId", "missing"}}), inaccessible);
  {
    // Only a boolean chooses the engine; anything else leaves it to the setting.
    testing::ScopedEnv engine("NUVEX_STATE_MACHINE", "1");
    EXPECT_EQ(call(kAvailability, Json{{"_meta", legacy}, {"sessionId", "missing"}}), legacy_answer);
    EXPECT_EQ(call(kAvailability, Json{{"_meta", {{"nuvex", {{"unrolledAgentLoop", "false"}}}}}}), not_configured);
  }
  EXPECT_EQ(call(kAvailability, Json{{"_meta", {{"nuvex", {{"unrolledAgentLoop", "true"}}}}}}), legacy_answer);

  EXPECT_EQ(fails(kStart, Json{{"sessionId", session}, {"offerSdp", "v=0"}, {"_meta", legacy}}), unavailable);
  EXPECT_EQ(fails(kStart, Json{{"sessionId", session}, {"offerSdp", ""}, {"_meta", unrolled}}),
            acp_sdk::invalid_params());
  EXPECT_EQ(fails(kStart, Json{{"sessionId", session}, {"offerSdp", max_offer + "v"}, {"_meta", unrolled}}),
            acp_sdk::invalid_params());
  EXPECT_EQ(fails(kStart, Json{{"sessionId", "missing"}, {"offerSdp", max_offer}, {"_meta", unrolled}}), inaccessible);
  EXPECT_EQ(fails(kStart, Json{{"sessionId", session}, {"offerSdp", max_offer}, {"_meta", unrolled}}), unavailable);

  EXPECT_EQ(fails(kStop, Json{{"sessionId", "missing"}, {"interactionId", "live_1"}}), inaccessible);
  EXPECT_EQ(call(kStop, Json{{"sessionId", session}, {"interactionId", "live_1"}}), Json::object());

  // A handler's own refusal is logged like the dispatcher's.
  const auto logged = errors_logged();
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(field(logged.back(), "method"), kStop);
}

}  // namespace
}  // namespace nuvex::acp
