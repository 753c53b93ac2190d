// `nuvex gateway vodever-telegram` as the desktop host runs it: a child fed
// one configuration line, then heartbeats, beside loopback stand-ins for
// Telegram, the model and the host's broker.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli::gateway_command {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::run_nuvex;

class VodeverTelegram : public ::testing::Test {
 protected:
  fakes::TempDir root_{"nuvex-vodever"};
  fakes::TempDir workspace_{"nuvex-vodever-ws"};
  const fs::path& root() const { return root_.path(); }

  Json config_line(const std::string& broker_url = "http://127.0.0.1:9/") const {
    return {{"bot_token", "123456:" + std::string(40, 'T')},
            {"allowed_user_id", "4242"},
            {"working_dir", workspace_.path().native()},
            {"broker_url", broker_url},
            {"broker_token", std::string(64, 'b')}};
  }
};

TEST_F(VodeverTelegram, ARefusedConfigurationEndsTheCommandWithItsText) {
  Json relative = config_line();
  relative["working_dir"] = "ws";
  Json short_token = config_line();
  short_token["broker_token"] = std::string(63, 'b');
  Json leading_zero = config_line();
  leading_zero["allowed_user_id"] = "042";
  const std::string long_line = config_line().dump() + std::string(8193, ' ') + "\n";
  const std::pair<std::string, std::string> cases[] = {
      {"", "Invalid Vodever gateway config"},
      {long_line, "Vodever gateway config is too large"},
      {leading_zero.dump() + "\n", "Invalid Vodever Telegram identity or credential"},
      {relative.dump() + "\n", "Invalid Vodever workspace"},
      {short_token.dump() + "\n", "Invalid local Vodever broker"},
  };
  for (const auto& [input, message] : cases) {
    for (const char* name : {"vodever-telegram", "desktop-telegram"}) {
      auto run = run_nuvex(root(), {"gateway", name}, {}, NUVEX_BINARY, input);
      EXPECT_EQ(run.status, 1) << message;
      EXPECT_EQ(run.err, "Error: " + message + "\n");
      EXPECT_EQ(run.out, "");
    }
  }
}

}  // namespace
}  // namespace nuvex::cli::gateway_command
