// The top-up offer on a terminal: this binary runs again as a child on a
// pseudo-terminal, makes the offers, and the parent answers them.

#include <unistd.h>

#include "cli/session/top_up_url.hpp"
#include "fakes/pty.hpp"
#include "platform/browser.hpp"
#include "reply_fixture.hpp"

namespace nuvex::cli::reply_testing {
namespace {

std::string self_exe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

Message credits_exhausted(const std::string& url) {
  return Message::assistant().with_system_notification_with_data("Out of credits", {{"top_up_url", url}});
}

// The child side: two messages with the same web page, then one with a file.
TEST(TopUpChild, OffersOnItsTerminal) {
  if (std::getenv("NUVEX_TOP_UP_CHILD") == nullptr) GTEST_SKIP() << "run as a child only";
  fakes::SettingsRoot root;
  std::vector<std::string> opened;
  platform::set_browser_opener([&](std::string_view url) -> base::Result<void> {
    opened.emplace_back(url);
    return {};
  });
  std::set<std::string> offered;
  maybe_open_credits_top_up_url(credits_exhausted("https://billing.example.com/top-up"), true, offered);
  maybe_open_credits_top_up_url(credits_exhausted("https://billing.example.com/top-up"), true, offered);
  maybe_open_credits_top_up_url(credits_exhausted("file:///etc/passwd"), true, offered);
  // Nobody to ask: no offer at all.
  maybe_open_credits_top_up_url(credits_exhausted("https://other.example.com"), false, offered);
  platform::set_browser_opener({});
  EXPECT_EQ(opened, std::vector<std::string>{"https://billing.example.com/top-up"});
  EXPECT_EQ(offered, (std::set<std::string>{"https://billing.example.com/top-up", "file:///etc/passwd"}));
}

TEST(TopUpOnATerminal, AsksOncePerPageAndOpensOnlyWebPages) {
  fakes::PtyProcess child({{self_exe(), "--gtest_filter=TopUpChild.OffersOnItsTerminal", "--gtest_color=no"},
                           100,
                           30,
                           {{"NUVEX_TOP_UP_CHILD", "1"}}});
  const std::string question = "Open the top-up URL in your browser?";
  ASSERT_TRUE(child.expect(question)) << child.output();
  child.write("y");
  ASSERT_TRUE(child.expect(question)) << child.output();
  child.write("y");
  auto status = child.wait(fakes::PtyProcess::Ms(30000));
  ASSERT_TRUE(status) << child.output();
  EXPECT_EQ(fakes::PtyProcess::exit_code(*status), 0) << child.output();
  // A second offer of the same page would wait for an answer nobody gives.
  const std::string& seen = child.output();
  EXPECT_NE(seen.find("Could not open browser automatically. Visit the URL above."), std::string::npos) << seen;
}

}  // namespace
}  // namespace nuvex::cli::reply_testing
