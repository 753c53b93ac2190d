#include "providers/cursor_agent.hpp"

#include "providers/utils.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kName = "cursor-agent";
constexpr const char* kDisplayName = "Cursor Agent";
constexpr const char* kDocLink = "https://docs.cursor.com/en/cli/overview";

}  // namespace

provider_types::ProviderMetadata CursorAgentProvider::metadata() {
  auto setup = canonical::ProviderSetupMetadata::cli_agent("cursor-agent", {"cursor-agent", "cursor_agent", "cursor"});
  setup.docs_url = kDocLink;
  setup.setup_capabilities = {.install = true, .auth = true, .auth_status = true};
  return provider_types::ProviderMetadata(
             kName, kDisplayName, "Execute AI models via cursor-agent CLI tool", "auto",
             {"auto", "composer-2", "composer-2-fast", "composer-2.5", "composer-2.5-fast"}, kDocLink,
             {provider_types::ConfigKey("CURSOR_AGENT_COMMAND", true, false, "cursor-agent", true)})
      .with_setup(std::move(setup));
}

}  // namespace nuvex::providers
