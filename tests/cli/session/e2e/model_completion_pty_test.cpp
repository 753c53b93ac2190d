// Model completion on a real terminal draws on the sessions database: the
// models stored for a provider's current inventory key are offered after
// `/model --provider <name> `.

#include <gtest/gtest.h>

#include "cli/session/e2e/session_pty.hpp"
#include "core/inventory/service.hpp"
#include "core/session/session_manager.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"

namespace nuvex::cli {
namespace {

using nuvex::testing::ScopedEnv;
using testing::TerminalSession;

TEST(ModelCompletionOnATerminal, ModelsStoredForOllamasCurrentKeyAreOffered) {
  constexpr const char* kHost = "http://127.0.0.1:9";  // nothing listens: the session never asks it
  // This process reads no settings of the user's while it works out the key.
  const fakes::SettingsRoot settings({"OLLAMA_HOST"});
  TerminalSession s({});
  {
    // The key is worked out here the way the session will: from the same host.
    ScopedEnv host("OLLAMA_HOST", kHost);
    auto sessions = session::SessionManager::create(s.root() / "data");
    ASSERT_TRUE(sessions) << sessions.error().message();
    const inventory::ProviderInventoryService service(sessions->storage());
    auto described = service.describe_provider("ollama");
    ASSERT_TRUE(described && *described) << (described ? "no provider" : described.error().message());
    ASSERT_TRUE(
        service.storage().store_refreshed_models_for_identity((**described).identity, {"llama3.2:3b", "llava:7b"}));
    // Stored under another host's key: not this configuration's models.
    ScopedEnv other("OLLAMA_HOST", "http://gpu-box:11434");
    auto elsewhere = service.describe_provider("ollama");
    ASSERT_TRUE(elsewhere && *elsewhere);
    ASSERT_TRUE(service.storage().store_refreshed_models_for_identity((**elsewhere).identity, {"llamafied:1b"}));
  }

  s.start({}, {{"OLLAMA_HOST", kHost}});
  // The completion data is filled once the extensions have loaded.
  ASSERT_TRUE(s.shows("extensions ready")) << s.screen();
  s.type("/model --provider ollama ll\t");
  ASSERT_TRUE(s.shows("/model --provider ollama lla")) << s.screen();
  s.type("\t");
  ASSERT_TRUE(s.shows("llama3.2:3b  llava:7b")) << s.screen();
  EXPECT_EQ(s.screen().find("llamafied"), std::string::npos) << s.screen();
  // Ctrl+C with text on the line clears it; then leave.
  s.type("\x03");
  EXPECT_EQ(s.exit(), 0) << s.screen();
}

}  // namespace
}  // namespace nuvex::cli
