#include "platform/browser.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::platform {
namespace {

namespace fs = std::filesystem;
using Commands = std::vector<std::vector<std::string>>;

// Keeps $BROWSER as it was and gives each test its own folder.
class BrowserTest : public ::testing::Test {
 protected:
  void TearDown() override { set_browser_opener({}); }

  // A stand-in browser that writes its arguments, one a line, to `out` once
  // it has them all (renamed into place, so a reader never sees half).
  fs::path write_recorder(const std::string& name) {
    return fakes::write_script(dir_ / name, "printf '%s\\n' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.out\"");
  }

  // What the recorder wrote; it runs detached, so wait for it.
  static std::optional<std::string> recorded(const fs::path& script) {
    const fs::path out = script.string() + ".out";
    for (int i = 0; i < 2000 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!fs::exists(out)) return std::nullopt;
    return fakes::read_file(out);
  }

  nuvex::testing::ScopedEnv browser_{"BROWSER", std::getenv("BROWSER")};
  const fakes::TempDir temp_{"nuvex-browser"};
  const fs::path dir_ = temp_.path();
};

TEST_F(BrowserTest, CommandsComeFromBrowserVariableElseXdgOpen) {
  const std::string url = "http://h/a?x=1&y=$(id)";
  struct Case {
    std::optional<std::string> browser;
    Commands expected;
  };
  const Case cases[] = {
      {std::nullopt, {{"xdg-open", url}}},
      {"", {{"xdg-open", url}}},
      {": :", {{"xdg-open", url}}},
      {"firefox", {{"firefox", url}}},
      {"firefox  --new-tab\t-P x", {{"firefox", "--new-tab", "-P", "x", url}}},
      {"lynx -dump %s:w3m", {{"lynx", "-dump", url}, {"w3m", url}}},
      {"open --url=%s --again=%s", {{"open", "--url=" + url, "--again=" + url}}},
      {"::chromium:", {{"chromium", url}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.browser.value_or("<unset>"));
    if (c.browser) {
      ::setenv("BROWSER", c.browser->c_str(), 1);
    } else {
      ::unsetenv("BROWSER");
    }
    EXPECT_EQ(browser_commands(url), c.expected);
  }
}

TEST_F(BrowserTest, RunsTheBrowserWithTheUrlAsOneUntouchedArgument) {
  const auto script = write_recorder("browser");
  ::setenv("BROWSER", (script.string() + " --flag").c_str(), 1);
  const std::string url = "http://localhost:3000/?a=1&b='x y'; echo pwned $HOME";
  ASSERT_TRUE(open_browser(url));
  EXPECT_EQ(recorded(script), "--flag\n" + url + "\n");
}

TEST_F(BrowserTest, FallsBackAlongTheListAndReportsWhenNothingRuns) {
  const auto script = write_recorder("second");
  const fs::path garbage = dir_ / "garbage";  // executable but no program
  std::ofstream(garbage) << "\x7f\x01\x02 not a program";
  fs::permissions(garbage, fs::perms::owner_all);

  ::setenv("BROWSER", (dir_ / "missing").string().append(":").append(script.string()).c_str(), 1);
  ASSERT_TRUE(open_browser("http://x/"));
  EXPECT_EQ(recorded(script), "http://x/\n");

  // A failed exec in the child comes back as the parent's error.
  ::setenv("BROWSER", garbage.c_str(), 1);
  auto failed = open_browser("http://x/");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "cannot run " + garbage.string() + ": Exec format error");

  ::setenv("BROWSER", "nuvex-no-such-browser-anywhere", 1);
  failed = open_browser("http://x/");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "cannot run nuvex-no-such-browser-anywhere: not found");
}

TEST_F(BrowserTest, NothingButAWebAddressIsEverOpened) {
  const auto script = write_recorder("browser");
  ::setenv("BROWSER", script.c_str(), 1);
  std::vector<std::string> seen;
  for (const char* url : {"file:///etc/passwd", "file://localhost/home/u/x.desktop", "ftp://files.example.com/x",
                          "javascript:alert(1)", "http:///etc/passwd", "smb://host/share"}) {
    auto refused = open_browser(url);
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error().message(), std::string("not an http or https address: \"") + url + "\"");
  }
  // The fake opener is behind the same gate.
  set_browser_opener([&seen](std::string_view url) -> base::Result<void> {
    seen.emplace_back(url);
    return {};
  });
  EXPECT_FALSE(open_browser("file:///etc/passwd"));
  EXPECT_TRUE(open_browser("HTTPS://example.com/"));
  EXPECT_EQ(seen, std::vector<std::string>{"HTTPS://example.com/"});
  EXPECT_FALSE(fs::exists(script.string() + ".out")) << "the browser ran";
}

TEST_F(BrowserTest, AFakeOpenerReplacesTheRealOneUntilCleared) {
  std::vector<std::string> seen;
  set_browser_opener([&seen](std::string_view url) -> base::Result<void> {
    seen.emplace_back(url);
    return base::fail("no display");
  });
  ::setenv("BROWSER", "nuvex-no-such-browser-anywhere", 1);
  auto r = open_browser("http://fake/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no display");
  EXPECT_EQ(seen, std::vector<std::string>{"http://fake/"});

  set_browser_opener({});
  r = open_browser("http://real/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot run nuvex-no-such-browser-anywhere: not found");
  EXPECT_EQ(seen.size(), 1u);
}

}  // namespace
}  // namespace nuvex::platform
