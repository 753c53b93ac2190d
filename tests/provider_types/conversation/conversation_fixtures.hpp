#pragma once

// Small builders for conversation tests, and a one-line rendering of a message
// list so that tables can state whole conversations compactly:
//   "u[q] a[req:t1] u[resp:t1]"
// Roles are u/a; a trailing "~" marks a message hidden from the model.

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "provider_types/conversation/message.hpp"

namespace nuvex::conversation::fixtures {

inline mcp::TextContent text_item(std::string s) {
  mcp::TextContent t;
  t.text = std::move(s);
  return t;
}

inline MessageContentBlock text(std::string s, std::optional<std::vector<Role>> audience = std::nullopt) {
  mcp::TextContent t = text_item(std::move(s));
  if (audience) {
    t.annotations.emplace();
    t.annotations->audience = std::move(audience);
  }
  return t;
}

inline MessageContentBlock think(std::string thinking, std::string signature) {
  return ThinkingContent{std::move(thinking), std::move(signature)};
}

inline MessageContentBlock redacted(std::string data) { return RedactedThinkingContent{std::move(data)}; }

inline MessageContentBlock req(std::string id) {
  mcp::CallToolRequestParams call;
  call.name = "shell";
  call.arguments = Json::object();
  ToolRequest r;
  r.id = std::move(id);
  r.tool_call = std::move(call);
  return r;
}

inline MessageContentBlock resp_result(std::string id, ToolResult result) {
  ToolResponse r;
  r.id = std::move(id);
  r.tool_result = std::move(result);
  return r;
}

inline MessageContentBlock resp_items(std::string id, std::vector<mcp::Content> items) {
  mcp::CallToolResult result;
  result.content = std::move(items);
  return resp_result(std::move(id), std::move(result));
}

inline MessageContentBlock resp(std::string id) { return resp_items(std::move(id), {text_item("ok")}); }

inline MessageContentBlock confirm(std::string id) {
  ToolConfirmationRequest c;
  c.id = std::move(id);
  c.tool_name = "shell";
  c.arguments = Json::object();
  return c;
}

inline Message msg(Role role, std::initializer_list<MessageContentBlock> blocks,
                   std::optional<std::string> id = std::nullopt) {
  Message m;
  m.role = role;
  m.id = std::move(id);
  m.content.assign(blocks.begin(), blocks.end());
  return m;
}

inline Message user(std::initializer_list<MessageContentBlock> blocks) { return msg(Role::User, blocks); }
inline Message assistant(std::initializer_list<MessageContentBlock> blocks) { return msg(Role::Assistant, blocks); }

inline Message hidden(Message m) {
  m.metadata.agent_visible = false;
  return m;
}

inline std::string render(const MessageContentBlock& block) {
  if (const auto* t = block.as<mcp::TextContent>()) return t->text;
  if (const auto* t = block.as<ThinkingContent>()) return "think:" + t->thinking + "/" + t->signature;
  if (const auto* r = block.as<RedactedThinkingContent>()) return "red:" + r->data;
  if (const auto* r = block.as<ToolRequest>()) return "req:" + r->id;
  if (const auto* r = block.as<ToolResponse>()) return "resp:" + r->id;
  if (const auto* c = block.as<ToolConfirmationRequest>()) return "conf:" + c->id;
  if (block.as<mcp::ImageContent>()) return "img";
  return "?";
}

inline std::string render(const Message& m) {
  std::string out = m.role == Role::User ? "u[" : "a[";
  for (std::size_t i = 0; i < m.content.size(); ++i) {
    if (i > 0) out += ",";
    out += render(m.content[i]);
  }
  out += "]";
  if (!m.metadata.agent_visible) out += "~";
  return out;
}

inline std::string render(const std::vector<Message>& messages) {
  std::string out;
  for (const Message& m : messages) {
    if (!out.empty()) out += " ";
    out += render(m);
  }
  return out;
}

}  // namespace nuvex::conversation::fixtures
