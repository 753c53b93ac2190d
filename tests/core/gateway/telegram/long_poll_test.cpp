// The long-poll loop against the fake Bot API: offsets, what becomes a
// message, voice notes, retries, and the desktop-broker mode.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <condition_variable>
#include <thread>
#include <algorithm>

#include "base/file.hpp"
#include "base/log.hpp"
#include "core/gateway/telegram/chat_dispatch.hpp"
#include "telegram_test_support.hpp"

namespace nuvex::gateway::telegram::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using TelegramLoop = TelegramTest;

// Runs the loop on this thread (so a log capture here sees its records)
// until `done` holds, then cancels it; returns what `start` returned.
base::Result<void> run_until(TelegramGateway& gateway, std::shared_ptr<MessageSink> sink, std::function<bool()> done) {
  base::CancellationToken cancel;
  std::atomic<bool> finished = false;
  std::thread watcher([&] {
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!finished && !done() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
    cancel.cancel();
  });
  auto result = gateway.start(std::move(sink), cancel);
  finished = true;
  watcher.join();
  return result;
}

std::vector<std::string> logged(const base::log::Capture& capture, std::string_view message) {
  std::vector<std::string> fields;
  for (const auto& r : capture.records()) {
    if (r.message != message) continue;
    std::string text;
    for (const auto& [k, v] : r.fields) text += k + "=" + v + ";";
    fields.push_back(text);
  }
  return fields;
}

base::Json with(base::Json message, std::string_view key, base::Json value) {
  message[std::string(key)] = std::move(value);
  return message;
}

TEST_F(TelegramLoop, PollsFromTheOffsetAfterEachBatch) {
  auto from = fakes::FakeTelegram::private_text(42, "first");
  from["from"]["last_name"] = "Lovelace";
  telegram_.push_update(base::Json{{"update_id", 7}, {"message", from}});
  telegram_.push_update(base::Json{{"update_id", 8}, {"message", fakes::FakeTelegram::private_text(42, "second")}});
  auto gateway = make_gateway();
  auto sink = std::make_shared<RecordingSink>(telegram_config(telegram_.token()));
  auto ran = run_until(*gateway, sink, [&] { return sink->messages().size() == 2 && telegram_.calls("getUpdates").size() >= 2; });
  ASSERT_TRUE(ran) << error_of(ran);

  const auto polls = telegram_.calls("getUpdates");
  EXPECT_EQ(base::to_compact(polls[0].body), R"({"timeout":30,"allowed_updates":["message"]})");
  EXPECT_EQ(base::to_compact(polls[1].body), R"({"timeout":30,"allowed_updates":["message"],"offset":9})");
  // Regular mode hands each message to a task of its own: any order.
  auto messages = sink->messages();
  std::sort(messages.begin(), messages.end(), [](const auto& a, const auto& b) { return a.text < b.text; });
  EXPECT_EQ(messages[0].user, (PlatformUser{"telegram", "42", std::nullopt}));
  EXPECT_EQ(messages[0].user.display_name, "Ada Lovelace");
  EXPECT_EQ(messages[0].text, "first");
  EXPECT_EQ(messages[0].message_id, std::to_string(from["message_id"].get<std::int64_t>()));
  EXPECT_EQ(messages[1].user.display_name, "Ada");
  EXPECT_TRUE(messages[1].attachments.empty());
}

TEST_F(TelegramLoop, TakesOnlyPrivateChatsWhereTheChatsOwnUserSpeaks) {
  const auto text = [](std::int64_t chat, const char* type, std::optional<std::int64_t> sender) {
    auto m = fakes::FakeTelegram::private_text(chat, "approve");
    m["chat"]["type"] = type;
    if (sender) {
      m["from"]["id"] = *sender;
    } else {
      m.erase("from");
    }
    return m;
  };
  telegram_.push_message(text(-100123, "group", 42));       // a group's members would all be one user
  telegram_.push_message(text(-100124, "supergroup", 42));
  telegram_.push_message(text(-100125, "channel", std::nullopt));
  telegram_.push_message(text(42, "private", std::nullopt));  // no sender
  telegram_.push_message(text(42, "private", 43));            // someone else in the chat
  auto photo = fakes::FakeTelegram::private_text(42, "");
  photo.erase("text");
  photo["photo"] = base::Json::array({{{"file_id", "p"}}});
  photo["caption"] = "a caption";
  telegram_.push_message(photo);                        // no text: skipped
  telegram_.push_update(base::Json{{"edited_message", fakes::FakeTelegram::private_text(42, "x")}});  // no message
  telegram_.push_message(fakes::FakeTelegram::private_text(42, "hello"));

  auto gateway = make_gateway();
  auto sink = std::make_shared<RecordingSink>(telegram_config(telegram_.token()));
  base::log::Capture capture;
  ASSERT_TRUE(run_until(*gateway, sink, [&] { return !sink->messages().empty() && telegram_.calls("getUpdates").size() >= 2; }));
  std::this_thread::sleep_for(50ms);  // any stray message task would have run by now
  const auto messages = sink->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "hello");
  EXPECT_EQ(logged(capture, "gateway ignored a message outside a private chat"),
            (std::vector<std::string>{"chat_type=group;", "chat_type=supergroup;", "chat_type=channel;",
                                      "chat_type=private;", "chat_type=private;"}));
  EXPECT_EQ(telegram_.calls("getUpdates")[1].body["offset"], 9);
}

