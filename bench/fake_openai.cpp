// A loopback stand-in for a model service that answers at once, for timing
// whole `nuvex run` processes. `--api` picks the wire format and the paths it
// serves (OpenAI Chat Completions by default):
//
//   openai      POST .../chat/completions
//   anthropic   POST /v1/messages (event stream)
//   google      POST /v1beta/models/<model>:streamGenerateContent?alt=sse
//   ollama      GET or POST /api/show, GET /api/tags, POST /v1/chat/completions
//   openrouter  POST /api/v1/chat/completions
//   copilot     GET /copilot_internal/v2/token (the token exchange, naming this
//               server as the API), POST /chat/completions
//   litellm     GET /model/info (every model takes cache markers), POST /v1/chat/completions
//   tetrate     POST /v1/chat/completions, GET /v1/models
//   nano-gpt    GET /api/subscription/v1/usage (active), POST /api/subscription/v1/chat/completions
//   ollama_cloud  POST /api/show, GET /api/tags, POST /v1/chat/completions
//   huggingface POST /v1/chat/completions, GET /v1/models
//   chatgpt_codex  POST /backend-api/codex/responses (Responses event stream)
//   xai_oauth   POST /v1/chat/completions, GET /v1/models
//   kimi_code   POST /coding/v1/messages (event stream)
//   muse_code   POST /v1/messages (event stream)
//   gemini_oauth  POST /v1internal:streamGenerateContent?alt=sse (each chunk in a "response" envelope)
//   databricks  GET /api/2.0/serving-endpoints/<name> (a plain endpoint),
//               POST /serving-endpoints/<name>/invocations
//   databricks_v2  POST /ai-gateway/mlflow/v1/chat/completions
//   snowflake   POST /api/v2/cortex/inference:complete (chat chunks, which
//               the Cortex reader folds by their "delta" text); give it
//               `--tls-cert` and `--tls-key`, the service is HTTPS only
//   azure_openai  POST /openai/deployments/<name>/chat/completions
//   azure_foundry GET /api/projects/bench/deployments (one page, "bench-phi"
//               serving Phi-4), POST .../openai/v1/chat/completions
//   vertex      POST /token (a service account's token exchange), POST
//               /v1/projects/<p>/locations/<l>/publishers/anthropic/models/<m>:streamRawPredict
//               and /v1beta1/.../publishers/google/models/<m>:streamGenerateContent
//   bedrock     POST /model/<id>/converse-stream (AWS event-stream frames)
//   sagemaker   POST /endpoints/<name>/invocations (one TGI reply)
//
// Every model call gets a short streamed text, or with `--chunks N` a text of
// N deltas (the session-naming call keeps the short one); the whole reply is
// written at once. With `--tool NAME` and
// `--tool-args JSON` (Chat Completions forms only) a request that offers that
// tool (as NAME or EXTENSION__NAME) and does not yet carry a tool result gets
// one call of it instead. Each model call appends one line to `--count-file`
// ("other" for the session-naming request, "turn" for every other), so a run
// can report how many model calls it made; `--capture-file` keeps the body of
// the last streamed turn request, so `curl` can send the same one (with
// `--capture-first`, the first one: a session's later requests carry its
// whole history).
//
//   fake_openai --port-file PATH [--api KIND] [--chunks N] [--count-file PATH]
//               [--capture-file PATH [--capture-first]] [--tool NAME --tool-args JSON]
//               [--tls-cert PEM --tls-key PEM]
//
// It serves until killed.

#include <httplib.h>

#include "aws/event_stream.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Json = nlohmann::json;

