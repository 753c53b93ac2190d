// Making the gateway, checking its token, sending replies and fetching files.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "core/gateway/telegram/telegram_gateway.hpp"
#include "fakes/free_port.hpp"
#include "fakes/silent_listener.hpp"
#include "telegram_test_support.hpp"

namespace nuvex::gateway::telegram::test {
namespace {

using Telegram = TelegramTest;

bool logged(const base::log::Capture& capture, std::string_view message) {
  for (const auto& r : capture.records())
    if (r.message == message) return true;
  return false;
}

const PlatformUser kAda{"telegram", "42", "Ada"};

TEST_F(Telegram, CreateNeedsATextBotToken) {
  for (const auto& platform : {base::Json{{"bot_token", 12}}, base::Json{{"bot_token", nullptr}}, base::Json::object(),
                               base::Json("not an object")}) {
    auto made = TelegramGateway::create(GatewayConfig{"telegram", platform, 0});
    ASSERT_FALSE(made) << platform.dump();
    EXPECT_EQ(made.error().message(), "missing bot_token in platform_config");
  }
  // An empty token is left to validate_config.
  EXPECT_TRUE(TelegramGateway::create(telegram_config("")));
  EXPECT_TRUE(telegram_.calls().empty());
}

TEST_F(Telegram, ApiBaseRefusesPlainHttpOffLoopback) {
  testing::ScopedEnv remote("TELEGRAM_API_BASE_URL", "http://api.example.org");
  auto made = TelegramGateway::create(telegram_config("t"));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "TELEGRAM_API_BASE_URL must use HTTPS unless it targets loopback");
  testing::ScopedEnv trailing("TELEGRAM_API_BASE_URL", "https://api.example.org/");
  auto https = TelegramGateway::create(telegram_config("t0k"));
  ASSERT_TRUE(https);
  EXPECT_EQ((*https)->api_url("getMe"), "https://api.example.org/bott0k/getMe");
}

TEST_F(Telegram, ValidateConfigReadsGetMe) {
  struct Case {
    int status;
    const char* body;
    const char* error;  // "" for success
    bool verified_logged;
  } cases[] = {
      {401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})", "invalid Telegram bot token: Unauthorized",
       false},
      {200, R"({"ok":false})", "invalid Telegram bot token: ", false},
      {200, R"({"ok":true})", "", false},
      {200, R"({"ok":true,"result":{"id":1,"username":"nuvex_bot"},"new_key":[]})", "", true},
      {200, R"({"result":{}})", "missing field `ok`", false},
  };
  auto gateway = make_gateway();
  for (const auto& c : cases) {
    telegram_.answer_get_me_with(c.status, c.body);
    base::log::Capture capture;
    auto checked = gateway->validate_config();
    if (*c.error == '\0') {
      EXPECT_TRUE(checked) << c.body << ": " << error_of(checked);
    } else {
      ASSERT_FALSE(checked) << c.body;
      EXPECT_NE(checked.error().full_message().find(c.error), std::string::npos) << checked.error().full_message();
    }
    EXPECT_EQ(logged(capture, "Telegram bot verified"), c.verified_logged) << c.body;
  }
  // The fake's own token is accepted.
  telegram_.answer_get_me_with(200, R"({"ok":true,"result":{"username":"x"}})");
  EXPECT_TRUE(gateway->validate_config());
}

TEST_F(Telegram, WrongTokenIsRefusedByTheFake) {
  auto wrong = TelegramGateway::create(telegram_config("999:wrong"));
  ASSERT_TRUE(wrong);
  auto checked = (*wrong)->validate_config();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "invalid Telegram bot token: Unauthorized");
}

