#pragma once

// Server-sent event bodies of short Anthropic Messages replies, for loopback
// servers that play the Messages endpoint.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace nuvex::fakes {

inline std::string anthropic_event(const base::Json& payload) {
  return "event: " + payload["type"].get<std::string>() + "\ndata: " + payload.dump() + "\n\n";
}

inline std::string anthropic_start(std::string_view model = "claude-sonnet-4-5", int input_tokens = 3) {
  return anthropic_event({{"type", "message_start"},
                          {"message",
                           {{"id", "msg_1"},
                            {"type", "message"},
                            {"role", "assistant"},
                            {"model", model},
                            {"content", base::Json::array()},
                            {"stop_reason", nullptr},
                            {"usage", {{"input_tokens", input_tokens}, {"output_tokens", 1}}}}}});
}

inline std::string anthropic_text_block(int index, const std::vector<std::string>& pieces) {
  std::string body = anthropic_event(
      {{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}});
  for (const auto& piece : pieces)
    body += anthropic_event(
        {{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", piece}}}});
  return body + anthropic_event({{"type", "content_block_stop"}, {"index", index}});
}

inline std::string anthropic_thinking_block(int index, std::string_view thinking, std::string_view signature) {
  return anthropic_event({{"type", "content_block_start"},
                          {"index", index},
                          {"content_block", {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}}}) +
         anthropic_event({{"type", "content_block_delta"},
                          {"index", index},
                          {"delta", {{"type", "thinking_delta"}, {"thinking", thinking}}}}) +
         anthropic_event({{"type", "content_block_delta"},
                          {"index", index},
                          {"delta", {{"type", "signature_delta"}, {"signature", signature}}}}) +
         anthropic_event({{"type", "content_block_stop"}, {"index", index}});
}

inline std::string anthropic_tool_block(int index, std::string_view id, std::string_view name,
                                        std::string_view arguments) {
  return anthropic_event(
             {{"type", "content_block_start"},
              {"index", index},
              {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", base::Json::object()}}}}) +
         anthropic_event({{"type", "content_block_delta"},
                          {"index", index},
                          {"delta", {{"type", "input_json_delta"}, {"partial_json", arguments}}}}) +
         anthropic_event({{"type", "content_block_stop"}, {"index", index}});
}

inline std::string anthropic_end(std::string_view stop_reason = "end_turn", int output_tokens = 2) {
  return anthropic_event({{"type", "message_delta"},
                          {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                          {"usage", {{"output_tokens", output_tokens}}}}) +
         anthropic_event({{"type", "message_stop"}});
}

// A whole reply streaming `text` in two deltas.
inline std::string anthropic_text_reply(std::string_view text) {
  const std::size_t half = text.size() / 2;
  return anthropic_start() +
         anthropic_text_block(0, {std::string(text.substr(0, half)), std::string(text.substr(half))}) + anthropic_end();
}

// The error body the Messages API answers a rejected request with.
inline base::Json anthropic_error(std::string_view type, std::string_view message) {
  return {{"type", "error"}, {"error", {{"type", type}, {"message", message}}}};
}

}  // namespace nuvex::fakes
