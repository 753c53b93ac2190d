// A loopback stand-in for an OpenAI-compatible server that answers at once,
// for timing whole `nuvex run` processes. It answers every chat request with
// a short streamed text; with `--tool NAME` and `--tool-args JSON` a request
// that offers that tool (as NAME or EXTENSION__NAME) and does not yet carry a
// tool result gets one call of it instead. Each request appends one line to
// `--count-file` ("other" for the session-naming request, "turn" for every
// other), so a run can report how many model calls it made; `--capture-file` keeps the body of
// the last streamed model call, so `curl` can send the same one.
//
//   fake_openai --port-file PATH [--count-file PATH] [--capture-file PATH]
//               [--tool NAME --tool-args JSON]
//
// It serves until killed.

#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using Json = nlohmann::json;

std::string sse(const Json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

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
// session title; every other request is a model call of the turn.
bool is_naming_request(const Json& request) {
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

}  // namespace

int main(int argc, char** argv) {
  std::string port_file, count_file, capture_file, tool, tool_args = "{}";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--port-file") port_file = argv[i + 1];
    if (key == "--count-file") count_file = argv[i + 1];
    if (key == "--capture-file") capture_file = argv[i + 1];
    if (key == "--tool") tool = argv[i + 1];
    if (key == "--tool-args") tool_args = argv[i + 1];
  }
  if (port_file.empty()) {
    std::fprintf(stderr, "usage: fake_openai --port-file PATH [--count-file PATH] [--tool NAME --tool-args JSON]\n");
    return 2;
  }
  std::mutex count_mu;
  httplib::Server server;
  server.Post(R"(.*/chat/completions)", [&](const httplib::Request& req, httplib::Response& res) {
    Json request = Json::parse(req.body, nullptr, false);
    const bool stream = request.is_object() && request.value("stream", false);
    const bool naming = request.is_object() && is_naming_request(request);
    if (!count_file.empty()) {
      std::lock_guard lock(count_mu);
      std::ofstream(count_file, std::ios::app) << (naming ? "other" : "turn") << "\n";
    }
    if (!capture_file.empty() && stream && !naming) {
      std::lock_guard lock(count_mu);
      std::ofstream(capture_file, std::ios::trunc) << req.body;
    }
    const std::string tool_name = tool.empty() || !request.is_object() ? "" : offered_tool(request, tool);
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
                {"function", Json{{"name", tool_name}, {"arguments", tool_args}}}};
      body += sse(chunk(Json{{"role", "assistant"}, {"tool_calls", Json::array({call})}}));
      body += sse(chunk(Json::object(), "tool_calls"));
    } else {
      body += sse(chunk(Json{{"role", "assistant"}, {"content", "Hi"}}));
      body += sse(chunk(Json{{"content", " there."}}));
      body += sse(chunk(Json::object(), "stop"));
    }
    body += usage_tail();
    res.set_content(body, "text/event-stream");
  });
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
