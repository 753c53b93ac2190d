// `nuvex gateway ...` as a user runs it: the built program in a settings root
// of its own, against loopback stand-ins for Telegram and the model.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "base/regex.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli::gateway_command {
namespace {

namespace fs = std::filesystem;
using testing::run_nuvex;

class GatewayCommand : public ::testing::Test {
 protected:
  fakes::TempDir root_{"nuvex-gateway"};
  const fs::path& root() const { return root_.path(); }
};

std::string utc_time_of_day(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &tm);
  return text;
}

TEST_F(GatewayCommand, AFreshRootHasNoGatewaysAndStopFindsNoneRunning) {
  auto status = run_nuvex(root(), {"gateway", "status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "No gateways configured.\n");
  auto stop = run_nuvex(root(), {"gw", "stop", "telegram"});
  EXPECT_EQ(stop.status, 1);
  EXPECT_EQ(stop.err, "Error: Gateway 'telegram' is not running\n");
}

TEST_F(GatewayCommand, PairPrintsACodeOfTheAlphabetAndItsExpiryInUtc) {
  const std::time_t before = std::time(nullptr);
  auto pair = run_nuvex(root(), {"gateway", "pair", "telegram"});
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(pair.status, 0) << pair.err;
  auto shape = base::Regex::compile("^Pairing code: [A-HJ-NP-Z2-9]{6}\nExpires at: (\\d\\d:\\d\\d:\\d\\d)\n$").value();
  ASSERT_TRUE(shape.is_match(pair.out)) << pair.out;
  const std::string shown = pair.out.substr(pair.out.size() - 9, 8);
  std::vector<std::string> allowed;
  for (std::time_t t = before; t <= after; ++t) allowed.push_back(utc_time_of_day(t + 300));
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), shown), allowed.end()) << shown;
}

TEST_F(GatewayCommand, StartRefusesTokensOnTheCommandLineAndStartsNothingWithoutOne) {
  struct Case {
    std::vector<std::string> args;
    testing::EnvList env;
    std::string err;
  };
  const Case cases[] = {
      {{"gateway", "start", "telegram", "--bot-token", "123:SECRET"},
       {{"TELEGRAM_BOT_TOKEN", "123:SECRET"}},
       "Error: --bot-token is not accepted: a token on the command line shows in the process list; set "
       "TELEGRAM_BOT_TOKEN or pipe the token on standard input\n"},
      {{"gateway", "start", "telegram"},
       {},
       "Error: No Telegram bot token: set TELEGRAM_BOT_TOKEN or pipe the token on standard input\n"},
      {{"gateway", "start", "slack"}, {{"TELEGRAM_BOT_TOKEN", "123:SECRET"}}, "Error: Unknown gateway type: slack\n"},
  };
  for (const auto& c : cases) {
    auto run = run_nuvex(root(), c.args, c.env, NUVEX_BINARY, std::string());
    EXPECT_EQ(run.status, 1) << c.args.back();
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(run_nuvex(root(), {"gateway", "status"}).out, "No gateways configured.\n");
}

}  // namespace
}  // namespace nuvex::cli::gateway_command
