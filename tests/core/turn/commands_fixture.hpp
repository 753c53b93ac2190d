#pragma once

// An agent with a scripted provider over a session in a temp store, and the
// shortcuts the command tests share.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/agents/agent_fixture.hpp"
#include "core/turn/agent_names.hpp"
#include "core/turn/execute_commands.hpp"
#include "fakes/fake_mcp_client.hpp"
#include "fakes/scripted_provider.hpp"

namespace nuvex::turn::testing_support {

using agents::testing_support::AgentTest;

// A provider whose context limit the test chooses (NUVEX_CONTEXT_LIMIT still wins).
class LimitedProvider : public fakes::ScriptedProvider {
 public:
  std::size_t get_context_limit(std::string_view, std::optional<std::size_t> explicit_limit,
                                const provider_types::CancellationToken&) const override {
    return explicit_limit.value_or(limit);
  }
  std::size_t limit = 128000;
};

class CommandTest : public AgentTest {
 protected:
  CommandTest() : AgentTest() {
    provider->policy = fakes::ScriptedProvider::fast_policy(0);
    agent->provider_slot()->set(provider);
    auto updated = sessions->update(session.id).model_config(provider_types::ModelConfig("gpt-4o")).apply({});
    if (!updated) throw std::runtime_error(updated.error().full_message());
  }

  base::Result<std::optional<conversation::Message>> run(std::string_view text) {
    return turn::execute_command(*agent, text, session.id);
  }

  // The reply of a command that must give one.
  conversation::Message reply(std::string_view text) {
    auto outcome = run(text);
    EXPECT_TRUE(outcome) << text << ": " << outcome.error().full_message();
    if (!outcome || !*outcome) {
      ADD_FAILURE() << text << ": no reply";
      return conversation::Message::assistant();
    }
    return std::move(**outcome);
  }

  std::string error_of(std::string_view text) {
    auto outcome = run(text);
    EXPECT_FALSE(outcome) << text;
    return outcome ? std::string() : outcome.error().full_message();
  }

  std::vector<conversation::Message> stored_messages() {
    auto s = sessions->get_session(session.id, true, {});
    if (!s) throw std::runtime_error(s.error().full_message());
    return s->conversation ? s->conversation->messages() : std::vector<conversation::Message>{};
  }

  void store(conversation::Message message) { ASSERT_TRUE(sessions->add_message(session.id, message, {})); }

  // An extension served by an in-process client.
  std::shared_ptr<fakes::FakeMcpClient> add_fake_extension(config::ExtensionConfig extension) {
    auto client = std::make_shared<fakes::FakeMcpClient>();
    agent->extensions()->add_client(extension, client);
    return client;
  }

  static mcp::Prompt named_prompt(std::string name) {
    mcp::Prompt prompt;
    prompt.name = std::move(name);
    return prompt;
  }

  static bool user_only(const conversation::Message& m) { return m.metadata.user_visible && !m.metadata.agent_visible; }
  static bool ordinary(const conversation::Message& m) { return m.metadata.user_visible && m.metadata.agent_visible; }

  std::shared_ptr<Agent> agent = Agent::with_config(agent_config());
  session::Session session = new_session();
  std::shared_ptr<LimitedProvider> provider = std::make_shared<LimitedProvider>();
};

}  // namespace nuvex::turn::testing_support