TEST_F(TelegramLoop, VoiceNotesBecomeSavedFilesAndAText) {
  telegram_.add_file("v-limit", "voice/limit.oga", "OggS at the limit");
  telegram_.add_file("v-unsized", "voice/unsized.oga", "OggS unsized");
  telegram_.add_file("v-text", "voice/text.oga", "OggS with text");
  telegram_.add_file("a-bare", "music/bare.mp3", "ID3 bare");
  telegram_.add_file("v-missing", "voice/missing.oga", "not found", 404);
  telegram_.push_message(fakes::FakeTelegram::private_voice(42, "v-limit", kMaxVoiceBytes, 7, "audio/ogg"));
  telegram_.push_message(fakes::FakeTelegram::private_voice(42, "v-over", kMaxVoiceBytes + 1));
  telegram_.push_message(fakes::FakeTelegram::private_voice(42, "v-missing", 9));
  telegram_.push_message(fakes::FakeTelegram::private_voice(42, "v-unsized", std::nullopt, std::nullopt, ""));
  telegram_.push_message(with(fakes::FakeTelegram::private_voice(42, "v-text", 5), "text", "ignored caption"));
  auto audio = fakes::FakeTelegram::private_text(42, "");
  audio.erase("text");
  audio["audio"] = {{"file_id", "a-bare"}};
  telegram_.push_message(audio);

  auto gateway = make_gateway();
  auto sink = std::make_shared<RecordingSink>(telegram_config(telegram_.token()));
  base::log::Capture capture;
  ASSERT_TRUE(run_until(*gateway, sink, [&] { return sink->messages().size() >= 4; }));
  EXPECT_EQ(logged(capture, "voice file exceeds size limit, skipping"),
            (std::vector<std::string>{"file_size=20971521;"}));
  const auto failed = logged(capture, "failed to download voice file from Telegram");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("Telegram file download failed: HTTP 404"), std::string::npos) << failed[0];

  const std::string instruction =
      "\n\nPlease transcribe this audio file using available command-line tools (e.g. whisper, ffmpeg, sox, or any "
      "STT utility you can find on this system) and then respond to what the user said. If no transcription tool is "
      "available, let the user know and ask them to type their message instead.";
  auto messages = sink->messages();
  ASSERT_EQ(messages.size(), 4u);
  std::sort(messages.begin(), messages.end(), [](const auto& a, const auto& b) {
    return std::stoll(*a.message_id) < std::stoll(*b.message_id);
  });
  std::vector<fs::path> paths;
  for (const auto& m : messages) {
    const auto at = m.text.find("saved at: ");
    ASSERT_NE(at, std::string::npos) << m.text;
    const auto end = m.text.find_first_of(" \n", at + 10);
    paths.emplace_back(m.text.substr(at + 10, end - at - 10));
    EXPECT_TRUE(m.attachments.empty());
  }
  EXPECT_EQ(messages[0].text, "The user sent a voice message (duration: 7s). The audio file is saved at: " +
                                  paths[0].string() + " The file format is audio/ogg." + instruction);
  EXPECT_EQ(messages[1].text, "The user sent a voice message. The audio file is saved at: " + paths[1].string() + instruction);
  EXPECT_EQ(messages[3].text, "The user sent a voice message. The audio file is saved at: " + paths[3].string() + instruction);
  const char* contents[] = {"OggS at the limit", "OggS unsized", "OggS with text", "ID3 bare"};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(paths[i].parent_path(), voice_dir_.path());
    EXPECT_TRUE(is_voice_file_name(paths[i].filename().string())) << paths[i];
    EXPECT_EQ(paths[i].extension(), ".ogg");
    EXPECT_EQ(fakes::read_file(paths[i]), contents[i]);
    struct stat st{};
    ASSERT_EQ(::stat(paths[i].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(gateway->voice_files()->registered().size(), 4u);
  // The refused download (404) left nothing behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(voice_dir_.path()), fs::directory_iterator()), 4);
}

TEST_F(TelegramLoop, PollErrorIsLoggedAndRetriedWithTheSameOffset) {
  telegram_.answer_polls_with(R"({"ok":false,"error_code":409,"description":"Conflict: terminated by other getUpdates request"})");
  telegram_.push_message(fakes::FakeTelegram::private_text(42, "after the pause"));
  auto gateway = make_gateway();
  auto sink = std::make_shared<RecordingSink>(telegram_config(telegram_.token()));
  base::log::Capture capture;
  ASSERT_TRUE(run_until(*gateway, sink, [&] { return !sink->messages().empty(); }));
  const auto errors = logged(capture, "Telegram poll error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "error=Telegram API error: Conflict: terminated by other getUpdates request;");
  const auto polls = telegram_.calls("getUpdates");
  ASSERT_GE(polls.size(), 2u);
  EXPECT_EQ(polls[0].body, polls[1].body);
  EXPECT_EQ(logged(capture, "Telegram gateway shutting down").size(), 1u);
}

TEST_F(TelegramLoop, AnEndlessPollReplyIsABoundedErrorAndTheLoopPollsAgain) {
  telegram_.answer_polls_endlessly();
  telegram_.push_message(fakes::FakeTelegram::private_text(42, "after the endless reply"));
  auto gateway = make_gateway();
  auto sink = std::make_shared<RecordingSink>(telegram_config(telegram_.token()));
  base::log::Capture capture;
  ASSERT_TRUE(run_until(*gateway, sink, [&] { return !sink->messages().empty(); }));
  ASSERT_EQ(sink->messages().size(), 1u);
  EXPECT_EQ(sink->messages()[0].text, "after the endless reply");
  const auto errors = logged(capture, "Telegram poll error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(fmt::format("longer than {} bytes", net::kDefaultMaxBodyBytes)), std::string::npos)
      << errors[0];
  EXPECT_EQ(errors[0].find(telegram_.token()), std::string::npos) << errors[0];
}

// A sink that notes how many of its calls run at once and in which order
// each chat's messages arrive; a message "hold" says it is placed and waits
// until its chat's next message has been handled, as a relayed turn waits
// for the approval it asked for.
class CountingSink : public MessageSink {
 public:
  explicit CountingSink(GatewayConfig config) : config_(std::move(config)) {}
  const GatewayConfig& config() const override { return config_; }
  base::Result<void> handle_message(IncomingMessage message) override {
    std::unique_lock lock(mutex_);
    ++running_;
    most_ = std::max(most_, running_);
    order_[message.user.user_id].push_back(message.text);
    if (message.text == "hold") {
      lock.unlock();
      message_placed();
      lock.lock();
      const std::string chat = message.user.user_id;
      if (!changed_.wait_for(lock, 20s, [&] { return order_[chat].size() > 1; })) ++stuck_;
    } else {
      lock.unlock();
      std::this_thread::sleep_for(2ms);  // long enough for calls to overlap
      lock.lock();
    }
    --running_;
    ++done_;
    changed_.notify_all();
    return {};
  }
  bool wait_for(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return done_ >= count; });
  }
  int most() const { std::lock_guard lock(mutex_); return most_; }
  int stuck() const { std::lock_guard lock(mutex_); return stuck_; }
  std::map<std::string, std::vector<std::string>> order() const { std::lock_guard lock(mutex_); return order_; }

 private:
  GatewayConfig config_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0, most_ = 0, done_ = 0, stuck_ = 0;
  std::map<std::string, std::vector<std::string>> order_;
};

// Three hundred updates over sixty chats in three polls: never more calls at
// once than the gateway's workers, every chat's messages in the order sent.
TEST_F(TelegramLoop, ABurstIsHandledByBoundedWorkersInOrderPerChat) {
  constexpr int kChats = 60, kPerChat = 5;
  for (int i = 0; i < kPerChat; ++i)
    for (int chat = 0; chat < kChats; ++chat)
      telegram_.push_message(fakes::FakeTelegram::private_text(5000 + chat, std::to_string(i)));
  auto gateway = make_gateway();
  auto sink = std::make_shared<CountingSink>(telegram_config(telegram_.token()));
  ASSERT_TRUE(run_until(*gateway, sink, [&] { return sink->wait_for(kChats * kPerChat); }));
  EXPECT_LE(sink->most(), static_cast<int>(kMessageWorkers));
  const auto order = sink->order();
  ASSERT_EQ(order.size(), std::size_t{kChats});
  for (const auto& [chat, texts] : order)
    EXPECT_EQ(texts, (std::vector<std::string>{"0", "1", "2", "3", "4"})) << chat;
}

// More chats than workers each hold their call open until their next message
// has been handled: placed calls leave the workers to the rest.
TEST_F(TelegramLoop, APlacedCallLetsItsChatAndTheOthersGoOn) {
  constexpr int kChats = static_cast<int>(kMessageWorkers) + 4;
  for (int chat = 0; chat < kChats; ++chat)
    telegram_.push_message(fakes::FakeTelegram::private_text(6000 + chat, "hold"));
  for (int chat = 0; chat < kChats; ++chat)
    telegram_.push_message(fakes::FakeTelegram::private_text(6000 + chat, "answer"));
  auto gateway = make_gateway();
  auto sink = std::make_shared<CountingSink>(telegram_config(telegram_.token()));
  ASSERT_TRUE(run_until(*gateway, sink, [&] { return sink->wait_for(2 * kChats); }));
  EXPECT_EQ(sink->stuck(), 0);
  for (const auto& [chat, texts] : sink->order())
    EXPECT_EQ(texts, (std::vector<std::string>{"hold", "answer"})) << chat;
}

TEST_F(TelegramLoop, CleanupRunsAtStart) {
  const fs::path leftover = voice_dir_.path() / "nuvex_voice_left00.ogg";
  ASSERT_TRUE(base::write_file_atomically(leftover, "old", base::FileMode::OwnerOnly));
  fs::last_write_time(leftover, fs::file_time_type::clock::now() - 2h);
  auto gateway = make_gateway();
  auto sink = std::make_shared<RecordingSink>(telegram_config(telegram_.token()));
  ASSERT_TRUE(run_until(*gateway, sink, [&] { return !fs::exists(leftover); }));
  EXPECT_FALSE(fs::exists(leftover));
}

base::Json broker_config() { return base::Json{{"vodever_broker_url", "http://127.0.0.1:9/"}}; }

TEST_F(TelegramLoop, BrokerModeRefetchesFromAFailedMessage) {
  for (const char* text : {"one", "two", "three"}) telegram_.push_message(fakes::FakeTelegram::private_text(42, text));
  auto gateway = make_gateway(broker_config());
  auto sink = std::make_shared<RecordingSink>(telegram_config(telegram_.token(), broker_config()));
  sink->fail_when([](const IncomingMessage&, int attempt) { return attempt == 2; });
  ASSERT_TRUE(run_until(*gateway, sink, [&] { return sink->messages().size() >= 3; }));
  std::vector<std::string> texts;
  for (const auto& m : sink->messages()) texts.push_back(m.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(sink->attempts(), 4);
  const auto polls = telegram_.calls("getUpdates");
  ASSERT_GE(polls.size(), 2u);
  EXPECT_FALSE(polls[0].body.contains("offset"));
  EXPECT_EQ(polls[1].body["offset"], 2);  // "one" confirmed, "two" fetched again
}

TEST_F(TelegramLoop, BrokerModeCarriesSizedVoiceNotesAsAttachments) {
  telegram_.add_file("sized", "voice/sized.oga", "OggS sized");
  telegram_.add_file("unsized", "voice/unsized.oga", "OggS unsized");
  telegram_.push_message(fakes::FakeTelegram::private_voice(42, "sized", 10, 2, ""));
  telegram_.push_message(fakes::FakeTelegram::private_voice(42, "unsized", std::nullopt));
  telegram_.push_message(fakes::FakeTelegram::private_voice(42, "over", kMaxVoiceBytes + 1));
  telegram_.push_message(fakes::FakeTelegram::private_text(42, "text after"));
  telegram_.push_message(fakes::FakeTelegram::private_voice(42, "unknown-file", 5));

  auto gateway = make_gateway(broker_config());
  auto sink = std::make_shared<RecordingSink>(telegram_config(telegram_.token(), broker_config()));
  auto ran = run_until(*gateway, sink, [] { return false; });
  // A failed download stops the broker loop with its error.
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), "Telegram getFile error: Bad Request: invalid file_id");
  const auto messages = sink->messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].text, "");
  ASSERT_EQ(messages[0].attachments.size(), 1u);
  EXPECT_EQ(messages[0].attachments[0].name, "voice.ogg");
  EXPECT_EQ(messages[0].attachments[0].mime, "audio/ogg");
  EXPECT_EQ(messages[0].attachments[0].data, "OggS sized");
  EXPECT_EQ(messages[1].text, "text after");
  EXPECT_TRUE(gateway->voice_files()->registered().empty());
  for (const auto& c : telegram_.calls("getFile")) EXPECT_NE(c.body["file_id"], "unsized");
}

}  // namespace
}  // namespace nuvex::gateway::telegram::test
