#include "platform/clipboard.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::platform {
namespace {

// Fake helpers on PATH that write what they were given, and their
// arguments, to a file named after them.
class ClipboardTest : public ::testing::Test {
 protected:
  ClipboardTest() : path_("PATH", (bin_.path().string() + ":/usr/bin:/bin").c_str()) {}

  void fake(const std::string& name, int status) {
    fakes::write_script(bin_.path() / name, "echo \"$*\" > '" + (out_.path() / (name + ".args")).string() +
                                                "'\ncat > '" + (out_.path() / name).string() + "'\nexit " +
                                                std::to_string(status));
  }
  std::optional<std::string> received(const std::string& name) const {
    if (!std::filesystem::exists(out_.path() / name)) return std::nullopt;
    return fakes::read_file(out_.path() / name);
  }

  fakes::TempDir bin_, out_;
  testing::ScopedEnv path_;
};

TEST_F(ClipboardTest, WaylandComesFirstAndX11TakesOverWhenItFails) {
  struct Case {
    const char* wayland;
    const char* display;
    int wl_copy_status;
    bool copied;
    std::optional<std::string> wl_copy, xclip;
  };
  const std::vector<Case> cases = {
      {"wayland-0", ":0", 0, true, "CODE-1234", std::nullopt},
      {"wayland-0", ":0", 1, true, "CODE-1234", "CODE-1234"},
      {nullptr, ":0", 0, true, std::nullopt, "CODE-1234"},
      {"wayland-0", nullptr, 1, false, "CODE-1234", std::nullopt},
      {nullptr, nullptr, 0, false, std::nullopt, std::nullopt},
      {"", "", 0, false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.wayland ? c.wayland : "-") + " " + (c.display ? c.display : "-"));
    std::filesystem::remove_all(out_.path());
    std::filesystem::create_directories(out_.path());
    fake("wl-copy", c.wl_copy_status);
    fake("xclip", 0);
    testing::ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    testing::ScopedEnv display("DISPLAY", c.display);
    EXPECT_EQ(copy_to_clipboard("CODE-1234").has_value(), c.copied);
    EXPECT_EQ(received("wl-copy"), c.wl_copy);
    EXPECT_EQ(received("xclip"), c.xclip);
    if (c.xclip) {
      EXPECT_EQ(received("xclip.args"), "-selection clipboard\n");
    }
  }
}

TEST_F(ClipboardTest, AMissingHelperIsAnErrorNotACrash) {
  testing::ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
  testing::ScopedEnv display("DISPLAY", nullptr);
  testing::ScopedEnv path("PATH", bin_.path().c_str());  // nothing in it
  auto copied = copy_to_clipboard("x");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().message(), "wl-copy is not installed");
}

}  // namespace
}  // namespace nuvex::platform
