// `nuvex gateway ...` as a user runs it: the built program in a settings root
// of its own, against loopback stand-ins for Telegram and the model.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <thread>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/regex.hpp"
#include "cli/gateway/gateway_child.hpp"
#include "fakes/fake_telegram.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/gateway_chat.hpp"
#include "fakes/scripted_openai_server.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli::gateway_command {
namespace {

namespace fs = std::filesystem;
using base::Json;
using fakes::FakeTelegram;
using fakes::OpenAiReply;
using testing::run_nuvex;

constexpr std::int64_t kAda = 42;
constexpr const char* kWelcome = "Welcome! Enter your pairing code to connect to nuvex.";
constexpr const char* kPaired = "Paired! You can now chat with nuvex.";
constexpr const char* kStarted = "Gateway started. Press Ctrl+C to stop.\n";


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

// `nuvex gateway start telegram` against the Telegram fake and the scripted
// model, with the chat user's side played through the fake's updates.
class GatewayRun : public GatewayCommand {
 protected:
  FakeTelegram telegram;
  std::optional<fakes::ScriptedOpenAiServer> model;

  testing::EnvList env(const char* mode = "auto") const {
    return {{"TELEGRAM_BOT_TOKEN", telegram.token()},
            {"TELEGRAM_API_BASE_URL", telegram.base_url()},
            {"NUVEX_PROVIDER", "openai"},
            {"NUVEX_MODEL", "gpt-4o"},
            {"OPENAI_API_KEY", "test-key"},
            {"OPENAI_HOST", model->origin()},
            {"NUVEX_MODE", mode},
            {"NUVEX_DISABLE_SESSION_NAMING", "true"},
            {"NUVEX_TELEMETRY_ENABLED", "false"}};
  }

  std::unique_ptr<GatewayChild> start(std::vector<OpenAiReply> script, const char* mode = "auto") {
    model.emplace(std::move(script));
    auto child = std::make_unique<GatewayChild>(root(), std::vector<std::string>{"gateway", "start", "telegram"},
                                                env(mode));
    EXPECT_TRUE(child->wait_out(kStarted)) << child->err();
    return child;
  }

