// The floor for `nuvex acp` in bench/acp_compare.sh and bench/acp_roundtrip.sh:
// a bare JSON-lines peer on standard input and output that parses each
// request and answers it with canned results the size of nuvex's own:
// "initialize", "authenticate", "session/new" (after the usage and commands
// updates nuvex sends for a new session) and, given `--model`, "session/prompt".
// A prompt posts the request body of `--request` (one captured from nuvex) to
// that URL of a loopback fake model on one kept-alive connection, then sends
// what nuvex sends for a text answer: the active-run update, one message
// chunk per streamed text delta, the usage update, the cleared run, the
// usage update again, and the answer with the usage. Any other request:
// method not found; notifications: nothing. It exits 0 at the end of its
// input.
//
// Given `--chunks N` (or ACP_ECHO_CHUNKS=N in its environment, when it is
// started under an external agent's program name), it plays such an agent
// for bench/acp_agents.sh instead: a session with that agent's four modes,
// "session/set_mode" answered, and each prompt answered with N message
// chunks and then the answer with the usage.
//
//   acp_echo [--model http://127.0.0.1:PORT/v1/chat/completions --request FILE] < requests > replies
//   acp_echo --chunks N < requests > replies

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

namespace {

using Json = nlohmann::json;

const Json kInitializeResult = Json::parse(R"({
  "protocolVersion": 1,
  "agentCapabilities": {
    "loadSession": true,
    "promptCapabilities": {"image": true, "audio": false, "embeddedContext": true},
    "mcpCapabilities": {"http": true, "sse": false, "acp": false},
    "sessionCapabilities": {"list": {}, "delete": {}, "close": {}},
    "auth": {},
    "_meta": {"nuvex": {"recipeParameterScopes": {}}}
  },
  "authMethods": [{"id": "echo-provider", "name": "Configure Provider",
                   "description": "Nothing to configure: this peer only echoes canned answers"}],
  "agentInfo": {"name": "acp-echo", "version": "1.0.0"}
})");

constexpr std::string_view kSessionId = "20260101_1";
constexpr std::size_t kContextLimit = 128000;

Json select_option(const std::string& id, const std::string& name, const std::string& current, Json options) {
  return {{"id", id}, {"name", name}, {"type", "select"}, {"currentValue", current}, {"options", std::move(options)}};
}

// Four modes, and the provider and model lists as long as nuvex's for one
// configured provider.
Json session_new_result() {
  Json modes = Json::array();
  for (const char* id : {"auto", "approve", "smart_approve", "chat"})
    modes.push_back({{"id", id}, {"name", id}, {"description", std::string("Tool calls in mode ") + id}});
  Json providers = Json::array(), models = Json::array(), mode_options = Json::array();
  for (int i = 0; i < 100; ++i)
    providers.push_back({{"value", "provider-" + std::to_string(i)}, {"name", "Provider " + std::to_string(i)}});
  for (int i = 0; i < 45; ++i)
    models.push_back({{"value", "model-" + std::to_string(i)}, {"name", "Model " + std::to_string(i)}});
  for (const auto& mode : modes)
    mode_options.push_back({{"value", mode["id"]}, {"name", mode["name"]}, {"description", mode["description"]}});
  Json options = Json::array(
      {select_option("provider", "Provider", "provider-0", std::move(providers)),
       select_option("mode", "Mode", "auto", std::move(mode_options)),
       select_option("model", "Model", "model-0", std::move(models)),
       select_option("thinking_effort", "Thinking effort", "off", Json::array({{{"value", "off"}, {"name", "off"}}}))});
  Json extensions = Json::array();
  for (const char* name : {"one", "two", "three", "four", "five", "six", "seven", "eight"})
    extensions.push_back({{"name", name}, {"success", true}});
  return {{"sessionId", kSessionId},
          {"modes", {{"currentModeId", "auto"}, {"availableModes", std::move(modes)}}},
          {"configOptions", std::move(options)},
          {"_meta", {{"extensionResults", std::move(extensions)}, {"workingDir", "/tmp"}}}};
}

Json available_commands() {
  Json commands = Json::array();
  for (int i = 0; i < 11; ++i)
    commands.push_back({{"name", "command-" + std::to_string(i)},
                        {"description", "What canned command number " + std::to_string(i) + " would do if run"},
                        {"_meta", {{"commandType", "Builtin"}}}});
  return {{"sessionUpdate", "available_commands_update"}, {"availableCommands", std::move(commands)}};
}

