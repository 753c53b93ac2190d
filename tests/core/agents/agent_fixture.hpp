#pragma once

// An agent over a session store in a temp folder, on a settings root.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "core/agents/agent.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::agents::testing_support {

class AgentTest : public fakes::SettingsRootTest {
 protected:
  AgentTest()
      : SettingsRootTest({"NUVEX_MODE", "NUVEX_PROVIDER", "NUVEX_MODEL", "NUVEX_CACHE_TTL", "NUVEX_THINKING_EFFORT",
                          "NUVEX_MAX_ACTIVE_AGENTS", "NUVEX_DISABLE_SESSION_NAMING"}) {
    auto created = session::SessionManager::create(data.path());
    if (!created) throw std::runtime_error(created.error().full_message());
    sessions = std::make_shared<session::SessionManager>(std::move(*created));
    auto permissions = config::PermissionManager::create(root() / "permissions");
    if (!permissions) throw std::runtime_error(permissions.error().full_message());
    permission_manager = std::move(*permissions);
  }

  AgentConfig agent_config() const {
    AgentConfig config;
    config.session_manager = sessions;
    config.permission_manager = permission_manager;
    config.disable_hooks = true;
    return config;
  }

  session::Session new_session(conversation::NuvexMode mode = conversation::NuvexMode::Auto) {
    auto s = sessions->create_session(work.path(), "test", session::SessionType::User, mode, {});
    if (!s) throw std::runtime_error(s.error().full_message());
    return std::move(*s);
  }

  session::Session stored(const std::string& id) {
    auto s = sessions->get_session(id, false, {});
    if (!s) throw std::runtime_error(s.error().full_message());
    return std::move(*s);
  }

  fakes::TempDir data{"nuvex-agent-data"};
  fakes::TempDir work{"nuvex-agent-work"};
  std::shared_ptr<session::SessionManager> sessions;
  std::shared_ptr<config::PermissionManager> permission_manager;
};

}  // namespace nuvex::agents::testing_support
