#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json.hpp"
#include "core/gateway/vodever/vodever_config.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::gateway {
namespace {

using base::Json;

class VodeverConfigTest : public ::testing::Test {
 protected:
  fakes::TempDir workspace{"vodever-ws"};

  Json valid() const {
    return {{"bot_token", std::string(40, 't')},
            {"allowed_user_id", "123456789"},
            {"working_dir", workspace.path().native()},
            {"broker_url", "http://127.0.0.1:4555/"},
            {"broker_token", std::string(64, 'b')}};
  }
  static std::string error_of(const std::string& text) {
    auto read = vodever_config(text);
    return read ? "accepted" : read.error().message();
  }
  std::string error_with(const char* key, Json value) const {
    Json config = valid();
    config[key] = std::move(value);
    return error_of(config.dump() + "\n");
  }
};

TEST_F(VodeverConfigTest, AValidLineIsReadWithItsLineBreak) {
  auto config = vodever_config(valid().dump() + "\n");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->allowed_user_id, "123456789");
  EXPECT_EQ(config->broker_url, "http://127.0.0.1:4555/");
  EXPECT_EQ(config->working_dir, workspace.path().native());
}

TEST_F(VodeverConfigTest, TheLineIsAtMost8192Bytes) {
  std::string line = valid().dump();
  line.insert(line.size() - 1, ",\"pad\":\"\"");  // an unknown field, refused after the size check
  const std::string padded = line.substr(0, line.size() - 2) + std::string(8192 - line.size(), 'x') + "\"}";
  ASSERT_EQ(padded.size(), 8192u);
  EXPECT_EQ(error_of(padded), "Invalid Vodever gateway config");
  EXPECT_EQ(error_of(padded + "\n"), "Vodever gateway config is too large");
}

TEST_F(VodeverConfigTest, EachRefusalHasItsText) {
  const std::string malformed = "Invalid Vodever gateway config";
  const std::string identity = "Invalid Vodever Telegram identity or credential";
  const std::string broker = "Invalid local Vodever broker";
  EXPECT_EQ(error_of(""), malformed);
  EXPECT_EQ(error_of("[]"), malformed);
  EXPECT_EQ(error_of("{\"bot_token\":1}"), malformed);
  Json missing = valid();
  missing.erase("broker_token");
  EXPECT_EQ(error_of(missing.dump()), malformed);
  EXPECT_EQ(error_with("extra", "x"), malformed);
  EXPECT_EQ(error_with("allowed_user_id", 123456789), malformed);
  const std::string twice = valid().dump().insert(1, "\"bot_token\":\"" + std::string(40, 'u') + "\",");
  EXPECT_EQ(error_of(twice), malformed);

  EXPECT_EQ(error_with("allowed_user_id", "0123"), identity);
  EXPECT_EQ(error_with("allowed_user_id", std::string(21, '9')), identity);
  EXPECT_EQ(error_with("allowed_user_id", "12a"), identity);
  EXPECT_EQ(error_with("allowed_user_id", ""), identity);
  EXPECT_EQ(error_with("allowed_user_id", std::string(20, '9')), "accepted");
  EXPECT_EQ(error_with("bot_token", std::string(29, 't')), identity);
  EXPECT_EQ(error_with("bot_token", std::string(257, 't')), identity);
  EXPECT_EQ(error_with("bot_token", std::string(30, 't')), "accepted");

  EXPECT_EQ(error_with("working_dir", "relative/dir"), "Invalid Vodever workspace");
  EXPECT_EQ(error_with("working_dir", (workspace.path() / "missing").native()), "Invalid Vodever workspace");
  fakes::write_file(workspace.path() / "file", "x");
  EXPECT_EQ(error_with("working_dir", (workspace.path() / "file").native()), "Invalid Vodever workspace");

  for (const char* url : {"http://localhost:4555/", "https://127.0.0.1:4555/", "http://127.0.0.1/",
                          "http://127.0.0.1:4555/outbox", "http://127.0.0.2:4555/", "http://[::1]:4555/"})
    EXPECT_EQ(error_with("broker_url", url), broker) << url;
  EXPECT_NE(error_with("broker_url", "not a url"), broker);
  EXPECT_NE(error_with("broker_url", "not a url"), "accepted");
  EXPECT_EQ(error_with("broker_token", std::string(63, 'b')), broker);
  EXPECT_EQ(error_with("broker_token", std::string(65, 'b')), broker);
}

TEST_F(VodeverConfigTest, NoRefusalRepeatsTheLine) {
  // The JSON reader's own message would quote the text around the fault.
  const std::string secret = "SECRET" + std::string(30, 's');
  for (const std::string& line : {"{\"bot_token\":\"" + secret + "\",", "{\"bot_token\":\"" + secret + "\"}",
                                  valid().dump().insert(1, "\"x\":\"" + secret + "\",")}) {
    auto read = vodever_config(line);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().full_message().find("SECRET"), std::string::npos) << read.error().full_message();
  }
}

}  // namespace
}  // namespace nuvex::gateway
