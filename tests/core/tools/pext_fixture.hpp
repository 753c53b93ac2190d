#pragma once

// What the platform extensions' tests share: a settings root, a real session
// store with one session, and the context a factory would get.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "core/session/session_manager.hpp"
#include "core/tools/context.hpp"
#include "core/tools/platform_client.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::tools::testing_support {

class PlatformExtensionTest : public fakes::SettingsRootTest {
 protected:
  PlatformExtensionTest()
      : SettingsRootTest({"NUVEX_PROVIDER", "NUVEX_MODEL", "NUVEX_TODO_MAX_CHARS", "NUVEX_MOIM_MESSAGE_TEXT",
                          "NUVEX_MOIM_MESSAGE_FILE"}) {
    auto created = session::SessionManager::create(data.path());
    if (!created) throw std::runtime_error(created.error().full_message());
    sessions = std::make_shared<session::SessionManager>(std::move(*created));
    session_id = new_session(session::SessionType::User);
    context.session_manager = sessions;
    context.provider = std::make_shared<providers::ProviderSlot>();
  }

  std::string new_session(session::SessionType type) {
    auto s = sessions->create_session(work.path(), "test", type, conversation::NuvexMode::Auto, {});
    if (!s) throw std::runtime_error(s.error().full_message());
    return s->id;
  }

  ToolCallContext call_context(std::string id = {}) const {
    ToolCallContext c;
    c.session_id = id.empty() ? session_id : std::move(id);
    return c;
  }

  // The text of a result's only content.
  static std::string text_of(const mcp::CallToolResult& result) {
    if (result.content.size() != 1) return "<" + std::to_string(result.content.size()) + " contents>";
    const auto* text = std::get_if<mcp::TextContent>(&result.content.front());
    return text ? text->text : "<not text>";
  }

  fakes::TempDir data{"pext-data"};
  fakes::TempDir work{"pext-work"};
  std::shared_ptr<session::SessionManager> sessions;
  std::string session_id;
  PlatformExtensionContext context;
};

}  // namespace nuvex::tools::testing_support
