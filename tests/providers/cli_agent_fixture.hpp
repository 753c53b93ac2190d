#pragma once

// What the tests of the codex, cursor-agent and gemini-cli providers share:
// a settings root, the fake programs on the search path, the secret list
// installed (as the registry does when it is first built), and a way to run
// one request through a provider.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes/cli_agent_scenario.hpp"
#include "fakes/settings_root.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/init/registry_cell.hpp"

namespace nuvex::providers::testing {

using fakes::CliJson;

class CliAgentTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(init::get_registry().has_value()); }

  // One run of `program` that reads all its input, then takes `steps`.
  void script(const std::string& program, std::vector<CliJson> steps, int exit_code = 0) const {
    CliJson run = {{"steps", CliJson::array()}, {"exit_code", exit_code}};
    for (auto& s : steps) run["steps"].push_back(std::move(s));
    agents.set_scenario({{program, {{"runs", CliJson::array({run})}}}});
  }

  // The whole reply of one request in the session `session_id`.
  static provider_types::ProviderResult<std::pair<conversation::Message, conversation::ProviderUsage>> ask(
      const provider_types::Provider& provider, const std::string& model, const std::string& system,
      const std::vector<conversation::Message>& messages, const std::string& session_id = "session-1",
      const base::CancellationToken& token = {}) {
    return session_context::with_session_id(
        session_id, [&] { return provider.complete(provider_types::ModelConfig(model), system, messages, {}, token); });
  }

  static std::vector<std::string> argv_of(const CliJson& run) {
    std::vector<std::string> out;
    for (const auto& arg : run["argv"]) out.push_back(arg.get<std::string>());
    return out;
  }

  // A mode set where the tests run must not decide the flags they check.
  fakes::SettingsRoot root{{"NUVEX_MODE"}};
  fakes::FakeCliAgents agents;
};

}  // namespace nuvex::providers::testing
