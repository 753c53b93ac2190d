#pragma once

// A loopback Ollama server for the chat API: every request is recorded and
// answered with one fixed status and body.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "fakes/fake_provider_server.hpp"

namespace nuvex::fakes {

class FakeOllama {
 public:
  FakeOllama(int status, std::string body) {
    server_.route("", "/", {FakeReply::text(status, std::move(body), "application/json")});
  }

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
  FakeProviderServer server_;
};

}  // namespace nuvex::fakes
