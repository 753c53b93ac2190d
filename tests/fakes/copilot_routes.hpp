#pragma once

// The GitHub Copilot API on a FakeProviderServer: the token exchange and the
// chat, Responses and models routes of the API it names.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "fakes/fake_provider_server.hpp"
#include "fakes/openai_sse.hpp"

namespace nuvex::fakes {

// The token exchange at "/copilot_internal/v2/token" (each scripted status
// answers one exchange, a 200 with a token numbered by the call and an "api"
// pointing back at the server), and the chat, Responses and models routes
// under "/api".
struct CopilotRoutes {
  static constexpr const char* kExchange = "/copilot_internal/v2/token";

  static base::Json exchange_reply(const std::string& api, const std::string& token, std::int64_t refresh_in = 1500) {
    return {{"token", token},
            {"expires_at", 4102444800},
            {"refresh_in", refresh_in},
            {"endpoints", {{"api", api}, {"proxy", "https://proxy.example.test"}}},
            {"sku", "free_limited_copilot"}};
  }

  // `statuses` in order, the last repeating; a 200 hands out "cop-<n>".
  static void install(FakeProviderServer& server, std::vector<int> statuses = {200}, std::int64_t refresh_in = 1500) {
    std::vector<FakeReply> replies;
    int n = 0;
    for (int status : statuses) {
      ++n;
      replies.push_back(status == 200 ? FakeReply::json(200, exchange_reply(server.url("/api"), "cop-" + std::to_string(n),
                                                                              refresh_in))
                                      : FakeReply::json(status, {{"message", "exchange refused"}}));
    }
    server.route("GET", kExchange, std::move(replies));
    server.route("POST", "/api/chat/completions", {FakeReply::sse(chat_event("Hel") + chat_event("lo") + kChatEnd)});
    server.route("POST", "/api/responses", {FakeReply::sse(kResponsesStart + responses_delta("Hello") + kResponsesEnd)});
    server.route("GET", "/api/models",
                 {FakeReply::json(200, {{"data", {{{"id", "gpt-4.1"}}, {{"id", "claude-sonnet-4.5"}}}}})});
  }
};

}  // namespace nuvex::fakes