  // The user sends `text` and waits for the `count`-th text to reach the chat.
  std::string say(const std::string& text, std::size_t count, std::int64_t chat = kAda) {
    telegram.push_message(FakeTelegram::private_text(chat, text));
    return nth_text(count, chat);
  }
  std::string nth_text(std::size_t count, std::int64_t chat = kAda) {
    for (int i = 0; i < 600 && telegram.texts_to(chat).size() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto texts = telegram.texts_to(chat);
    EXPECT_GE(texts.size(), count) << "no text " << count;
    return texts.size() >= count ? texts[count - 1] : std::string();
  }
  // Whether a later poll asked for the updates after `id`.
  bool polled_after(std::int64_t id) {
    for (int i = 0; i < 600; ++i) {
      for (const auto& poll : telegram.calls("getUpdates"))
        if (poll.body.value("offset", Json()) == id + 1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string draw_code() {
    auto pair = run_nuvex(root(), {"gateway", "pair", "telegram"});
    EXPECT_EQ(pair.status, 0) << pair.err;
    return pair.out.substr(std::string("Pairing code: ").size(), 6);
  }

  void stop_from_another_process(GatewayChild& child) {
    auto stop = run_nuvex(root(), {"gateway", "stop", "telegram"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(stop.out, "Gateway 'telegram' stopped.\n");
    auto status = child.wait_exit(std::chrono::seconds(15));
    ASSERT_TRUE(status) << "the gateway did not end";
    EXPECT_EQ(status->code, 0) << status->to_string() << "\n" << child.err();
  }
};

TEST_F(GatewayRun, PairsAPrivateChatRelaysItAndStopsWhenAnotherProcessSaysSo) {
  const std::string long_answer = [] {
    std::string text;
    while (text.size() < 5000) text += "word ";
    return text.substr(0, 5000);
  }();
  auto gateway = start({OpenAiReply::text("Hi Ada"), OpenAiReply::text(long_answer),
                        OpenAiReply::text("plain answer")});

  ASSERT_TRUE(telegram.wait_for_calls("getUpdates", 1));
  auto calls = telegram.calls();
  EXPECT_EQ(calls[0].method, "getMe");
  EXPECT_EQ(calls[1].method, "getUpdates");
  EXPECT_EQ(calls[1].body.value("timeout", Json()), 30);
  EXPECT_EQ(calls[1].body.value("allowed_updates", Json()), Json::array({"message"}));

  // One bot, one poller, wherever the second start comes from.
  auto second = run_nuvex(root(), {"gateway", "start", "telegram"}, {{"TELEGRAM_API_BASE_URL", telegram.base_url()}},
                          NUVEX_BINARY, telegram.token() + "\n");
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "Error: Gateway 'telegram' is already running\n");

  const auto hi = telegram.push_message(FakeTelegram::private_text(kAda, "hi"));
  EXPECT_EQ(nth_text(1), kWelcome);
  EXPECT_TRUE(polled_after(hi));

  std::string code = draw_code();
  for (auto& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(say(code.substr(0, 3) + "-" + code.substr(3), 2), kPaired);
  EXPECT_TRUE(fs::is_directory(root() / "config" / "gateway" / "telegram" / std::to_string(kAda)));
  auto status = run_nuvex(root(), {"gateway", "status"});
  EXPECT_TRUE(status.out.starts_with("telegram: running (1 paired users)\n  - telegram/Ada (session: "))
      << status.out;

  EXPECT_EQ(say("hello", 3), "Hi Ada");
  calls = telegram.calls();
  const auto typing = std::ranges::find(calls, std::string("sendChatAction"), &FakeTelegram::Call::method);
  ASSERT_NE(typing, calls.end());
  EXPECT_EQ(typing->body.value("action", ""), "typing");
  EXPECT_NE(model->calls().back().body.find("hello"), std::string::npos);

  say("more", 5);
  auto texts = telegram.texts_to(kAda);
  EXPECT_EQ(texts[3] + texts[4], long_answer);
  EXPECT_LE(texts[3].size(), 4096u);

  // The refused rich try is the sixth text the chat was sent, the plain one
  // after it the seventh.
  telegram.reject_rich("Bad Request: can't parse entities");
  EXPECT_EQ(say("again", 7), "plain answer");
  const auto plain = telegram.calls("sendMessage");
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(plain.back().body.value("text", ""), "plain answer");

  stop_from_another_process(*gateway);
  EXPECT_EQ(gateway->out(), kStarted);
  const std::string logs = all_files_under(root() / "state" / "logs");
  EXPECT_NE(logs.find("Telegram rejected rich markdown, falling back to plain text"), std::string::npos);
  for (const std::string& seen : {gateway->out(), gateway->err(), second.out, second.err, status.out, logs})
    EXPECT_EQ(seen.find(telegram.token()), std::string::npos);
  // Stopped, the gateway is still saved, with its token as a secret, which
  // the next start takes when neither the environment nor standard input
  // gives one.
  EXPECT_EQ(run_nuvex(root(), {"gateway", "status"}).out, "telegram: stopped (0 paired users)\n");
  auto without_token = env();
  std::erase_if(without_token, [](const auto& e) { return e.first == "TELEGRAM_BOT_TOKEN"; });
  GatewayChild again(root(), {"gateway", "start", "telegram"}, without_token);
  again.close_stdin();
  ASSERT_TRUE(again.wait_out(kStarted)) << again.err();
  stop_from_another_process(again);
}

TEST_F(GatewayRun, OnlyThePrivateChatsOwnPartnerIsAnsweredAndWrongCodesLock) {
  auto gateway = start({OpenAiReply::text("unused")});
  Json group = FakeTelegram::private_text(-100, "hi");
  group["chat"]["type"] = "group";
  telegram.push_message(group);
  Json foreign = FakeTelegram::private_text(43, "hi");
  foreign["from"]["id"] = 44;
  telegram.push_message(foreign);
  EXPECT_EQ(say("hi", 1, 45), kWelcome);
  EXPECT_TRUE(telegram.texts_to(-100).empty());
  EXPECT_TRUE(telegram.texts_to(43).empty());
  EXPECT_TRUE(telegram.texts_to(44).empty());

  const std::string code = draw_code();
  for (std::size_t i = 1; i <= 4; ++i) EXPECT_EQ(say("ZZZZZZ", i), kWelcome);
  EXPECT_EQ(say("ZZZZZZ", 5), "Too many wrong codes. Try again later.");
  EXPECT_EQ(say("ZZZZZZ", 6), "Too many wrong codes. Try again later.");
  EXPECT_EQ(say(code, 7), "Too many wrong codes. Try again later.");
  // The code was not spent on the locked chat: another one pairs with it.
  EXPECT_EQ(say(code, 2, 45), kPaired);
  stop_from_another_process(*gateway);
}

// Telegram ids are numbers, and a hand-written list gives them as such.
TEST_F(GatewayRun, AnAllowListWrittenWithNumbersLetsOnlyThoseUsersInAndStaysAsWritten) {
  constexpr std::int64_t kListed = 4242;
  const std::string written =
      "gateway_configs:\n  - gateway_type: telegram\n    max_sessions: 0\n    allowed_user_ids: [4242]\n";
  fakes::write_file(root() / "config" / "config.yaml", written);
  auto gateway = start({OpenAiReply::text("unused")});
  telegram.push_message(FakeTelegram::private_text(kAda, "hi"));
  EXPECT_EQ(say("hi", 1, kListed), kWelcome);
  stop_from_another_process(*gateway);
  EXPECT_TRUE(telegram.texts_to(kAda).empty());
  const std::string logs = all_files_under(root() / "state" / "logs");
  const auto denied = logs.find("gateway allowlist denied unlisted user");
  ASSERT_NE(denied, std::string::npos) << logs;
  const std::string line = logs.substr(denied, logs.find('\n', denied) - denied);
  EXPECT_NE(line.find(std::to_string(kAda)), std::string::npos) << line;
  EXPECT_EQ(line.find(std::to_string(kListed)), std::string::npos) << line;
  EXPECT_EQ(fakes::read_file(root() / "config" / "config.yaml"), written);
}

TEST_F(GatewayRun, AnAllowListThatCannotBeReadKeepsTheGatewayFromStarting) {
  const std::string written =
      "gateway_configs:\n  - gateway_type: telegram\n    max_sessions: 0\n    allowed_user_ids: [4242, -1]\n";
  fakes::write_file(root() / "config" / "config.yaml", written);
  model.emplace(std::vector<OpenAiReply>{});
  auto run = run_nuvex(root(), {"gateway", "start", "telegram"}, env(), NUVEX_BINARY, std::string());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "Error: Invalid gateway_configs setting at [0].allowed_user_ids[1]: invalid value: integer `-1`, expected "
            "a user id (a text or a non-negative integer)\n");
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(telegram.calls().empty());
  EXPECT_EQ(fakes::read_file(root() / "config" / "config.yaml"), written);
}

TEST_F(GatewayRun, ApprovalsAreAnsweredByReplyAndStoppingDeniesTheOpenOne) {
  fakes::write_file(root() / "config" / "config.yaml",
                    "extensions:\n  developer:\n    enabled: true\n    type: builtin\n    name: developer\n"
                    "    description: default\n    display_name: Developer\n    timeout: 300\n    bundled: true\n");
  fakes::TempDir marks{"gateway-marks"};
  // The shell sees the gateway's environment without the bot token.
  const std::string approved = "echo [$TELEGRAM_BOT_TOKEN] > " + (marks.path() / "approved").native();
  const std::string denied = "touch " + (marks.path() / "denied").native();
  const std::string open = "touch " + (marks.path() / "open").native();
  auto shell = [](const char* id, const std::string& command) {
    return OpenAiReply::tool_call(id, "shell", Json{{"command", command}}.dump());
  };
  auto gateway = start({shell("call_1", approved), OpenAiReply::text("ran it"), shell("call_2", denied),
                        OpenAiReply::text("left it"), shell("call_3", open), OpenAiReply::text("never")},
                       "approve");
  EXPECT_EQ(say(draw_code(), 1), kPaired);

  EXPECT_EQ(say("run it", 2), fakes::shell_approval_prompt(approved));
  EXPECT_EQ(say("maybe", 3), "Please reply with: approve, approve always, deny, or deny always.");
  EXPECT_EQ(say("approve", 4), "ran it");
  EXPECT_EQ(fakes::read_file(marks.path() / "approved"), "[]\n");

  EXPECT_EQ(say("and this", 5), fakes::shell_approval_prompt(denied));
  EXPECT_EQ(say("deny", 6), "left it");
  EXPECT_FALSE(fs::exists(marks.path() / "denied"));

  EXPECT_EQ(say("one more", 7), fakes::shell_approval_prompt(open));
  stop_from_another_process(*gateway);
  EXPECT_FALSE(fs::exists(marks.path() / "open"));
}

TEST_F(GatewayRun, AVoiceNoteReachesTheModelAsAPrivateFile) {
  fakes::TempDir tmp{"gateway-tmp"};
  auto note = fakes::spoken_voice_note();
  ASSERT_TRUE(note) << note.error().message();
  const std::string bytes = *note;
  telegram.add_file("voice-1", "voice/file_1.oga", bytes);

  model.emplace(std::vector<OpenAiReply>{OpenAiReply::text("heard you")});
  auto with_tmp = env();
  with_tmp.emplace_back("TMPDIR", tmp.path().native());
  GatewayChild gateway(root(), {"gateway", "start", "telegram"}, with_tmp);
  ASSERT_TRUE(gateway.wait_out(kStarted)) << gateway.err();
  EXPECT_EQ(say(draw_code(), 1), kPaired);

  telegram.push_message(FakeTelegram::private_voice(kAda, "voice-1", static_cast<std::int64_t>(bytes.size())));
  EXPECT_EQ(nth_text(2), "heard you");
  const auto request = model->calls().back().json;
  const std::string sent = request["messages"].back().value("content", Json()).dump();
  const std::string prefix = "The user sent a voice message (duration: 3s). The audio file is saved at: ";
  auto at = sent.find(prefix);
  ASSERT_NE(at, std::string::npos) << sent;
  const std::string path = sent.substr(at + prefix.size(), tmp.path().native().size() + 23);
  EXPECT_TRUE(base::Regex::compile("^" + tmp.path().native() + "/nuvex_voice_[A-Za-z0-9]{6}\\.ogg$")
                  .value()
                  .is_match(path))
      << path;
  EXPECT_NE(sent.find("The file format is audio/ogg."), std::string::npos);
  EXPECT_EQ(fakes::read_file(path), bytes);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  stop_from_another_process(gateway);
}

// The child's peak resident memory, in KiB, from /proc.
long peak_rss_kib(pid_t pid) {
  std::istringstream status(fakes::read_file(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

// A burst of three hundred updates from sixty chats, then a poll whose
// answer never ends: the gateway answers every one of them, gives the
// endless answer up, polls again and answers the next message, within a
// few hundred MiB.
TEST_F(GatewayRun, ABurstOfUpdatesAndAnEndlessPollLeaveTheGatewayAnswering) {
  auto gateway = start({OpenAiReply::text("unused")});
  ASSERT_TRUE(telegram.wait_for_calls("getUpdates", 1));
  constexpr int kChats = 60, kPerChat = 5;
  for (int i = 0; i < kPerChat; ++i)
    for (int chat = 0; chat < kChats; ++chat) telegram.push_message(FakeTelegram::private_text(7000 + chat, "hi"));
  for (int chat = 0; chat < kChats; ++chat) EXPECT_EQ(nth_text(kPerChat, 7000 + chat), kWelcome) << chat;

  // The poll held now takes this message; the one after it is endless.
  telegram.answer_polls_endlessly();
  EXPECT_EQ(say("hi", 1), kWelcome);
  EXPECT_EQ(say("again", 2), kWelcome);
  const long peak = peak_rss_kib(gateway->pid());
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 512 * 1024) << "peak resident memory " << peak << " KiB";
  stop_from_another_process(*gateway);
  const std::string logs = all_files_under(root() / "state" / "logs");
  EXPECT_NE(logs.find("Telegram poll error"), std::string::npos);
  EXPECT_NE(logs.find("longer than 16777216 bytes"), std::string::npos);
}

}  // namespace
}  // namespace nuvex::cli::gateway_command
