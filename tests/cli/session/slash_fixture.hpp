#pragma once

// A terminal session over a real agent and a session store in a temp folder,
// with a scripted provider, and the shortcuts the slash-command tests share:
// handing one input to the session and capturing what it prints.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/session/cli_session.hpp"
#include "cli/session/output/render_test_support.hpp"
#include "core/agents/agent_fixture.hpp"
#include "fakes/scripted_provider.hpp"

namespace nuvex::cli::slash_testing {

using output::render_testing::CaptureFd;

// What one call printed on standard output and standard error.
struct Printed {
  std::string out;
  std::string err;
};

// Standard input on the slave side of a pseudo-terminal whose master already
// holds `keys`, for the yes/no widget.
class TerminalStdin {
 public:
  explicit TerminalStdin(std::string_view keys);
  ~TerminalStdin();
  TerminalStdin(const TerminalStdin&) = delete;
  TerminalStdin& operator=(const TerminalStdin&) = delete;

 private:
  int master_ = -1;
  int slave_ = -1;
  int saved_ = -1;
};

class SlashTest : public agents::testing_support::AgentTest {
 protected:
  SlashTest() {
    provider->policy = fakes::ScriptedProvider::fast_policy(0);
    provider->replies = {std::vector<provider_types::MessageStreamItem>{provider_types::MessageStreamChunk{
        conversation::Message::assistant().with_text("done"),
        conversation::ProviderUsage("gpt-4o", conversation::Usage{10, 2, 12, {}, {}})}}};
    agent->provider_slot()->set(provider);
    auto updated = sessions->update(session.id)
                       .provider_name("scripted")
                       .model_config(provider_types::ModelConfig("gpt-4o"))
                       .apply({});
    if (!updated) throw std::runtime_error(updated.error().full_message());
    history.load(editor);  // as the loop does first; it makes the state folder
  }

  // The terminal session, made on first use so a test can fill the store first.
  CliSession& cli() {
    if (!cli_) {
      CliSessionOptions options;
      options.session_id = session.id;
      auto created = CliSession::create(agent, std::move(options), std::nullopt);
      if (!created) throw std::runtime_error(created.error().full_message());
      cli_ = std::move(*created);
    }
    return *cli_;
  }

  // Runs `call` with both streams captured.
  template <class F>
  Printed printed(F&& call) {
    CaptureFd err(STDERR_FILENO);
    CaptureFd out(STDOUT_FILENO);
    std::forward<F>(call)();
    std::string o = out.take();
    return {std::move(o), err.take()};
  }

  // Hands one input to the session, as the loop does; the result must be success.
  Printed handle(InputResult input) {
    return printed([&] {
      auto handled = cli().handle_input(std::move(input), history, editor, {});
      EXPECT_TRUE(handled) << handled.error().full_message();
    });
  }

  std::vector<conversation::Message> stored_messages(const std::string& id) {
    auto s = sessions->get_session(id, true, {});
    if (!s) throw std::runtime_error(s.error().full_message());
    return s->conversation ? s->conversation->messages() : std::vector<conversation::Message>{};
  }

  std::shared_ptr<agents::Agent> agent = agents::Agent::with_config([this] {
    auto config = agent_config();
    config.disable_session_naming = true;  // one model call per reply
    return config;
  }());
  session::Session session = new_session();
  std::shared_ptr<fakes::ScriptedProvider> provider = std::make_shared<fakes::ScriptedProvider>();
  term::LineEditor editor;
  HistoryManager history{root() / "state" / "history.txt", root() / "config" / "history.txt"};

 private:
  std::unique_ptr<CliSession> cli_;
};

}  // namespace nuvex::cli::slash_testing
