#pragma once

// Server-sent event bodies of short Gemini streamGenerateContent replies
// (alt=sse), for loopback servers that play that endpoint.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace nuvex::fakes {

inline std::string gemini_event(const base::Json& payload) { return "data: " + payload.dump() + "\n\n"; }

inline std::string gemini_text_chunk(std::string_view text, std::string_view model = "gemini-2.5-flash") {
  return gemini_event(
      {{"candidates",
        base::Json::array({{{"content", {{"role", "model"}, {"parts", base::Json::array({{{"text", text}}})}}}}})},
       {"modelVersion", model}});
}

inline std::string gemini_function_call(std::string_view name, const base::Json& args) {
  return gemini_event(
      {{"candidates",
        base::Json::array({{{"content",
                             {{"role", "model"},
                              {"parts", base::Json::array({{{"functionCall", {{"name", name}, {"args", args}}}}})}}},
                            {"finishReason", "STOP"}}})}});
}

inline std::string gemini_end(int prompt_tokens = 3, int output_tokens = 2) {
  return gemini_event({{"candidates", base::Json::array({{{"content", {{"parts", base::Json::array({{{"text", ""}}})}}},
                                                          {"finishReason", "STOP"}}})},
                       {"usageMetadata",
                        {{"promptTokenCount", prompt_tokens},
                         {"candidatesTokenCount", output_tokens},
                         {"totalTokenCount", prompt_tokens + output_tokens}}}});
}

// A whole reply streaming `text` in two chunks.
inline std::string gemini_text_reply(std::string_view text) {
  const std::size_t half = text.size() / 2;
  return gemini_text_chunk(text.substr(0, half)) + gemini_text_chunk(text.substr(half)) + gemini_end();
}

// `events` (lines "data: <chunk>" each followed by a blank line) as the Code
// Assist API streams them: each chunk inside "response", beside a trace id.
inline std::string code_assist_events(std::string_view events) {
  std::string out;
  for (std::size_t at = 0; at < events.size();) {
    auto end = events.find("\n\n", at);
    if (end == std::string_view::npos) end = events.size();
    const auto event = events.substr(at, end - at);
    if (event.starts_with("data: "))
      out += "data: " + base::Json{{"response", base::Json::parse(event.substr(6))}, {"traceId", "t"}}.dump() + "\n\n";
    at = end + 2;
  }
  return out;
}

inline base::Json gemini_error(int code, std::string_view status, std::string_view message) {
  return {{"error", {{"code", code}, {"message", message}, {"status", status}}}};
}

}  // namespace nuvex::fakes
