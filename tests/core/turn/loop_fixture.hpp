#pragma once

// An agent with a scripted provider over a real session store, and the
// helpers that read a turn back.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>

#include <memory>
#include <string>
#include <vector>

#include "core/agents/agent.hpp"
#include "core/agents/agent_fixture.hpp"
#include "core/turn/agent_names.hpp"
#include "core/turn/turn_handle_parts.hpp"
#include "fakes/scripted_provider.hpp"
#include "provider_types/provider_error.hpp"

namespace nuvex::turn::testing_support {

using agents::testing_support::AgentTest;

using conversation::Message;
using provider_types::MessageStreamItem;
using provider_types::ProviderError;

using TurnItems = std::vector<base::Result<turn_types::AgentEvent>>;

inline MessageStreamItem chunk(Message message) { return MessageStreamItem({std::move(message), std::nullopt}); }
inline MessageStreamItem text_chunk(std::string id, std::string text) {
  return chunk(Message::assistant().with_text(text).with_id(std::move(id)));
}
inline MessageStreamItem usage_item(std::int32_t input, std::int32_t output) {
  conversation::Usage u;
  u.input_tokens = input;
  u.output_tokens = output;
  u.total_tokens = input + output;
  return MessageStreamItem({std::nullopt, conversation::ProviderUsage("m", u)});
}
inline MessageStreamItem tool_call_chunk(std::string answer_id, std::string request_id, std::string tool) {
  mcp::CallToolRequestParams call;
  call.name = std::move(tool);
  call.arguments = base::Json::object();
  return chunk(Message::assistant().with_tool_request(std::move(request_id), call).with_id(std::move(answer_id)));
}

// Rows of the usage ledger, read straight from the database file.
inline int ledger_rows_in(const std::filesystem::path& db_path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) return -1;
  int rows = -1;
  sqlite3_exec(
      db, "SELECT COUNT(*) FROM usage_ledger",
      [](void* out, int, char** values, char**) {
        *static_cast<int*>(out) = std::atoi(values[0]);
        return 0;
      },
      &rows, nullptr);
  sqlite3_close(db);
  return rows;
}

class LoopTest : public AgentTest {
 protected:
  LoopTest() {
    AgentConfig c = agent_config();
    c.disable_session_naming = true;
    agent = Agent::with_config(std::move(c));
    session = new_session();
    provider = std::make_shared<fakes::ScriptedProvider>();
    agent->provider_slot()->set(provider);
    auto stored =
        sessions->update(session.id).provider_name("scripted").model_config(provider_types::ModelConfig("m")).apply({});
    if (!stored) throw std::runtime_error(stored.error().full_message());
  }

  types::SessionConfig turn_config() const { return {session.id, std::nullopt, std::nullopt, std::nullopt}; }

  void script(std::vector<std::vector<MessageStreamItem>> replies) {
    for (auto& r : replies) provider->replies.emplace_back(std::move(r));
  }

  static TurnItems drain(turn_types::AgentEventStream& stream) {
    TurnItems items;
    while (auto item = stream.next()) items.push_back(std::move(*item));
    return items;
  }

  TurnItems run(std::string text, std::optional<types::SessionConfig> config = std::nullopt) {
    auto stream = turn::reply(*agent, Message::user().with_text(text), config.value_or(turn_config()));
    EXPECT_TRUE(stream.has_value()) << (stream ? "" : stream.error().message());
    if (!stream) return {};
    return drain(*stream);
  }

  // The text of every message event, with its concatenated text (or the
  // system notification's text).
  static std::vector<std::string> message_texts(const TurnItems& items) {
    std::vector<std::string> out;
    for (const auto& item : items) {
      if (!item) continue;
      if (const auto* m = std::get_if<turn_types::MessageEvent>(&*item)) out.push_back(text_of(m->message));
    }
    return out;
  }

  static std::string text_of(const Message& m) {
    std::string text = m.as_concat_text();
    for (const auto& block : m.content)
      if (const auto* n = block.as<conversation::SystemNotificationContent>()) text += n->msg;
    return text;
  }

  // The session's stored messages; turn context blocks only when asked for.
  std::vector<Message> stored_messages(bool with_turn_context = false) {
    auto s = sessions->get_session(session.id, true, {});
    if (!s || !s->conversation) return {};
    std::vector<Message> out;
    for (const auto& m : s->conversation->messages())
      if (with_turn_context || !m.metadata.turn_context) out.push_back(m);
    return out;
  }

  std::shared_ptr<Agent> agent;
  session::Session session;
  std::shared_ptr<fakes::ScriptedProvider> provider;
};

}  // namespace nuvex::turn::testing_support