void write_line(const Json& message) {
  const std::string line = message.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void session_update(Json update) {
  write_line({{"jsonrpc", "2.0"},
              {"method", "session/update"},
              {"params", {{"sessionId", kSessionId}, {"update", std::move(update)}}}});
}

Json active_run(Json run_id) {
  return {{"sessionUpdate", "session_info_update"}, {"_meta", {{"nuvex", {{"activeRunId", std::move(run_id)}}}}}};
}

Json usage_update(std::int64_t used) {
  return {{"sessionUpdate", "usage_update"}, {"used", used}, {"size", kContextLimit}};
}

// "run_" and a version-4 UUID, as nuvex names a run.
std::string run_id(std::mt19937_64& random) {
  const std::uint64_t hi = (random() & ~0xf000ULL) | 0x4000ULL;
  const std::uint64_t lo = (random() & ~(3ULL << 62)) | (2ULL << 62);
  char text[64];
  std::snprintf(text, sizeof text, "run_%08llx-%04llx-%04llx-%04llx-%012llx", (unsigned long long)(hi >> 32),
                (unsigned long long)((hi >> 16) & 0xffff), (unsigned long long)(hi & 0xffff),
                (unsigned long long)(lo >> 48), (unsigned long long)(lo & 0xffffffffffffULL));
  return text;
}

// The session of an external agent, in its own default mode.
Json agent_session_result() {
  Json modes = Json::array();
  for (const char* id : {"default", "acceptEdits", "plan", "bypassPermissions"})
    modes.push_back({{"id", id}, {"name", id}});
  return {{"sessionId", kSessionId}, {"modes", {{"currentModeId", "default"}, {"availableModes", std::move(modes)}}}};
}

// One prompt's answer as an external agent gives it: `chunks` message chunks
// of the texts bench/fake_openai streams ("w0 ", "w1 ", ...), written as
// one block, then the answer.
void answer_with_chunks(const Json& id, int chunks) {
  const std::string head = std::string(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":")") +
                           std::string(kSessionId) +
                           R"(","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"w)";
  const std::string tail = " \"}}}}\n";
  std::string out;
  out.reserve((head.size() + tail.size() + 6) * static_cast<std::size_t>(chunks));
  for (int i = 0; i < chunks; ++i) out.append(head).append(std::to_string(i)).append(tail);
  std::fwrite(out.data(), 1, out.size(), stdout);
  write_line({{"jsonrpc", "2.0"},
              {"id", id},
              {"result",
               {{"stopReason", "end_turn"},
                {"usage", {{"inputTokens", 3}, {"outputTokens", chunks}, {"totalTokens", chunks + 3}}}}}});
}

// The loopback model the prompts are posted to.
class Model {
 public:
  Model(const std::string& url, std::string body) : body_(std::move(body)) {
    const auto scheme_end = url.find("://");
    const auto path_start = url.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
    client_.emplace(url.substr(0, path_start));
    client_->set_keep_alive(true);
    client_->set_tcp_nodelay(true);
    path_ = path_start == std::string::npos ? "/" : url.substr(path_start);
  }

  // Posts the request and streams its text deltas to the client as message
  // chunks; the usage's total, or an error text.
  std::optional<Json> prompt(std::string& error) {
    auto res = client_->Post(path_, {{"Authorization", "Bearer bench-key"}}, body_, "application/json");
    if (!res || res->status != 200) {
      error = res ? "model answered " + std::to_string(res->status) : "model unreachable";
      return std::nullopt;
    }
    Json usage;
    std::istringstream lines(res->body);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("data: ") || line == "data: [DONE]") continue;
      const Json event = Json::parse(line.substr(6), nullptr, false);
      if (!event.is_object()) continue;
      if (event.contains("usage") && event["usage"].is_object()) usage = event["usage"];
      for (const auto& choice : event.value("choices", Json::array())) {
        const auto& delta = choice.value("delta", Json::object());
        if (!delta.contains("content") || !delta["content"].is_string()) continue;
        session_update({{"sessionUpdate", "agent_message_chunk"},
                        {"content", {{"type", "text"}, {"text", delta["content"]}}},
                        {"messageId", event.value("id", "")},
                        {"_meta", {{"nuvex", {{"created", 0}, {"messageId", event.value("id", "")}}}}}});
      }
    }
    return usage;
  }

 private:
  std::optional<httplib::Client> client_;
  std::string path_, body_;
};

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::string model_url, request_file;
  int chunks = 0;
  if (const char* from_env = std::getenv("ACP_ECHO_CHUNKS")) chunks = std::atoi(from_env);
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view key = argv[i];
    if (key == "--model") model_url = argv[i + 1];
    if (key == "--request") request_file = argv[i + 1];
    if (key == "--chunks") chunks = std::atoi(argv[i + 1]);
  }
  std::optional<Model> model;
  if (!model_url.empty()) {
    std::ifstream in(request_file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "acp_echo: cannot read the request body %s\n", request_file.c_str());
      return 2;
    }
    model.emplace(model_url, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  const Json new_session = session_new_result();
  std::mt19937_64 random(std::random_device{}());
  std::int64_t used = 0;

  for (std::string line; std::getline(std::cin, line);) {
    const Json request = Json::parse(line, nullptr, false);
    if (!request.is_object() || !request.contains("id") || !request.contains("method")) continue;
    Json answer = {{"jsonrpc", "2.0"}, {"id", request["id"]}};
    const std::string method = request["method"].is_string() ? request["method"].get<std::string>() : "";
    if (chunks > 0 && method == "session/new") {
      answer["result"] = agent_session_result();
    } else if (chunks > 0 && method == "session/set_mode") {
      answer["result"] = Json::object();
    } else if (chunks > 0 && method == "session/prompt") {
      answer_with_chunks(request["id"], chunks);
      continue;
    } else if (method == "initialize") {
      answer["result"] = kInitializeResult;
    } else if (method == "authenticate") {
      answer["result"] = Json::object();
    } else if (method == "session/new") {
      session_update(usage_update(used));
      session_update(available_commands());
      answer["result"] = new_session;
    } else if (method == "session/prompt" && model) {
      session_update(active_run(run_id(random)));
      std::string error;
      const auto usage = model->prompt(error);
      if (usage) {
        used = usage->value("total_tokens", std::int64_t{0});
        session_update(usage_update(used));
      }
      session_update(active_run(nullptr));
      if (usage) {
        session_update(usage_update(used));
        answer["result"] = {{"stopReason", "end_turn"},
                            {"usage",
                             {{"totalTokens", used},
                              {"inputTokens", usage->value("prompt_tokens", 0)},
                              {"outputTokens", usage->value("completion_tokens", 0)}}}};
      } else {
        answer["error"] = {{"code", -32603}, {"message", error}};
      }
    } else {
      answer["error"] = {{"code", -32601}, {"message", "Method not found"}};
    }
    write_line(answer);
  }
  return 0;
}
