#pragma once

// Server-sent event bodies of a short OpenAI reply ("Hel" + "lo"), for
// loopback servers that play the Chat Completions and Responses endpoints.

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/json.hpp"

namespace nuvex::fakes {

inline std::string chat_event(std::string_view content) {
  return fmt::format(R"(data: {{"id":"c1","model":"gpt-4o","choices":[{{"index":0,"delta":{{"content":"{}"}}}}]}})",
                     content) +
         "\n\n";
}
inline const std::string kChatEnd =
    R"(data: {"id":"c1","model":"gpt-4o","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})"
    "\n\ndata: [DONE]\n\n";

inline std::string responses_event(const std::string& json) {
  return "event: " + base::Json::parse(json)["type"].get<std::string>() + "\ndata: " + json + "\n\n";
}
inline std::string responses_delta(std::string_view text) {
  return responses_event(fmt::format(
      R"({{"type":"response.output_text.delta","sequence_number":2,"item_id":"m1","output_index":0,"content_index":0,"delta":"{}"}})",
      text));
}
inline const std::string kResponsesStart =
    responses_event(R"({"type":"response.created","sequence_number":0,"response":{"id":"r1","object":"response",)"
                    R"("created_at":1,"status":"in_progress","model":"gpt-5","output":[]}})") +
    responses_event(R"({"type":"response.output_item.added","sequence_number":1,"output_index":0,"item":{"id":"m1",)"
                    R"("type":"message","status":"in_progress","role":"assistant","content":[]}})");
inline const std::string kResponsesEnd =
    responses_event(R"({"type":"response.output_item.done","sequence_number":5,"output_index":0,"item":{"id":"m1",)"
                    R"("type":"message","status":"completed","role":"assistant","content":[{"type":"output_text",)"
                    R"("text":"Hello","annotations":[]}]}})") +
    responses_event(R"({"type":"response.completed","sequence_number":6,"response":{"id":"r1","object":"response",)"
                    R"("created_at":1,"status":"completed","model":"gpt-5","output":[],)"
                    R"("usage":{"input_tokens":4,"output_tokens":2,"total_tokens":6}}})");

}  // namespace nuvex::fakes