std::string sse(const Json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

// The text of delta `i` of a reply of `--chunks` deltas.
std::string piece(int i) {
  std::string text = "w";
  text += std::to_string(i);
  text += ' ';
  return text;
}

Json chunk(const Json& delta, const Json& finish = nullptr) {
  return Json{{"id", "c1"},
              {"object", "chat.completion.chunk"},
              {"model", "gpt-4o"},
              {"choices", Json::array({Json{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
}

std::string usage_tail() {
  Json usage{{"id", "c1"},
             {"object", "chat.completion.chunk"},
             {"model", "gpt-4o"},
             {"choices", Json::array()},
             {"usage", Json{{"prompt_tokens", 12}, {"completion_tokens", 3}, {"total_tokens", 15}}}};
  return sse(usage) + "data: [DONE]\n\n";
}

std::string anthropic_event(const Json& payload) {
  return "event: " + payload["type"].get<std::string>() + "\ndata: " + payload.dump() + "\n\n";
}

// A Messages reply of one text block streamed in the given pieces.
std::string anthropic_reply(const std::vector<std::string>& pieces) {
  std::string body = anthropic_event({{"type", "message_start"},
                                      {"message",
                                       {{"id", "msg_1"},
                                        {"type", "message"},
                                        {"role", "assistant"},
                                        {"model", "claude-sonnet-4-5"},
                                        {"content", Json::array()},
                                        {"stop_reason", nullptr},
                                        {"usage", {{"input_tokens", 12}, {"output_tokens", 1}}}}}});
  body += anthropic_event(
      {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
  for (const auto& text : pieces)
    body += anthropic_event(
        {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
  body += anthropic_event({{"type", "content_block_stop"}, {"index", 0}});
  body += anthropic_event({{"type", "message_delta"},
                           {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                           {"usage", {{"output_tokens", 3}}}});
  return body + anthropic_event({{"type", "message_stop"}});
}

// A streamGenerateContent reply: one event per piece, then the finish
// reason with the usage; Code Assist sends each chunk inside "response".
std::string google_reply(const std::vector<std::string>& pieces, bool code_assist = false) {
  const auto event = [code_assist](Json chunk) { return sse(code_assist ? Json{{"response", std::move(chunk)}} : chunk); };
  std::string body;
  for (const auto& text : pieces)
    body += event(
        {{"candidates",
          Json::array({{{"content", {{"role", "model"}, {"parts", Json::array({{{"text", text}}})}}}, {"index", 0}}})},
         {"modelVersion", "gemini-2.5-flash"}});
  return body +
         event({{"candidates", Json::array({{{"content", {{"role", "model"}, {"parts", Json::array({{{"text", ""}}})}}},
                                             {"finishReason", "STOP"},
                                             {"index", 0}}})},
                {"usageMetadata", {{"promptTokenCount", 12}, {"candidatesTokenCount", 3}, {"totalTokenCount", 15}}},
                {"modelVersion", "gemini-2.5-flash"}});
}

std::string responses_event(const Json& payload) {
  return "event: " + payload["type"].get<std::string>() + "\ndata: " + payload.dump() + "\n\n";
}

// A Responses reply of one output message streamed in the given pieces.
std::string responses_reply(const std::vector<std::string>& pieces) {
  const Json created{{"id", "r1"}, {"object", "response"}, {"created_at", 1}, {"status", "in_progress"},
                     {"model", "gpt-5.5"}, {"output", Json::array()}};
  std::string body = responses_event({{"type", "response.created"}, {"sequence_number", 0}, {"response", created}});
  body += responses_event({{"type", "response.output_item.added"},
                           {"sequence_number", 1},
                           {"output_index", 0},
                           {"item", {{"id", "m1"}, {"type", "message"}, {"status", "in_progress"},
                                     {"role", "assistant"}, {"content", Json::array()}}}});
  std::string whole;
  int n = 2;
  for (const auto& text : pieces) {
    whole += text;
    body += responses_event({{"type", "response.output_text.delta"}, {"sequence_number", n++}, {"item_id", "m1"},
                             {"output_index", 0}, {"content_index", 0}, {"delta", text}});
  }
  const Json content = Json::array({{{"type", "output_text"}, {"text", whole}, {"annotations", Json::array()}}});
  body += responses_event({{"type", "response.output_item.done"},
                           {"sequence_number", n++},
                           {"output_index", 0},
                           {"item", {{"id", "m1"}, {"type", "message"}, {"status", "completed"},
                                     {"role", "assistant"}, {"content", content}}}});
  Json completed = created;
  completed["status"] = "completed";
  completed["usage"] = {{"input_tokens", 12}, {"output_tokens", 3}, {"total_tokens", 15}};
  return body + responses_event({{"type", "response.completed"}, {"sequence_number", n}, {"response", completed}});
}

// The offered tool called `name` or `<extension>__name`, by its full name.
std::string offered_tool(const Json& request, const std::string& name) {
  if (!request.contains("tools")) return {};
  for (const auto& tool : request["tools"]) {
    if (!tool.contains("function")) continue;
    const std::string full = tool["function"].value("name", "");
    if (full == name || (full.size() > name.size() + 2 && full.ends_with("__" + name))) return full;
  }
  return {};
}

// The session-naming request is the one whose system text asks for a
// session title; every other request is a model call of the turn. The
// Chat Completions forms carry it as a system message, the others in a
// member of their own, so those are searched as text.
bool is_naming_request(const Json& request, std::string_view raw) {
  if (!request.contains("messages") || request.contains("system")) {
    return raw.find("You name chat sessions") != std::string_view::npos;
  }
  for (const auto& message : request.value("messages", Json::array())) {
    if (message.value("role", "") != "system") continue;
    const auto& content = message["content"];
    const std::string text = content.is_string() ? content.get<std::string>() : content.dump();
    return text.find("You name chat sessions") != std::string::npos;
  }
  return false;
}

bool has_tool_result(const Json& request) {
  for (const auto& message : request.value("messages", Json::array())) {
    if (message.value("role", "") == "tool") return true;
  }
  return false;
}

struct Options {
  std::string api = "openai";
  int chunks = 0;  // 0: the short two-delta text
  std::string count_file, capture_file, tool, tool_args = "{}";
  bool capture_first = false;
};

class Fake {
 public:
  explicit Fake(Options options) : o_(std::move(options)) {}

  // Counts and captures one model call; true for the session-naming one.
  bool record(const httplib::Request& req, const Json& request, bool stream) {
    const bool naming = request.is_object() && is_naming_request(request, req.body);
    std::lock_guard lock(mu_);
    if (!o_.count_file.empty()) std::ofstream(o_.count_file, std::ios::app) << (naming ? "other" : "turn") << "\n";
    if (!o_.capture_file.empty() && stream && !naming && !(o_.capture_first && captured_)) {
      std::ofstream(o_.capture_file, std::ios::trunc) << req.body;
      captured_ = true;
    }
    return naming;
  }

  // A session title is a few words, whatever length the turn's reply has.
  std::vector<std::string> pieces(bool naming) const {
    if (o_.chunks <= 0 || naming) return {"Hi", " there."};
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(o_.chunks));
    for (int i = 0; i < o_.chunks; ++i) out.push_back(piece(i));
    return out;
  }

  void chat_completions(const httplib::Request& req, httplib::Response& res) {
    Json request = Json::parse(req.body, nullptr, false);
    // Cortex streams whatever the body says.
    const bool stream = o_.api == "snowflake" || (request.is_object() && request.value("stream", false));
    const bool naming = record(req, request, stream);
    const std::string tool_name = o_.tool.empty() || !request.is_object() ? "" : offered_tool(request, o_.tool);
    const bool call_tool = !tool_name.empty() && !has_tool_result(request);
    if (!stream) {
      Json message{{"role", "assistant"}, {"content", "Greeting"}};
      Json body{{"id", "c1"},
                {"object", "chat.completion"},
                {"model", "gpt-4o"},
                {"choices", Json::array({Json{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}})},
                {"usage", Json{{"prompt_tokens", 5}, {"completion_tokens", 1}, {"total_tokens", 6}}}};
      res.set_content(body.dump(), "application/json");
      return;
    }
    std::string body;
    if (call_tool) {
      Json call{{"index", 0},
                {"id", "call_1"},
                {"type", "function"},
                {"function", Json{{"name", tool_name}, {"arguments", o_.tool_args}}}};
      body += sse(chunk(Json{{"role", "assistant"}, {"tool_calls", Json::array({call})}}));
      body += sse(chunk(Json::object(), "tool_calls"));
    } else {
      const auto texts = pieces(naming);
      body += sse(chunk(Json{{"role", "assistant"}, {"content", texts.front()}}));
      for (std::size_t i = 1; i < texts.size(); ++i) body += sse(chunk(Json{{"content", texts[i]}}));
      body += sse(chunk(Json::object(), "stop"));
    }
    body += usage_tail();
    res.set_content(body, "text/event-stream");
  }

  void messages(const httplib::Request& req, httplib::Response& res) {
    Json request = Json::parse(req.body, nullptr, false);
    const bool naming = record(req, request, request.is_object() && request.value("stream", false));
    res.set_content(anthropic_reply(pieces(naming)), "text/event-stream");
  }

  void generate(const httplib::Request& req, httplib::Response& res) {
    Json request = Json::parse(req.body, nullptr, false);
    const bool naming = record(req, request, true);
    res.set_content(google_reply(pieces(naming)), "text/event-stream");
  }

  void responses(const httplib::Request& req, httplib::Response& res) {
    Json request = Json::parse(req.body, nullptr, false);
    const bool naming = record(req, request, request.is_object() && request.value("stream", false));
    res.set_content(responses_reply(pieces(naming)), "text/event-stream");
  }

  void code_assist(const httplib::Request& req, httplib::Response& res) {
    Json request = Json::parse(req.body, nullptr, false);
    const bool naming = record(req, request, true);
    res.set_content(google_reply(pieces(naming), true), "text/event-stream");
  }

  static std::string frame(const std::string& type, const Json& payload) {
    return nuvex::aws::event_stream::encode({{{":message-type", std::string("event")},
                                              {":event-type", type},
                                              {":content-type", std::string("application/json")}},
                                             payload.dump()});
  }

  void converse_stream(const httplib::Request& req, httplib::Response& res) {
    Json request = Json::parse(req.body, nullptr, false);
    const bool naming = record(req, request, true);
    std::string body = frame("messageStart", {{"role", "assistant"}});
    for (const auto& text : pieces(naming))
      body += frame("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", text}}}});
    body += frame("contentBlockStop", {{"contentBlockIndex", 0}});
    body += frame("messageStop", {{"stopReason", "end_turn"}});
    body += frame("metadata", {{"usage", {{"inputTokens", 5}, {"outputTokens", 1}, {"totalTokens", 6}}}});
    res.set_content(body, "application/vnd.amazon.eventstream");
  }

  void invocations(const httplib::Request& req, httplib::Response& res) {
    Json request = Json::parse(req.body, nullptr, false);
    const bool naming = record(req, request, true);
    std::string text;
    for (const auto& p : pieces(naming)) text += p;
    // The provider trims the reply; the full stop keeps the last piece whole.
    text += ".";
    res.set_content(Json::array({Json{{"generated_text", text}}}).dump(), "application/json");
  }

  void serve(httplib::Server& server) {
    using Handler = void (Fake::*)(const httplib::Request&, httplib::Response&);
    const auto on = [this](Handler h) {
      return [this, h](const httplib::Request& req, httplib::Response& res) { (this->*h)(req, res); };
    };
    if (o_.api == "anthropic" || o_.api == "muse_code") {
      server.Post("/v1/messages", on(&Fake::messages));
    } else if (o_.api == "kimi_code") {
      server.Post("/coding/v1/messages", on(&Fake::messages));
    } else if (o_.api == "gemini_oauth") {
      server.Post("/v1internal:streamGenerateContent", on(&Fake::code_assist));
    } else if (o_.api == "google") {
      server.Post(R"(/v1beta/models/[^/:]+:streamGenerateContent)", on(&Fake::generate));
    } else if (o_.api == "vertex") {
      // The token exchange of a service account, then Claude's raw-predict
      // stream and Gemini's generate-content stream at any project and location.
      server.Post("/token", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"access_token":"bench-token","expires_in":3600,"token_type":"Bearer"})", "application/json");
      });
      server.Post(R"(/v1/projects/[^/]+/locations/[^/]+/publishers/anthropic/models/[^/]+:streamRawPredict)",
                  on(&Fake::messages));
      server.Post(R"(/v1beta1/projects/[^/]+/locations/[^/]+/publishers/google/models/[^/]+:streamGenerateContent)",
                  on(&Fake::generate));
    } else if (o_.api == "ollama") {
      const auto show = [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"capabilities":["completion","tools"],"model_info":{}})", "application/json");
      };
      server.Get("/api/show", show);
      server.Post("/api/show", show);
      server.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"models":[{"name":"qwen3:8b"}]})", "application/json");
      });
      server.Post("/v1/chat/completions", on(&Fake::chat_completions));
    } else if (o_.api == "openrouter") {
      server.Post("/api/v1/chat/completions", on(&Fake::chat_completions));
    } else if (o_.api == "copilot") {
      server.Get("/copilot_internal/v2/token", [](const httplib::Request& req, httplib::Response& res) {
        const Json info{{"token", "bench-copilot-token"},
                        {"expires_at", 4102444800},
                        {"refresh_in", 1500},
                        {"endpoints", Json{{"api", "http://" + req.get_header_value("Host")}}}};
        res.set_content(info.dump(), "application/json");
      });
      server.Post("/chat/completions", on(&Fake::chat_completions));
    } else if (o_.api == "litellm") {
      server.Get("/model/info", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"data":[{"model_name":"gpt-4o","model_info":{"max_input_tokens":128000,)"
                        R"("supports_prompt_caching":true}}]})",
                        "application/json");
      });
      server.Post("/v1/chat/completions", on(&Fake::chat_completions));
    } else if (o_.api == "nano-gpt") {
      server.Get("/api/subscription/v1/usage", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"active":true})", "application/json");
      });
      server.Post("/api/subscription/v1/chat/completions", on(&Fake::chat_completions));
    } else if (o_.api == "ollama_cloud") {
      server.Post("/api/show", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"model_info":{"qwen3.context_length":262144}})", "application/json");
      });
      server.Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"models":[{"name":"qwen3-coder:480b-cloud"}]})", "application/json");
      });
      server.Post("/v1/chat/completions", on(&Fake::chat_completions));
    } else if (o_.api == "chatgpt_codex") {
      server.Post("/backend-api/codex/responses", on(&Fake::responses));
    } else if (o_.api == "bedrock") {
      server.Post(R"(/model/[^/]+/converse-stream)", on(&Fake::converse_stream));
    } else if (o_.api == "sagemaker") {
      server.Post(R"(/endpoints/[^/]+/invocations)", on(&Fake::invocations));
    } else if (o_.api == "tetrate" || o_.api == "huggingface" || o_.api == "xai_oauth") {
      server.Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"data":[{"id":"gpt-4o"}]})", "application/json");
      });
      server.Post("/v1/chat/completions", on(&Fake::chat_completions));
    } else if (o_.api == "databricks") {
      server.Get(R"(/api/2\.0/serving-endpoints/([^/]+))", [](const httplib::Request& req, httplib::Response& res) {
        const Json entity{{"entity_name", req.matches[1].str()}};
        const Json endpoint{{"name", req.matches[1].str()},
                            {"config", Json{{"served_entities", Json::array({entity})}}}};
        res.set_content(endpoint.dump(), "application/json");
      });
      server.Post(R"(/serving-endpoints/[^/]+/invocations)", on(&Fake::chat_completions));
    } else if (o_.api == "databricks_v2") {
      server.Post("/ai-gateway/mlflow/v1/chat/completions", on(&Fake::chat_completions));
    } else if (o_.api == "snowflake") {
      server.Post("/api/v2/cortex/inference:complete", on(&Fake::chat_completions));
    } else if (o_.api == "azure_openai") {
      server.Post(R"(/openai/deployments/[^/]+/chat/completions)", on(&Fake::chat_completions));
    } else if (o_.api == "azure_foundry") {
      server.Get("/api/projects/bench/deployments", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"value":[{"name":"bench-phi","modelName":"Phi-4","modelPublisher":"Microsoft"}]})",
                        "application/json");
      });
      server.Post("/api/projects/bench/openai/v1/chat/completions", on(&Fake::chat_completions));
    } else {
      server.Post(R"(.*/chat/completions)", on(&Fake::chat_completions));
    }
  }

 private:
  Options o_;
  std::mutex mu_;
  bool captured_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string port_file;
  std::string tls_cert;
  std::string tls_key;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--capture-first") {
      options.capture_first = true;
      continue;
    }
    if (i + 1 == argc) break;
    std::string key = argv[i++];
    if (key == "--port-file") port_file = argv[i];
    if (key == "--api") options.api = argv[i];
    if (key == "--chunks") options.chunks = std::atoi(argv[i]);
    if (key == "--count-file") options.count_file = argv[i];
    if (key == "--capture-file") options.capture_file = argv[i];
    if (key == "--tool") options.tool = argv[i];
    if (key == "--tool-args") options.tool_args = argv[i];
    if (key == "--tls-cert") tls_cert = argv[i];
    if (key == "--tls-key") tls_key = argv[i];
  }
  const auto& api = options.api;
  constexpr auto kApis = std::to_array<std::string_view>(
      {"openai", "anthropic", "google", "ollama", "openrouter", "copilot", "litellm", "ollama_cloud", "nano-gpt",
       "tetrate", "huggingface", "chatgpt_codex", "xai_oauth", "kimi_code", "muse_code", "gemini_oauth", "databricks",
       "databricks_v2", "snowflake", "azure_openai", "azure_foundry", "vertex", "bedrock", "sagemaker"});
  const bool known = std::find(kApis.begin(), kApis.end(), api) != kApis.end();
  if (port_file.empty() || !known || options.chunks < 0 || tls_cert.empty() != tls_key.empty()) {
    std::fprintf(stderr,
                 "usage: fake_openai --port-file PATH [--api openai|anthropic|google|ollama|openrouter|copilot|\n"
                 "                   litellm|tetrate|nano-gpt|ollama_cloud|huggingface|chatgpt_codex|\n"
                 "                   xai_oauth|kimi_code|muse_code|gemini_oauth|databricks|databricks_v2|\n"
                 "                   snowflake|azure_openai|azure_foundry|vertex|bedrock|sagemaker]\n"
                 "                   [--chunks N]\n"
                 "                   [--count-file PATH] [--capture-file PATH [--capture-first]]\n"
                 "                   [--tool NAME --tool-args JSON] [--tls-cert PEM --tls-key PEM]\n");
    return 2;
  }
  Fake fake(std::move(options));
  std::unique_ptr<httplib::Server> served;
  if (tls_cert.empty()) {
    served = std::make_unique<httplib::Server>();
  } else {
    served = std::make_unique<httplib::SSLServer>(tls_cert.c_str(), tls_key.c_str());
    if (!served->is_valid()) return 1;
  }
  httplib::Server& server = *served;
  fake.serve(server);
  // The library writes a reply's headers and body apart; with Nagle's rule
  // the body of a second reply on a kept-alive connection waits for the
  // client's delayed acknowledgement (40 ms), which a server that answers
  // at once would never show.
  server.set_tcp_nodelay(true);
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::ofstream(port_file) << port << "\n";
  server.listen_after_bind();
  return 0;
}
