#pragma once

// Answers for a loopback server standing in for an MCP server on streamable
// HTTP: a classic server with one tool "echo", its replies as JSON or as an
// event stream. Tests put them together in a RecordingServer handler and
// change what they need to show a fault.

#include <string>

#include "base/json.hpp"
#include "fakes/recording_server.hpp"

namespace nuvex::fakes::mcp_http {

using base::Json;

// The answer of a classic server to `request`; null for a notification.
inline Json classic_answer(const Json& request) {
  if (!request.contains("id")) return nullptr;
  const std::string method = request.value("method", "");
  const Json params = request.value("params", Json::object());
  Json answer = {{"jsonrpc", "2.0"}, {"id", request["id"]}};
  if (method == "initialize") {
    answer["result"] = {{"protocolVersion", params.value("protocolVersion", "2025-11-25")},
                        {"capabilities", {{"tools", Json::object()}}},
                        {"serverInfo", {{"name", "fake-http"}, {"version", "1.0.0"}}}};
  } else if (method == "tools/list") {
    answer["result"] = {{"tools",
                         {{{"name", "echo"},
                           {"inputSchema", {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}}}}}}};
  } else if (method == "tools/call") {
    const std::string text = params.value("arguments", Json::object()).value("text", "");
    answer["result"] = {{"content", {{{"type", "text"}, {"text", "Echo: " + text}}}}};
  } else if (method == "ping") {
    answer["result"] = Json::object();
  } else {
    answer["error"] = {{"code", -32601}, {"message", "Method not found"}};
  }
  return answer;
}

// One event carrying `message`, with an id when given.
inline std::string event(const Json& message, const std::string& id = {}) {
  std::string out;
  if (!id.empty()) out += "id: " + id + "\n";
  return out + "data: " + base::to_compact(message) + "\n\n";
}

// The priming event some servers open a stream with: an id, no data.
inline std::string priming_event(const std::string& id = "0") { return "id: " + id + "\ndata:\n\n"; }

// A classic server: the answer as JSON (`sse` false) or as an event stream,
// 202 for notifications and responses, "mcp-session-id" handed out with the
// answer to initialize, 405 for the GET stream, 200 for DELETE.
inline void serve_classic(const httplib::Request& req, httplib::Response& res, bool sse,
                          const std::string& session = "session-1") {
  if (req.method == "GET") {
    res.status = 405;
    return;
  }
  if (req.method == "DELETE") {
    res.status = 200;
    return;
  }
  const Json request = Json::parse(req.body, nullptr, false);
  const Json answer = classic_answer(request);
  if (answer.is_null()) {
    res.status = 202;
    return;
  }
  if (request.value("method", "") == "initialize" && !session.empty()) res.set_header("mcp-session-id", session);
  if (sse) res.set_content(priming_event() + event(answer), "text/event-stream");
  else res.set_content(base::to_compact(answer), "application/json");
}

}  // namespace nuvex::fakes::mcp_http
