#pragma once

// An agent over a temp session store with one in-process extension "dev",
// the turn's messages built by hand, an emitter whose events are kept, and
// the effects of an answer applied to a local copy of the conversation.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "agent_engine/emitter.hpp"
#include "core/agents/agent_fixture.hpp"
#include "core/turn/machine/types.hpp"
#include "fakes/fake_mcp_client.hpp"

namespace nuvex::turn::machine::testing_support {

using agent_engine::ConversationEffect;
using base::Json;
using conversation::Conversation;
using conversation::Message;
using conversation::Permission;
using turn_types::AgentEvent;

inline mcp::CallToolRequestParams call(std::string name, Json arguments = Json::object()) {
  mcp::CallToolRequestParams params;
  params.name = std::move(name);
  params.arguments = std::move(arguments);
  return params;
}

inline Message kickoff(std::string text = "go") { return Message::user().with_text(text); }

// A model's request; `advertised` gives it the note a model call of the
// state machine leaves (none: an imported or classic message).
inline Message request(std::string id, mcp::CallToolRequestParams params, std::optional<bool> mark = std::nullopt,
                       std::optional<std::vector<std::string>> advertised = std::nullopt) {
  std::optional<Json> meta;
  if (mark) meta = Json{{"nuvex.executable", *mark}};
  Message m = Message::assistant().with_tool_request_with_metadata(std::move(id), std::move(params), std::nullopt,
                                                                   std::move(meta));
  if (advertised) m.metadata.set_operation_note("llm", "advertised_tools", Json(*advertised));
  return m;
}

inline Message unparsable(std::string id, std::string error = "expected value at line 1") {
  return Message::assistant().with_tool_request(
      std::move(id), std::unexpected(mcp::ErrorData{-32602, std::move(error), std::nullopt}));
}

inline Message question(std::string id, std::string tool = "dev__shell") {
  auto m = Message::assistant().with_content(conversation::ActionRequired{
      conversation::ToolConfirmationAction{std::move(id), std::move(tool), Json::object(), {}}});
  m.metadata = conversation::MessageMetadata::user_only();
  return m;
}

inline Message answer(std::string id, Permission permission) {
  return Message::user().with_content(
      conversation::ActionRequired{conversation::ToolConfirmationResponseAction{std::move(id), permission}});
}

// The tool responses of a message, by position: id, text, error flag.
struct ResponseSeen {
  std::string id;
  std::string text;
  bool is_error = false;
  bool protocol_error = false;
  std::optional<Json> metadata;
};
inline std::vector<ResponseSeen> responses_of(const Message& message) {
  std::vector<ResponseSeen> out;
  for (const auto& block : message.content) {
    const auto* response = block.as<conversation::ToolResponse>();
    if (!response) continue;
    ResponseSeen seen{response->id, {}, false, false, response->metadata};
    if (response->tool_result) {
      for (const auto& item : response->tool_result->content)
        if (const auto* text = std::get_if<mcp::TextContent>(&item)) seen.text += text->text;
      seen.is_error = response->tool_result->is_error.value_or(false);
    } else {
      seen.protocol_error = true;
      seen.is_error = true;
      seen.text = response->tool_result.error().message;
    }
    out.push_back(std::move(seen));
  }
  return out;
}

// Appends and tool-request metadata changes, as the store would apply them.
inline Conversation applied(Conversation conversation, const NuvexStepResult& result) {
  for (const auto& effect : result.effects) {
    const auto* change = std::get_if<ConversationEffect>(&effect.value);
    if (!change) continue;
    if (const auto* append = std::get_if<ConversationEffect::Append>(&change->value)) {
      conversation.messages().push_back(append->message);
    } else if (const auto* meta = std::get_if<ConversationEffect::ToolRequestMeta>(&change->value)) {
      for (auto& message : conversation.messages())
        for (auto& block : message.content)
          if (auto* r = block.as<conversation::ToolRequest>(); r && r->id == meta->tool_request_id) {
            if (!r->meta || !r->meta->is_object()) r->meta = Json::object();
            r->meta->update(meta->meta);
          }
    }
  }
  return conversation;
}

// The appended messages of an answer, in order.
inline std::vector<Message> appended(const NuvexStepResult& result) {
  std::vector<Message> out;
  for (const auto& effect : result.effects)
    if (const auto* change = std::get_if<ConversationEffect>(&effect.value))
      if (const auto* append = std::get_if<ConversationEffect::Append>(&change->value)) out.push_back(append->message);
  return out;
}

class ToolOpsTest : public agents::testing_support::AgentTest {
 protected:
  ToolOpsTest() {
    client->pages = {{fakes::FakeMcpClient::tool("shell"), fakes::FakeMcpClient::tool("read_file"),
                      fakes::FakeMcpClient::tool(
                          "count", Json{{"type", "object"}, {"properties", {{"n", {{"type", "integer"}}}}}})}};
    agent->extensions()->add_client(config::ExtensionConfig::Platform{.name = "dev"}, client);
  }

  // A turn's emitter whose events are kept (enough room that nothing waits).
  struct Events {
    base::CancellationToken token;
    agent_engine::EventChannel channel = agent_engine::make_event_channel(token, 1024);
    std::vector<AgentEvent> drain() {
      std::vector<AgentEvent> out;
      while (auto event = channel.receiver.try_recv()) out.push_back(std::move(*event));
      return out;
    }
  };

  std::shared_ptr<agents::Agent> agent = agents::Agent::with_config(agent_config());
  session::Session session = new_session();
  std::shared_ptr<fakes::FakeMcpClient> client = std::make_shared<fakes::FakeMcpClient>();
};

}  // namespace nuvex::turn::machine::testing_support
