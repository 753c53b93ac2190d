#pragma once

// Messages and scripted model replies shared by the context-management tests.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fakes/scripted_provider.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::context_management::fixtures {

using conversation::Message;
using conversation::MessageMetadata;

inline mcp::CallToolRequestParams call(std::string name) {
  mcp::CallToolRequestParams params;
  params.name = std::move(name);
  params.arguments = base::Json::object();
  return params;
}

inline conversation::ToolResult text_result(std::string text) {
  mcp::CallToolResult result;
  result.content.emplace_back(mcp::TextContent{std::move(text), std::nullopt, std::nullopt});
  return result;
}

inline Message at(Message m, std::int64_t created) {
  m.created = created;
  return std::move(m).with_generated_id();
}

inline Message with_flags(Message m, bool user_visible, bool agent_visible, bool turn_context = false) {
  MessageMetadata meta;
  meta.user_visible = user_visible;
  meta.agent_visible = agent_visible;
  meta.turn_context = turn_context;
  return std::move(m).with_metadata(meta);
}

inline MessageMetadata agent_only() {
  MessageMetadata meta;
  meta.user_visible = false;
  return meta;
}

// A reply of one assistant text, with the usage the provider reports.
inline fakes::ScriptedProvider::Reply text_reply(std::string text, conversation::Usage usage = {}) {
  auto message = Message::assistant().with_id("msg_reply").with_text(text);
  return std::vector<provider_types::MessageStreamItem>{
      provider_types::MessageStreamChunk{std::move(message), conversation::ProviderUsage("m", usage)}};
}

inline std::shared_ptr<fakes::ScriptedProvider> provider_with(std::vector<fakes::ScriptedProvider::Reply> replies) {
  auto provider = std::make_shared<fakes::ScriptedProvider>();
  provider->policy = fakes::ScriptedProvider::fast_policy(0);
  for (auto& r : replies) provider->replies.push_back(std::move(r));
  return provider;
}

}  // namespace nuvex::context_management::fixtures
