#include "providers/oauth_device_flow.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace nuvex::providers::oauth_device_flow {
namespace {

TEST(DeviceCodeAnnounce, TheAnnouncerInScopeGetsTheCodeAndAnOuterOneComesBackAfter) {
  std::vector<std::string> heard;
  auto recorder = [&heard](std::string who) {
    return [&heard, who](const std::string& code, const std::string& uri, std::uint64_t expires_in) {
      heard.push_back(who + " " + code + " " + uri + " " + std::to_string(expires_in));
    };
  };
  EXPECT_FALSE(announce_device_code("X", "https://a", 1));  // nobody listens: the flow shows it itself
  with_device_code_announce(recorder("outer"), [&] {
    EXPECT_TRUE(announce_device_code("A-1", "https://example.test/device", 900));
    with_device_code_announce(recorder("inner"), [&] { EXPECT_TRUE(announce_device_code("B-2", "https://b", 5)); });
    EXPECT_TRUE(announce_device_code("C-3", "https://c", 7));
    // Another thread has no announcer of its own.
    std::thread([] { EXPECT_FALSE(announce_device_code("D", "https://d", 1)); }).join();
  });
  EXPECT_EQ(current_device_code_announcer(), nullptr);
  EXPECT_EQ(heard, (std::vector<std::string>{"outer A-1 https://example.test/device 900", "inner B-2 https://b 5",
                                             "outer C-3 https://c 7"}));
  // The body's own result comes back.
  EXPECT_EQ(with_device_code_announce(recorder("x"), [] { return 42; }), 42);
}

}  // namespace
}  // namespace nuvex::providers::oauth_device_flow
