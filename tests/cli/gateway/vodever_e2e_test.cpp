// `nuvex gateway vodever-telegram` as the desktop host runs it: a child fed
// one configuration line, then heartbeats, beside loopback stand-ins for
// Telegram, the model and the host's broker.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/regex.hpp"
#include "base/sha256.hpp"
#include "cli/gateway/gateway_child.hpp"
#include "fakes/fake_desktop_broker.hpp"
#include "fakes/fake_telegram.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/scripted_openai_server.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli::gateway_command {
namespace {

namespace fs = std::filesystem;
using base::Json;
using fakes::FakeTelegram;
using testing::run_nuvex;

constexpr std::int64_t kUser = 4242;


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

// The runner against the Telegram fake and the host's broker.
class VodeverRun : public VodeverTelegram {
 protected:
  FakeTelegram telegram{"123456:" + std::string(40, 'T')};
  fakes::FakeDesktopBroker broker{std::string(64, 'k')};
  fakes::ScriptedOpenAiServer model{{fakes::OpenAiReply::text("unused")}};

  std::unique_ptr<GatewayChild> start() {
    Json line = config_line(broker.url());
    line["bot_token"] = telegram.token();
    line["broker_token"] = broker.token();
    auto child = std::make_unique<GatewayChild>(
        root(), std::vector<std::string>{"gateway", "vodever-telegram"},
        testing::EnvList{{"TELEGRAM_API_BASE_URL", telegram.base_url()},
                         {"NUVEX_PROVIDER", "openai"},
                         {"NUVEX_MODEL", "gpt-4o"},
                         {"OPENAI_API_KEY", "test-key"},
                         {"OPENAI_HOST", model.origin()},
                         {"NUVEX_TELEMETRY_ENABLED", "false"}});
    child->write(line.dump() + "\n");
    EXPECT_TRUE(child->wait_out("}\n")) << child->err();
    return child;
  }
  static Json ack_of(const fakes::FakeDesktopBroker& broker, const Json& id) {
    for (const auto& ack : broker.seen("ack"))
      if (ack.value("id", Json()) == id) return ack;
    return Json();
  }
  bool wait_for_ack(const Json& id) {
    for (int i = 0; i < 600; ++i) {
      if (!ack_of(broker, id).is_null()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

TEST_F(VodeverRun, ReadyLineOutboxAndReceiveWithTheBearerToken) {
  auto runner = start();
  const std::string ready = runner->out();
  ASSERT_TRUE(base::Regex::compile(R"(^\{"state":"ready","code":"[A-HJ-NP-Z2-9]{6}","expires":\d+\}\n$)")
                  .value()
                  .is_match(ready))
      << ready;
  EXPECT_TRUE(telegram.wait_for_calls("getWebhookInfo", 1));
  // A heartbeat is the word alone, white space around it allowed.
  runner->write("  heartbeat \n");

  std::string long_text;
  while (long_text.size() < 5000) long_text += "line of the desktop's answer\n";
  long_text.resize(5000);
  broker.offer({{"id", 1}, {"kind", "text"}, {"text", long_text}});
  const std::string report = "the report's bytes\n";
  fakes::write_file(workspace_.path() / "report.txt", report);
  const std::string path = (workspace_.path() / "report.txt").native();
  broker.offer({{"id", "art"}, {"path", path}, {"size", report.size()}, {"sha256", base::sha256_hex(report)},
                {"name", "Report.txt"}});
  broker.offer({{"id", "changed"}, {"path", path}, {"size", report.size()}, {"sha256", base::sha256_hex("other")}});
  broker.offer({{"id", "sized-as-text"}, {"path", path}, {"size", std::to_string(report.size())},
                {"sha256", base::sha256_hex(report)}});
  broker.offer({{"id", "nothing"}});
  ASSERT_TRUE(wait_for_ack("nothing"));
  EXPECT_EQ(ack_of(broker, 1).value("success", Json()), true);
  EXPECT_EQ(ack_of(broker, "art").value("success", Json()), true);
  EXPECT_EQ(ack_of(broker, "changed").value("success", Json()), false);
  EXPECT_EQ(ack_of(broker, "sized-as-text").value("success", Json()), false);
  EXPECT_EQ(ack_of(broker, "nothing").value("success", Json()), false);
  auto texts = telegram.texts_to(kUser);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0] + texts[1], long_text);
  auto documents = telegram.calls("sendDocument");
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0].body.value("chat_id", Json()), kUser);
  ASSERT_EQ(documents[0].files.size(), 1u);
  EXPECT_EQ(documents[0].files[0].field, "document");
  EXPECT_EQ(documents[0].files[0].filename, "Report.txt");
  EXPECT_EQ(documents[0].files[0].content, report);

