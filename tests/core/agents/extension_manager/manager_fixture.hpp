#pragma once

// What the extension manager's tests share: a real session store with one
// session, a manager over it, and in-process platform extensions.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/agents/extension_manager/manager.hpp"
#include "core/session/extension_data.hpp"
#include "fakes/fake_mcp_client.hpp"
#include "fakes/fake_mcp_script.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::agents::extension_manager::testing_support {

using base::Json;
using config::ExtensionConfig;

constexpr const char* kFake = NUVEX_FAKE_MCP_SERVER;

// A platform extension's factory for the length of a test: counts its calls
// and hands out fresh fake clients (or none).
class ScopedFactory {
 public:
  explicit ScopedFactory(std::string key, bool gives_client = true) : key_(std::move(key)) {
    agents::extension_manager::register_platform_extension_factory(
        key_,
        [this, gives_client](const agents::extension_manager::PlatformExtensionContext& context)
            -> std::shared_ptr<mcp_client::McpClientTrait> {
          ++calls;
          saw_manager = !context.extension_manager.expired();
          if (!gives_client) return nullptr;
          if (make) return make();
          auto client = std::make_shared<fakes::FakeMcpClient>();
          client->pages = {{fakes::FakeMcpClient::tool("tool")}};
          return client;
        });
  }
  ~ScopedFactory() {
    agents::extension_manager::register_platform_extension_factory(
        key_,
        [](const agents::extension_manager::PlatformExtensionContext&) -> std::shared_ptr<mcp_client::McpClientTrait> {
          return nullptr;
        });
  }
  std::atomic<int> calls = 0;
  std::atomic<bool> saw_manager = false;
  // Builds the client when set (before the first start).
  std::function<std::shared_ptr<mcp_client::McpClientTrait>()> make;

 private:
  std::string key_;
};

class ExtensionManagerTest : public fakes::SettingsRootTest {
 protected:
  ExtensionManagerTest() : SettingsRootTest({"NUVEX_DEFAULT_EXTENSION_TIMEOUT", "NUVEX_WORKING_DIR"}) {
    auto created = session::SessionManager::create(data.path());
    if (!created) throw std::runtime_error(created.error().full_message());
    sessions = std::make_shared<session::SessionManager>(std::move(*created));
    manager = ExtensionManager::create({.sessions = sessions});
    auto s =
        sessions->create_session(first.path(), "test", session::SessionType::User, conversation::NuvexMode::Auto, {});
    if (!s) throw std::runtime_error(s.error().full_message());
    session_id = s->id;
  }

  ExtensionConfig fake(const fakes::FakeMcpScript& script, std::string name = "Fake",
                       std::map<std::string, std::string> extra_env = {}) const {
    auto env = script.env();
    env.insert(extra_env.begin(), extra_env.end());
    return ExtensionConfig::Stdio{.name = std::move(name), .cmd = kFake, .envs = config::Envs(env)};
  }

  // The start-up lines the fake wrote, one per process it ran.
  static std::vector<Json> starts(const fakes::FakeMcpScript& script) {
    std::vector<Json> out;
    for (auto& r : script.records())
      if (r.contains("argv")) out.push_back(r);
    return out;
  }

  std::shared_ptr<Extension> installed(std::string_view key) const {
    for (const auto& e : manager->lease_for_working_dir(session_id, std::nullopt).extensions)
      if (e->key == key) return e;
    return nullptr;
  }

  std::optional<std::vector<ExtensionConfig>> stored_extensions() const {
    auto s = sessions->get_session(session_id, false, {});
    if (!s) return std::nullopt;
    auto state = session::EnabledExtensionsState::from_extension_data(s->extension_data);
    if (!state) return std::nullopt;
    return state->extensions;
  }

  fakes::TempDir data{"nuvex-manager-data"};
  fakes::TempDir first{"nuvex-manager-first"};
  fakes::TempDir second{"nuvex-manager-second"};
  std::shared_ptr<session::SessionManager> sessions;
  std::shared_ptr<ExtensionManager> manager;
  std::string session_id;
};

}  // namespace nuvex::agents::extension_manager::testing_support
