#pragma once

// What the permission judge and inspector tests share: a settings root with a
// configured provider and model, a permission file and a session store in a
// temporary folder, an agent provider slot, and builders for requests and
// for the model's replies.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/permission/permission_judge.hpp"
#include "core/providers/provider_slot.hpp"
#include "core/session/session_manager.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/scripted_provider.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "provider_types/conversation/message.hpp"
#include "store/config/permission_file.hpp"

namespace nuvex::permission::testing {

using base::Json;
using conversation::Message;
using conversation::ToolRequest;
using fakes::ScriptedProvider;
using provider_types::MessageStreamChunk;
using provider_types::MessageStreamItem;

inline mcp::CallToolRequestParams call_params(std::string tool, std::optional<Json> arguments = std::nullopt) {
  mcp::CallToolRequestParams params;
  params.name = std::move(tool);
  params.arguments = std::move(arguments);
  return params;
}

inline ToolRequest request(std::string id, std::string tool, std::optional<Json> arguments = std::nullopt) {
  return ToolRequest{std::move(id), call_params(std::move(tool), std::move(arguments)), std::nullopt, std::nullopt};
}

inline ToolRequest broken_request(std::string id) {
  return ToolRequest{std::move(id), std::unexpected(mcp::ErrorData{-32602, "could not parse the call", std::nullopt}),
                     std::nullopt, std::nullopt};
}

// An assistant reply calling the judge's tool with `arguments`.
inline Message judge_call(std::optional<Json> arguments, std::string tool = "platform__tool_by_tool_permission",
                          std::string id = "call_1") {
  return Message::assistant().with_tool_request(std::move(id), call_params(std::move(tool), std::move(arguments)));
}

inline Message judge_says(std::vector<std::string> read_only_ids) {
  Json ids = Json::array();
  for (auto& id : read_only_ids) ids.push_back(std::move(id));
  return judge_call(Json{{"read_only_request_ids", std::move(ids)}});
}

// One scripted provider stream that answers with `message`.
inline ScriptedProvider::Reply answer(Message message) {
  return std::vector<MessageStreamItem>{MessageStreamChunk(std::move(message), std::nullopt)};
}

class JudgeFixture : public fakes::SettingsRootTest {
 protected:
  JudgeFixture() {
    auto permissions = config::PermissionManager::create(dir_.path() / "config");
    EXPECT_TRUE(permissions) << permissions.error().full_message();
    if (permissions) permissions_ = std::move(*permissions);
    auto sessions = session::SessionManager::create(dir_.path() / "data");
    EXPECT_TRUE(sessions) << sessions.error().full_message();
    if (sessions) sessions_ = std::make_shared<session::SessionManager>(std::move(*sessions));
    slot_->set(provider_);
  }

  // A session whose stored model configuration is `config` (none: unset).
  std::string create_session(std::optional<provider_types::ModelConfig> config = std::nullopt) {
    auto s = sessions_->create_session("/tmp/project", "judged", session::SessionType::User,
                                       conversation::NuvexMode::SmartApprove, {});
    EXPECT_TRUE(s) << s.error().full_message();
    if (!s) return {};
    if (config) {
      auto done = sessions_->update(s->id).model_config(std::move(*config)).apply({});
      EXPECT_TRUE(done) << done.error().full_message();
    }
    return s->id;
  }

  std::optional<config::StoredPermissionLevel> smart_level(std::string_view tool) const {
    return permissions_->get_permission(config::kSmartApprovePrincipal, tool);
  }

  fakes::TempDir dir_{"nuvex-permission"};
  nuvex::testing::ScopedEnv provider_env_{"NUVEX_PROVIDER", "openai"};
  nuvex::testing::ScopedEnv model_env_{"NUVEX_MODEL", "judge-model"};
  nuvex::testing::ScopedEnv no_max_tokens_{"NUVEX_MAX_TOKENS", nullptr};
  std::shared_ptr<config::PermissionManager> permissions_;
  std::shared_ptr<session::SessionManager> sessions_;
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
  std::shared_ptr<providers::ProviderSlot> slot_ = std::make_shared<providers::ProviderSlot>();
};

}  // namespace nuvex::permission::testing