  // The allowed user pairs with the ready line's code; the chat then goes to
  // the desktop through the broker.
  const std::string code = Json::parse(ready)["code"];
  telegram.push_message(FakeTelegram::private_text(kUser, code));
  runner->write("heartbeat\n");
  telegram.push_message(FakeTelegram::private_text(kUser, "hello desktop"));
  ASSERT_TRUE(broker.wait_for("receive", 1));
  auto received = broker.seen("receive")[0];
  EXPECT_EQ(received.value("text", ""), "hello desktop");
  EXPECT_EQ(received.value("user_id", ""), std::to_string(kUser));
  EXPECT_EQ(broker.refused(), 0u);
  EXPECT_EQ(telegram.texts_to(kUser).back(), "Paired! You can now chat with nuvex.");

  runner->write("stop\n");
  auto status = runner->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << runner->err();
  EXPECT_EQ(runner->out(), ready);
  for (const std::string& secret : {telegram.token(), broker.token()}) {
    EXPECT_EQ(runner->err().find(secret), std::string::npos);
    EXPECT_EQ(all_files_under(root() / "state" / "logs").find(secret), std::string::npos);
  }
  // Nothing of the desktop's gateway is saved.
  EXPECT_EQ(run_nuvex(root(), {"gateway", "status"}).out, "No gateways configured.\n");
}

// The broker names the artifact's path; what lies there is not trusted.
TEST_F(VodeverRun, AnArtifactThatIsALinkOrAPipeIsRefusedAndTheRunnerStillStops) {
  const std::string report = "the report's bytes\n";
  fakes::write_file(workspace_.path() / "report.txt", report);
  fs::create_symlink(workspace_.path() / "report.txt", workspace_.path() / "link.txt");
  ASSERT_EQ(::mkfifo((workspace_.path() / "pipe.txt").c_str(), 0600), 0);
  auto runner = start();
  for (const char* name : {"link.txt", "pipe.txt", "report.txt"})
    broker.offer({{"id", name},
                  {"path", (workspace_.path() / name).native()},
                  {"size", report.size()},
                  {"sha256", base::sha256_hex(report)}});
  ASSERT_TRUE(wait_for_ack("report.txt"));
  EXPECT_EQ(ack_of(broker, "link.txt").value("success", Json()), false);
  EXPECT_EQ(ack_of(broker, "pipe.txt").value("success", Json()), false);
  EXPECT_EQ(ack_of(broker, "report.txt").value("success", Json()), true);
  EXPECT_EQ(telegram.calls("sendDocument").size(), 1u);

  runner->write("stop\n");
  auto status = runner->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << runner->err();
}

TEST_F(VodeverRun, AnythingButAHeartbeatEndsItWithSuccess) {
  for (const char* input : {"Heartbeat\n", "\n", "", "stop\n"}) {
    auto runner = start();
    if (*input) runner->write(input);
    else runner->close_stdin();
    auto status = runner->wait_exit();
    ASSERT_TRUE(status) << input;
    EXPECT_EQ(status->code, 0) << input << runner->err();
  }
}

TEST_F(VodeverRun, GatewayStopEndsItLikeTheHostsStop) {
  auto runner = start();
  EXPECT_TRUE(run_nuvex(root(), {"gateway", "status"}).out.starts_with("telegram: running (0 paired users)\n"));
  auto stop = run_nuvex(root(), {"gateway", "stop", "telegram"});
  EXPECT_EQ(stop.out, "Gateway 'telegram' stopped.\n") << stop.err;
  auto status = runner->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << runner->err();
}

TEST_F(VodeverRun, AnIdBeyondTheChatIdRangeFailsAfterTheReadyLine) {
  Json line = config_line(broker.url());
  line["bot_token"] = telegram.token();
  line["broker_token"] = broker.token();
  line["allowed_user_id"] = "99999999999999999999";
  auto run = run_nuvex(root(), {"gateway", "vodever-telegram"}, {{"TELEGRAM_API_BASE_URL", telegram.base_url()}},
                       NUVEX_BINARY, line.dump() + "\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out.starts_with("{\"state\":\"ready\",\"code\":\"")) << run.out;
  EXPECT_EQ(run.err, "Error: number too large to fit in target type\n");
}

TEST_F(VodeverRun, SilenceEndsItWithSuccessAfterTheHeartbeatWait) {
  auto runner = start();
  EXPECT_FALSE(runner->wait_exit(std::chrono::seconds(2)));
  auto status = runner->wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << runner->err();
}

}  // namespace
}  // namespace nuvex::cli::gateway_command
