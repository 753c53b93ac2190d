#pragma once

// A connection's agent on a temp settings root, for the configuration
// methods: requests go straight to the custom-method dispatcher, and the
// settings and secrets files can be written and read back.

#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "acp/agent.hpp"
#include "acp/live_voice.hpp"
#include "base/json.hpp"
#include "base/yaml.hpp"
#include "core/session/session_manager.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "jsonrpc/peer.hpp"

namespace nuvex::acp::config_testing {

class ConfigAgentTest : public fakes::SettingsRootTest {
 protected:
  ConfigAgentTest() : fakes::SettingsRootTest({"NUVEX_PROVIDER", "NUVEX_MODEL", "OPENAI_API_KEY"}) {}

  void SetUp() override {
    auto manager = session::SessionManager::create(data_.path());
    ASSERT_TRUE(manager.has_value());
    NuvexAcpAgentParts parts;
    parts.session_manager = std::make_shared<session::SessionManager>(std::move(*manager));
    parts.live_voice = LiveVoiceService::from_config(nullptr);
    agent_ = NuvexAcpAgent::create(std::move(parts));
  }

  std::expected<base::Json, jsonrpc::ErrorObject> call(std::string_view method, base::Json params) {
    return agent_->handle_custom_request("_nuvex/unstable/" + std::string(method), std::move(params),
                                         acp_sdk::ClientConnection{}, {});
  }
  // The answer of a request that must succeed (null after a failure).
  base::Json ok(std::string_view method, base::Json params) {
    auto answer = call(method, params);
    if (!answer) {
      ADD_FAILURE() << method << " " << params.dump() << " failed: " << base::to_compact(to_json(answer.error()));
      return nullptr;
    }
    return std::move(*answer);
  }
  jsonrpc::ErrorObject fails(std::string_view method, base::Json params) {
    auto answer = call(method, params);
    if (answer) {
      ADD_FAILURE() << method << " " << params.dump() << " answered " << answer->dump();
      return {};
    }
    return std::move(answer).error();
  }

  static std::filesystem::path config_dir() { return root() / "config"; }
  static std::filesystem::path config_file() { return config_dir() / "config.yaml"; }
  static std::filesystem::path secrets_file() { return config_dir() / "secrets.yaml"; }
  static void write_config(std::string_view yaml) { fakes::write_file(config_file(), yaml); }
  static void write_secrets(std::string_view yaml) {
    fakes::write_file(secrets_file(), yaml);
    config::Config::global().invalidate_secrets_cache();
  }
  // A file as a JSON tree; an absent file is an empty object.
  static base::Json read_yaml(const std::filesystem::path& path) {
    if (!std::filesystem::exists(path)) return base::Json::object();
    auto parsed = base::yaml_to_json(fakes::read_file(path));
    EXPECT_TRUE(parsed.has_value()) << path;
    return parsed ? *parsed : base::Json();
  }
  static base::Json settings() { return read_yaml(config_file()); }
  static base::Json secrets() { return read_yaml(secrets_file()); }

  fakes::TempDir data_{"nuvex-config-methods"};
  std::shared_ptr<NuvexAcpAgent> agent_;
};

}  // namespace nuvex::acp::config_testing