TEST_F(Telegram, NoErrorTextCarriesTheToken) {
  auto gateway = make_gateway();
  // An HTML page from a proxy in front of the API.
  telegram_.answer_get_me_with(502, "<html><body>Bad Gateway for /bot" + telegram_.token() + "/getMe</body></html>");
  auto html = gateway->validate_config();
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().full_message().find(telegram_.token()), std::string::npos) << html.error().full_message();

  // Nothing listens: a transport error, whose text would name the URL.
  testing::ScopedEnv closed("TELEGRAM_API_BASE_URL", ("http://127.0.0.1:" + std::to_string(fakes::free_port())).c_str());
  auto offline = make_gateway();
  for (auto result : {offline->validate_config(), offline->send_message(kAda, OutgoingText{"hi"}),
                      offline->send_message(kAda, OutgoingTyping{})}) {
    ASSERT_FALSE(result);
    const auto text = result.error().full_message();
    EXPECT_EQ(text.find(telegram_.token()), std::string::npos) << text;
    EXPECT_EQ(text.find("/bot"), std::string::npos) << text;
    const auto* http = result.error().find<net::HttpError>();
    ASSERT_NE(http, nullptr) << text;
    EXPECT_FALSE(http->url);
    EXPECT_TRUE(http->connect);
  }
  auto updates = offline->get_updates(std::nullopt);
  ASSERT_FALSE(updates);
  EXPECT_EQ(updates.error().full_message().find(telegram_.token()), std::string::npos);
}

// An API host that takes the connection and never answers: a reply fails
// after the request time-out instead of holding its sender for good.
TEST_F(Telegram, AReplyToAnApiThatNeverAnswersFailsAfterTheRequestTimeout) {
  fakes::SilentListener silent;
  testing::ScopedEnv mute("TELEGRAM_API_BASE_URL", silent.origin().c_str());
  auto gateway = make_gateway();
  auto sent = std::async(std::launch::async, [&] { return gateway->send_message(kAda, OutgoingText{"hi"}); });
  // The bound is 30 s; the margin is for a loaded machine.
  ASSERT_EQ(sent.wait_for(std::chrono::seconds(90)), std::future_status::ready);
  const auto result = sent.get();
  ASSERT_FALSE(result);
  const auto* http = result.error().find<net::HttpError>();
  ASSERT_NE(http, nullptr) << result.error().full_message();
  EXPECT_TRUE(http->timeout) << result.error().full_message();
}

TEST_F(Telegram, SendsPiecesInRichModeUntilOneIsRefused) {
  auto gateway = make_gateway();
  ASSERT_TRUE(gateway->send_message(kAda, OutgoingText{std::string(4096, 'a')}));
  EXPECT_EQ(telegram_.calls("sendRichMessage").size(), 1u);

  // Three pieces, the second refused as markdown: it and the third go plain.
  telegram_.reject_rich("Bad Request: can't parse entities", 2);
  base::log::Capture capture;
  const std::string three = std::string(4096, 'x') + std::string(4096, 'y') + "zz";
  ASSERT_TRUE(gateway->send_message(kAda, OutgoingText{three}));
  std::vector<std::string> methods;
  for (const auto& c : telegram_.calls())
    if (c.method != "getMe") methods.push_back(c.method);
  EXPECT_EQ(methods, (std::vector<std::string>{"sendRichMessage", "sendRichMessage", "sendRichMessage", "sendMessage",
                                               "sendMessage"}));
  const auto texts = telegram_.texts_to(42);
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_EQ(texts[1], std::string(4096, 'x'));
  EXPECT_EQ(texts[2], std::string(4096, 'y'));  // the refused rich try
  EXPECT_EQ(texts[3], std::string(4096, 'y'));
  EXPECT_EQ(texts[4], "zz");
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].message, "Telegram rejected rich markdown, falling back to plain text");
  EXPECT_EQ(capture.records()[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                             {"error", "Bad Request: can't parse entities"}}));
  const auto plain = telegram_.calls("sendMessage");
  EXPECT_EQ(base::to_compact(plain[0].body), base::to_compact(base::Json{{"chat_id", 42}, {"text", std::string(4096, 'y')}}));
}

TEST_F(Telegram, UndecodableAnswers) {
  auto gateway = make_gateway();
  // A rich answer that is not JSON counts as delivered: the next piece goes rich.
  telegram_.reject_rich("", 0, std::string("<html>oops</html>"));
  ASSERT_TRUE(gateway->send_message(kAda, OutgoingText{std::string(5000, 'r')}));
  EXPECT_EQ(telegram_.calls("sendRichMessage").size(), 2u);
  EXPECT_TRUE(telegram_.calls("sendMessage").empty());

  // A plain answer that is not JSON fails the send; "ok" false names the description.
  telegram_.reject_rich("no markdown here");
  telegram_.answer_send_message_with("<html>oops</html>");
  EXPECT_FALSE(gateway->send_message(kAda, OutgoingText{"hi"}));
  telegram_.answer_send_message_with(R"({"ok":false,"description":"Forbidden: bot was blocked by the user"})");
  auto blocked = gateway->send_message(kAda, OutgoingText{"hi"});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "Telegram sendMessage failed: Forbidden: bot was blocked by the user");
  telegram_.answer_send_message_with(R"({"ok":false})");
  EXPECT_EQ(error_of(gateway->send_message(kAda, OutgoingText{"hi"})), "Telegram sendMessage failed: ");
}

