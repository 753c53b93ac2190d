// The fake Bot API as a real client sees it: the pinned grammy package drives
// it through getMe, getUpdates with an offset, sendMessage, getFile, a file
// download and sendDocument.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.hpp"
#include "base/process.hpp"
#include "fakes/fake_telegram.hpp"

namespace nuvex::fakes {
namespace {

TEST(FakeTelegramWithGrammy, AnswersARealClient) {
  FakeTelegram telegram;
  telegram.add_file("voice-1", "voice/file_1.oga", "OggS from the fake");
  telegram.push_message(FakeTelegram::private_voice(77, "voice-1", 18));
  telegram.push_message(FakeTelegram::private_text(77, "second"));

  const auto script =
      std::filesystem::path(NUVEX_FIXTURES_DIR).parent_path() / "core" / "gateway" / "telegram" / "grammy_client.mjs";
  auto run = base::run_process({.program = "node",
                                .args = {script.string()},
                                .env_set = {{"TELEGRAM_API_ROOT", telegram.base_url()},
                                            {"TELEGRAM_TOKEN", telegram.token()},
                                            {"NUVEX_NPM_DIR", NUVEX_NPM_DIR}},
                                .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(run) << run.error().full_message();
  ASSERT_TRUE(run->status.success()) << run->stderr_data;
  auto seen = base::parse_json(run->stdout_data);
  ASSERT_TRUE(seen) << run->stdout_data;
  EXPECT_EQ((*seen)["username"], "nuvex_test_bot");
  EXPECT_EQ((*seen)["first"], base::Json::array({1, 2}));
  // The offset confirmed both: nothing is delivered again.
  EXPECT_EQ((*seen)["second"], base::Json::array());
  EXPECT_EQ((*seen)["sent_text"], "reply from grammy");
  EXPECT_EQ((*seen)["file_path"], "voice/file_1.oga");
  EXPECT_EQ((*seen)["bytes"], "OggS from the fake");
  EXPECT_EQ((*seen)["wrong_token"], (base::Json{{"code", 401}, {"description", "Unauthorized"}}));

  const auto documents = telegram.calls("sendDocument");
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0].body["chat_id"], 77);
  EXPECT_EQ(documents[0].body["caption"], "the report");
  ASSERT_EQ(documents[0].files.size(), 1u);
  EXPECT_EQ(documents[0].files[0].field, "document");
  // grammy writes the filename unquoted, which the fake's form reader drops.
  EXPECT_EQ(documents[0].files[0].content, "artifact body");
  EXPECT_EQ(telegram.calls("getUpdates")[1].body["offset"], 3);
}

}  // namespace
}  // namespace nuvex::fakes
