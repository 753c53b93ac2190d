#pragma once

// A loopback server that plays the Chat Completions endpoint from a script:
// each model call takes the next scripted reply (the last one repeats once
// the script runs out, so a provider's retries see the same answer). A reply
// streams text, streams a tool call, fails with an HTTP status, or holds the
// call open until the server stops. The model list ("/v1/models") answers
// from a script of its own, and every request is recorded.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "fakes/fake_provider_server.hpp"
#include "fakes/openai_sse.hpp"
#include "fakes/recording_server.hpp"

namespace nuvex::fakes {

struct OpenAiReply {
  int status = 200;
  std::string body;
  // Hold the call open after the body until the server shuts down.
  bool hold = false;
  // Sent with the reply, in order.
  std::vector<std::pair<std::string, std::string>> headers = {};

  OpenAiReply with_header(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
  }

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
      for (auto& [name, value] : reply.headers) fake.header(std::move(name), std::move(value));
      replies.push_back(std::move(fake));
    }
    server_.route("POST", kPath, std::move(replies));
  }

  // GET /v1/models answers from `script` (the last reply repeats); without
  // one it answers 404.
  void serve_models(std::vector<OpenAiReply> script) {
    std::vector<FakeReply> replies;
    for (auto& reply : script) {
      auto fake = FakeReply::text(reply.status, std::move(reply.body), "application/json");
      for (auto& [name, value] : reply.headers) fake.header(std::move(name), std::move(value));
      replies.push_back(std::move(fake));
    }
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


// A model for the local code review's child runs: it tells a check's prompt
// from a main-pass prompt by their fixed opening texts, answers each from the
// test's function (JSON bare, fenced, in prose or broken, after a pause, as an
// HTTP error, or never), and counts how many calls of each kind it holds at
// once. Any other call (a run's session-naming call) is of kind Other.
class ReviewModelServer {
 public:
  enum class Kind { Check, MainPass, Other };
  struct Answer {
    std::string text{};
    std::chrono::milliseconds delay{0};
    // Not 200: `text` is sent as the error body.
    int status = 200;
    // Send nothing and hold the call until the server stops.
    bool hang = false;
  };
  // The kind of the call and the text of its last user message.
  using Responder = std::function<Answer(Kind, const std::string& prompt)>;

  explicit ReviewModelServer(Responder responder)
      : responder_(std::move(responder)),
        server_([this](const httplib::Request& req, httplib::Response& res, const base::CancellationToken& stopping) {
          answer(req, res, stopping);
        }) {}

  std::string origin() const { return server_.origin(); }
  std::vector<SeenRequest> calls() { return server_.seen(); }
  // The most calls of `kind` held at the same time so far.
  int peak(Kind kind) const { return counters_[index(kind)].peak.load(); }
  int total(Kind kind) const { return counters_[index(kind)].total.load(); }

  static Kind kind_of(const std::string& prompt) {
    if (prompt.find("You are running an automated code review check.") != std::string::npos) return Kind::Check;
    if (prompt.find("## File under review") != std::string::npos) return Kind::MainPass;
    return Kind::Other;
  }
  // The call a run makes beside its turn to name the session: it quotes the
  // user's messages, so it is told apart by its own instructions.
  static bool names_session(const base::Json& body) {
    if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return false;
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "system" && m.contains("content") && m["content"].is_string() &&
          m["content"].get<std::string>().starts_with("You name chat sessions."))
        return true;
    return false;
  }
  // The last user message of a chat request body.
  static std::string prompt_of(const base::Json& body) {
    if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return {};
    for (auto it = body["messages"].rbegin(); it != body["messages"].rend(); ++it) {
      if (it->value("role", "") != "user") continue;
      const auto& content = (*it)["content"];
      if (content.is_string()) return content.get<std::string>();
      std::string text;
      if (content.is_array())
        for (const auto& part : content)
          if (part.is_object() && part.contains("text") && part["text"].is_string()) text += part["text"].get<std::string>();
      return text;
    }
    return {};
  }

 private:
  struct Counter {
    std::atomic<int> now{0};
    std::atomic<int> peak{0};
    std::atomic<int> total{0};
  };
  static std::size_t index(Kind kind) { return static_cast<std::size_t>(kind); }

  static std::string text_stream(const std::string& text) {
    base::Json chunk = {{"id", "r1"},
                        {"model", "gpt-4o"},
                        {"choices", base::Json::array({{{"index", 0}, {"delta", {{"content", text}}}}})}};
    return "data: " + chunk.dump() + "\n\n" +
           R"(data: {"id":"r1","model":"gpt-4o","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
           "\n\n" +
           kChatEnd;
  }

  void answer(const httplib::Request& req, httplib::Response& res, const base::CancellationToken& stopping) {
    if (req.path != "/v1/chat/completions") {
      res.status = 404;
      return;
    }
    const base::Json body = base::Json::parse(req.body, nullptr, false);
    const std::string prompt = prompt_of(body);
    const Kind kind = names_session(body) ? Kind::Other : kind_of(prompt);
    Counter& counter = counters_[index(kind)];
    counter.total.fetch_add(1);
    const int now = counter.now.fetch_add(1) + 1;
    int seen = counter.peak.load();
    while (now > seen && !counter.peak.compare_exchange_weak(seen, now)) {
    }
    Answer reply = responder_(kind, prompt);
    if (reply.hang) {
      stopping.wait();
    } else if (reply.delay.count() > 0) {
      base::sleep_for(reply.delay, stopping);
    }
    counter.now.fetch_sub(1);
    if (reply.hang) return;
    res.status = reply.status;
    if (reply.status == 200)
      res.set_content(text_stream(reply.text), "text/event-stream");
    else
      res.set_content(reply.text, "application/json");
  }

  Responder responder_;
  std::array<Counter, 3> counters_;
  // Last, so the server stops before what its handler uses goes.
  RecordingServer server_;
};

}  // namespace nuvex::fakes
