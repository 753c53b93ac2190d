#pragma once

// A loopback server that plays the Chat Completions endpoint from a script:
// each model call takes the next scripted reply (the last one repeats once
// the script runs out, so a provider's retries see the same answer). A reply
// streams text, streams a tool call, fails with an HTTP status, or holds the
// call open until the server stops. The model list ("/v1/models") answers
// from a script of its own, and every request is recorded.

#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "fakes/fake_provider_server.hpp"
#include "fakes/openai_sse.hpp"

namespace nuvex::fakes {

struct OpenAiReply {
  int status = 200;
  std::string body;
  // Hold the call open after the body until the server shuts down.
  bool hold = false;

  // The text streamed in two chunks, then the usage and [DONE].
  static OpenAiReply text(std::string_view text) {
    const std::size_t half = text.size() / 2;
    return {200, chat_event(text.substr(0, half)) + chat_event(text.substr(half)) + kChatEnd, false};
  }
  // One streamed call per entry of `calls` (id, tool name, JSON arguments).
  static OpenAiReply tool_calls(const std::vector<std::array<std::string, 3>>& calls) {
    base::Json list = base::Json::array();
    int index = 0;
    for (const auto& [id, name, arguments] : calls)
      list.push_back({{"index", index++},
                      {"id", id},
                      {"type", "function"},
                      {"function", {{"name", name}, {"arguments", arguments}}}});
    base::Json first = {
        {"id", "c0"},
        {"model", "gpt-4o"},
        {"choices",
         base::Json::array({{{"index", 0}, {"delta", {{"role", "assistant"}, {"tool_calls", std::move(list)}}}}})}};
    return {200,
            "data: " + first.dump() + "\n\n" +
                R"(data: {"id":"c0","model":"gpt-4o","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"
                "\n\n" +
                kChatEnd,
            false};
  }
  static OpenAiReply tool_call(std::string id, std::string name, std::string arguments = "{}") {
    return tool_calls({{std::move(id), std::move(name), std::move(arguments)}});
  }
  static OpenAiReply error(int status, std::string_view message) {
    base::Json body = {{"error", {{"message", message}, {"type", "error"}}}};
    return {status, body.dump(), false};
  }
  // The model list, in the order given.
  static OpenAiReply models(const std::vector<std::string>& ids) {
    base::Json data = base::Json::array();
    for (const auto& id : ids) data.push_back({{"id", id}, {"object", "model"}, {"owned_by", "fake"}});
    return {200, base::Json{{"object", "list"}, {"data", std::move(data)}}.dump(), false};
  }
  // Sends `head` (possibly nothing) and then waits.
  static OpenAiReply hanging(std::string head = {}) { return {200, std::move(head), true}; }
};

class ScriptedOpenAiServer {
 public:
  explicit ScriptedOpenAiServer(std::vector<OpenAiReply> script) {
    std::vector<FakeReply> replies;
    for (auto& reply : script) {
      auto fake = FakeReply::text(reply.status, std::move(reply.body),
                                  reply.status == 200 ? "text/event-stream" : "application/json");
      if (reply.hold) fake.hold();
      replies.push_back(std::move(fake));
    }
    server_.route("POST", kPath, std::move(replies));
  }

  // GET /v1/models answers from `script` (the last reply repeats); without
  // one it answers 404.
  void serve_models(std::vector<OpenAiReply> script) {
    std::vector<FakeReply> replies;
    for (auto& reply : script) replies.push_back(FakeReply::text(reply.status, std::move(reply.body), "application/json"));
    server_.route("GET", kModelsPath, std::move(replies));
  }
  // The model-list requests received so far, in order.
  std::vector<SeenRequest> model_list_calls() { return server_.seen("GET", kModelsPath); }

  std::string origin() const { return server_.origin(); }
  // The model calls received so far, in order.
  std::vector<SeenRequest> calls() {
    auto seen = server_.seen();
    std::erase_if(seen, [](const SeenRequest& r) { return r.path != kPath; });
    return seen;
  }
  // Cancelled once a held reply has sent its head.
  const base::CancellationToken& holding() const { return server_.holding(); }
  // Runs on the server's thread before each answer, with the call's 1-based number.
  void on_call(std::function<void(int)> hook) { server_.on_call("POST", kPath, std::move(hook)); }

 private:
  static constexpr const char* kPath = "/v1/chat/completions";
  static constexpr const char* kModelsPath = "/v1/models";
  FakeProviderServer server_;
};

}  // namespace nuvex::fakes
