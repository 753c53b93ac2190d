#pragma once

// A loopback Ollama server for the chat API: every request is recorded and
// answered with one fixed status and body.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "fakes/recording_server.hpp"

namespace nuvex::fakes {

class FakeOllama {
 public:
  FakeOllama(int status, std::string body)
      : status_(status),
        body_(std::move(body)),
        server_([this](const httplib::Request&, httplib::Response& res, const base::CancellationToken&) {
          res.status = status_;
          res.set_content(body_, "application/json");
        }) {}

  // Answers with a non-streamed chat reply whose message holds `content`.
  static FakeOllama replying(std::string_view content) { return {200, chat_reply(content)}; }

  static std::string chat_reply(std::string_view content) {
    return base::to_compact(base::Json{{"model", "mistral-nemo"},
                                       {"created_at", "2024-01-01T00:00:00Z"},
                                       {"message", {{"role", "assistant"}, {"content", content}}},
                                       {"done", true}});
  }

  std::vector<SeenRequest> seen() { return server_.seen(); }
  // "http://127.0.0.1:<port>", the form OLLAMA_HOST takes.
  std::string origin() const { return server_.origin(); }

 private:
  int status_;
  std::string body_;
  RecordingServer server_;
};

}  // namespace nuvex::fakes