TEST_F(Telegram, ChatIdMustBeADecimalInteger) {
  auto gateway = make_gateway();
  for (const char* id : {"abc", "", "12a", "+-5", "99999999999999999999", " 42"}) {
    auto sent = gateway->send_message(PlatformUser{"telegram", id, std::nullopt}, OutgoingText{"hi"});
    ASSERT_FALSE(sent) << id;
    EXPECT_EQ(sent.error().message(), std::string("invalid chat_id: ") + id);
  }
  EXPECT_TRUE(telegram_.calls().empty());
  for (const char* id : {"-1001234", "+7"}) EXPECT_TRUE(gateway->send_message({"telegram", id, {}}, OutgoingText{"x"})) << id;
  const auto rich = telegram_.calls("sendRichMessage");
  ASSERT_EQ(rich.size(), 2u);
  EXPECT_EQ(rich[0].body["chat_id"], -1001234);
  EXPECT_EQ(rich[1].body["chat_id"], 7);
}

TEST_F(Telegram, TypingPostsTheChatAction) {
  auto gateway = make_gateway();
  ASSERT_TRUE(gateway->send_message(kAda, OutgoingTyping{}));
  const auto calls = telegram_.calls("sendChatAction");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(base::to_compact(calls[0].body), R"({"chat_id":42,"action":"typing"})");
}

TEST_F(Telegram, DownloadFile) {
  auto gateway = make_gateway();
  telegram_.add_file("f1", "voice/file_1.oga", "OggS-bytes");
  auto bytes = gateway->download_file("f1");
  ASSERT_TRUE(bytes) << error_of(bytes);
  EXPECT_EQ(*bytes, "OggS-bytes");
  EXPECT_EQ(telegram_.calls("getFile")[0].body, (base::Json{{"file_id", "f1"}}));

  telegram_.add_file("gone", "voice/gone.oga", "<html>404</html>", 404);
  telegram_.add_file("big", "voice/big.oga", std::string(kMaxVoiceBytes + 1, 'b'));
  // No declared length: the cap holds while the body streams in.
  telegram_.add_chunked_file("big-chunked", "voice/big-chunked.oga", std::string(kMaxVoiceBytes + 1, 'c'));
  telegram_.add_chunked_file("chunked", "voice/chunked.oga", std::string(kMaxVoiceBytes, 'c'));
  auto at_cap = gateway->download_file("chunked");
  ASSERT_TRUE(at_cap) << error_of(at_cap);
  EXPECT_EQ(at_cap->size(), static_cast<std::size_t>(kMaxVoiceBytes));
  telegram_.answer_get_file_with("nores", R"({"ok":false})");
  telegram_.answer_get_file_with("nodesc", R"({"ok":false,"description":"Bad Request: file is too big"})");
  telegram_.answer_get_file_with("nopath", R"({"ok":true,"result":{"file_id":"nopath"}})");
  struct Case {
    const char* id;
    const char* error;
  } cases[] = {
      {"gone", "Telegram file download failed: HTTP 404"},
      {"big", "Telegram file is larger than 20971520 bytes"},
      {"big-chunked", "Telegram file is larger than 20971520 bytes"},
      {"nores", "Telegram getFile error: "},
      {"nodesc", "Telegram getFile error: Bad Request: file is too big"},
      {"nopath", "Telegram getFile returned no file_path"},
  };
  for (const auto& c : cases) {
    auto got = gateway->download_file(c.id);
    ASSERT_FALSE(got) << c.id;
    EXPECT_EQ(got.error().message(), c.error);
  }
  EXPECT_NE(gateway->download_file("big").error().find<FileTooLarge>(), nullptr);
}

}  // namespace
}  // namespace nuvex::gateway::telegram::test
