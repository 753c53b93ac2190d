// The computer_control tool against a real X server (Xvfb) with real
// windows: xmessage to be seen and clicked, xev to report the keys and
// buttons that reach it.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/base64.hpp"
#include "base/child.hpp"
#include "base/json.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/xvfb_display.hpp"
#include "mcp_servers/computercontroller/server.hpp"

namespace nuvex::mcp_servers::computercontroller {
namespace {

using base::Json;
namespace fs = std::filesystem;

struct Answer {
  std::optional<mcp::ErrorData> error;
  std::string text;
  std::vector<std::string> images;  // decoded PNG bytes
};

struct PngSize {
  std::uint32_t width = 0, height = 0;
  bool operator==(const PngSize&) const = default;
};

// The size in a PNG's header; zeros when the bytes are no PNG.
PngSize png_size(std::string_view png) {
  if (png.size() < 24 || !png.starts_with("\x89PNG\r\n\x1a\n")) return {};
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class DesktopControl : public fakes::SettingsRootTest {
 protected:
  void SetUp() override {
    if (!x_.ready()) GTEST_SKIP() << x_.why_not();
    def_ = make_server();
  }

  Answer control(const std::string& command, bool capture_screenshot = false) {
    mcp::ServerRequestContext ctx{Json(), {}, nullptr};
    auto result = def_.tools.at(0).call(Json{{"command", command}, {"capture_screenshot", capture_screenshot}}, ctx);
    Answer answer;
    if (!result) {
      answer.error = result.error();
      return answer;
    }
    EXPECT_FALSE(result->is_error.has_value());
    for (std::size_t i = 0; i < result->content.size(); ++i) {
      if (const auto* text = std::get_if<mcp::TextContent>(&result->content[i])) {
        EXPECT_EQ(i, 0u) << "the text comes first";
        EXPECT_EQ(text->annotations->audience, std::vector{mcp::Role::Assistant});
        answer.text = text->text;
      } else if (const auto* image = std::get_if<mcp::ImageContent>(&result->content[i])) {
        EXPECT_EQ(image->mime_type, "image/png");
        answer.images.push_back(base::base64_decode(image->data).value_or(""));
      }
    }
    return answer;
  }

  // A window shows up a moment after its program starts.
  Json wait_for_window(std::string_view name) {
    for (int attempt = 0; attempt < 400; ++attempt) {
      Answer listed = control("window list");
      EXPECT_FALSE(listed.error) << listed.error->message;
      for (const Json& w : base::parse_json(listed.text).value_or(Json::array()))
        if (w["name"] == name) return w;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ADD_FAILURE() << "no window named " << name;
    return Json::object();
  }

  static base::Child start(std::string program, std::vector<std::string> args) {
    return base::Child::spawn(base::ChildSpec{.program = std::move(program),
                                              .args = std::move(args),
                                              .stdin_io = base::ChildStdio::Null,
                                              .stdout_io = base::ChildStdio::Pipe,
                                              .stderr_io = base::ChildStdio::Null})
        .value();
  }

  fs::path cache_dir() const { return root() / "cache" / "computer_controller"; }

  fakes::XvfbDisplay x_;
  mcp::ServerDefinition def_;
};

TEST_F(DesktopControl, SeesPhotographsAndClicksAnXmessageWindow) {
  // A button as big as the window, so that its centre is the button.
  base::Child xmessage = start("xmessage", {"-xrm", "*okay.width: 300", "-xrm", "*okay.height: 200", "-buttons",
                                            "okay:3", "-print", "Press me"});
  Json listed = wait_for_window("xmessage");
  EXPECT_EQ(listed["id"], "W1");
  EXPECT_GE(listed["width"].get<int>(), 300);

  Answer seen = control("see");
  ASSERT_FALSE(seen.error) << seen.error->message;
  Json see = base::parse_json(seen.text).value();
  EXPECT_EQ(see["windows"], Json::array({listed}));
  const fs::path shot = see["screenshot"].get<std::string>();
  EXPECT_EQ(shot.parent_path(), cache_dir());
  EXPECT_TRUE(shot.filename().string().starts_with("see_"));
  ASSERT_EQ(seen.images.size(), 1u);
  EXPECT_EQ(png_size(seen.images[0]), (PngSize{1024, 768}));

  Answer window = control("image --on W1", true);
  ASSERT_FALSE(window.error) << window.error->message;
  ASSERT_EQ(window.images.size(), 1u) << "no second capture after image";
  EXPECT_EQ(png_size(window.images[0]), (PngSize{listed["width"], listed["height"]}));

  // A path of the command's own gets the file and the answer no image.
  fakes::TempDir elsewhere;
  Answer own = control("image --path '" + (elsewhere / "my shot.png").string() + "'");
  ASSERT_FALSE(own.error) << own.error->message;
  EXPECT_TRUE(own.images.empty());
  EXPECT_EQ(png_size(fakes::read_file(elsewhere / "my shot.png")), (PngSize{1024, 768}));
  // To ImageMagick "-" alone would be its standard output; here it is a file
  // in the current folder like any other name.
  const fs::path cwd = fs::current_path();
  fs::current_path(elsewhere.path());
  Answer dash = control("image --path -");
  fs::current_path(cwd);
  ASSERT_FALSE(dash.error) << dash.error->message;
  EXPECT_EQ(dash.text, "Saved a screenshot of the screen to " + (elsewhere / "-").string());
  EXPECT_EQ(png_size(fakes::read_file(elsewhere / "-")), (PngSize{1024, 768}));

  Answer moved = control("move 5,5", true);
  EXPECT_EQ(moved.text, "Moved the pointer to 5,5");
  ASSERT_EQ(moved.images.size(), 1u);
  EXPECT_EQ(png_size(moved.images[0]), (PngSize{1024, 768}));

  const int cx = listed["x"].get<int>() + listed["width"].get<int>() / 2;
  const int cy = listed["y"].get<int>() + listed["height"].get<int>() / 2;
  Answer clicked = control("click --on W1");
  ASSERT_FALSE(clicked.error) << clicked.error->message;
  EXPECT_EQ(clicked.text, "Clicked at " + std::to_string(cx) + "," + std::to_string(cy) + " on W1 (xmessage)");
  auto status = xmessage.wait({}, base::Deadline(base::Clock::now() + std::chrono::seconds(20)));
  ASSERT_TRUE(status.has_value()) << "xmessage was not clicked";
  EXPECT_EQ(status->code, 3);
  base::Fd out = xmessage.take_stdout();
  char printed[16] = {};
  EXPECT_EQ(std::string_view(printed, static_cast<std::size_t>(std::max<ssize_t>(0, ::read(out.get(), printed, 15)))),
            "okay\n");
}

TEST_F(DesktopControl, KeysAndButtonsReachTheFocusedWindow) {
  base::Child xev = start("xev", {"-event", "keyboard", "-event", "button", "-geometry", "300x200+100+100"});
  Json listed = wait_for_window("Event Tester");
  const std::string id = listed["id"];
  EXPECT_EQ(control("window focus --on " + id).text, "Focused " + id + " (Event Tester)");

  for (const char* command :
       {"type 'hi'", "press tab --count 2", "hotkey --keys cmd,c",
        "scroll --direction down --amount 2 --coords 150,150", "click --coords 200,200 --right"}) {
    Answer done = control(command);
    EXPECT_FALSE(done.error) << command << ": " << done.error->message;
  }

  // xev prints each event as it comes; the right button is the last one.
  base::Fd out = xev.take_stdout();
  std::string events;
  const auto until = base::Clock::now() + std::chrono::seconds(20);
  while (count_of(events, "button 3,") < 2 && base::Clock::now() < until) {
    pollfd p{out.get(), POLLIN, 0};
    if (::poll(&p, 1, 200) != 1) continue;
    char buf[4096];
    const ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n <= 0) break;
    events.append(buf, static_cast<std::size_t>(n));
  }
  // Each key and button shows up once pressed and once released.
  EXPECT_EQ(count_of(events, "(keysym 0x68, h)"), 2u) << events;
  EXPECT_EQ(count_of(events, "(keysym 0x69, i)"), 2u);
  EXPECT_EQ(count_of(events, "(keysym 0xff09, Tab)"), 4u);
  EXPECT_EQ(count_of(events, "(keysym 0xffe3, Control_L)"), 2u);
  // "c" pressed while Control is held: cmd means ctrl.
  bool control_c = false;
  for (std::size_t at = events.find("(keysym 0x63, c)"); at != std::string::npos;
       at = events.find("(keysym 0x63, c)", at + 1)) {
    const std::size_t line = events.rfind('\n', at);
    if (events.compare(line + 1, 14, "    state 0x4,") == 0) control_c = true;
  }
  EXPECT_TRUE(control_c) << events;
  EXPECT_EQ(count_of(events, "button 5,"), 4u);
  EXPECT_EQ(count_of(events, "button 3,"), 2u);
}

TEST_F(DesktopControl, ClipboardRoundTripsAndLongOutputIsCut) {
  EXPECT_EQ(control("clipboard --action set --text 'two words'").text, "Copied 9 characters to the clipboard");
  EXPECT_EQ(control("clipboard --action get").text, "two words");

  // Characters, not bytes, are counted.
  struct Case {
    std::size_t chars;
    std::string expected;
  };
  std::string e12000;
  for (int i = 0; i < 12000; ++i) e12000 += "é";
  const Case cases[] = {
      {12000, e12000},
      {12001, e12000 + "\n\n[Output truncated. 12001 total chars.]"},
  };
  for (const auto& c : cases) {
    std::string text;
    for (std::size_t i = 0; i < c.chars; ++i) text += "é";
    ASSERT_FALSE(control("clipboard --action set --text " + text).error);
    EXPECT_EQ(control("clipboard --action get").text, c.expected) << c.chars;
  }
}

TEST_F(DesktopControl, ReportsTheDisplayItUses) {
  Answer status = control("permissions status");
  ASSERT_FALSE(status.error) << status.error->message;
  Json report = base::parse_json(status.text).value();
  EXPECT_EQ(report["available"], true);
  EXPECT_EQ(report["display"], x_.display());
  EXPECT_EQ(report["screen"], "1024 768");
}

TEST_F(DesktopControl, RefusesCommandsItCannotCarryOut) {
  struct Case {
    std::string command;
    std::string message;
  };
  const Case cases[] = {
      {"", "Command cannot be empty"},
      {" \t ", "Command cannot be empty"},
      {"type \"abc", "Failed to parse command: missing closing double quote"},
      {"open https://example.com", "Unsupported desktop command: open"},
      {"SEE", "Unsupported desktop command: SEE"},
      {"click", "click needs either --coords X,Y or --on W<n>"},
      {"click --coords 1,2 --on W1", "click needs either --coords X,Y or --on W<n>"},
      {"click --coords 1,2 --app Safari", "Unsupported option for click: --app"},
      {"click --coords 12", "Invalid coordinates: 12 (expected X,Y)"},
      {"click --on B1", "Invalid window id: B1 (expected W1, W2, ...)"},
      {"click --on W9", "Unknown window: W9 (`window list` or `see` gives the window ids)"},
      {"click --double=yes --coords 1,1", "Option --double of click takes no value"},
      {"see extra", "Unexpected argument for see: extra"},
      {"type", "type needs the text to type"},
      {"press", "press needs at least one key"},
      {"press tab --count 0", "Invalid --count: 0 (expected a whole number from 1 to 100)"},
      {"press tab --count", "Option --count of press needs a value"},
      {"press ctrl+alt+Delete", "Unknown key: ctrl+alt+Delete"},
      {"hotkey --keys cmd,é", "Unknown key in hotkey: cmd,é"},
      // Names only the X server can judge.
      {"hotkey --keys cmd,nosuchkey", "Unknown key: nosuchkey"},
      {"press Tab nosuchkey", "Unknown key: nosuchkey"},
      {"hotkey", "hotkey needs --keys, such as --keys cmd,c"},
      {"scroll --direction sideways", "scroll needs --direction up, down, left or right (got sideways)"},
      {"scroll --direction up --amount 1000", "Invalid --amount: 1000 (expected a whole number from 1 to 100)"},
      {"window", "window needs an action: list or focus"},
      {"window close", "Unsupported window action: close (expected list or focus)"},
      {"window focus", "window focus needs --on W<n>"},
      {"clipboard", "clipboard needs --action get or --action set"},
      {"clipboard --action set", "clipboard --action set needs --text"},
      {"permissions", "permissions needs the action status"},
  };
  for (const auto& c : cases) {
    Answer answer = control(c.command);
    ASSERT_TRUE(answer.error) << c.command;
    EXPECT_EQ(answer.error->code, -32602) << c.command;
    EXPECT_EQ(answer.error->message, c.message) << c.command;
    EXPECT_FALSE(answer.error->data.has_value());
  }
  // A program's own failure is an internal error with what it said.
  Answer failed = control("image --path /nonexistent/shot.png");
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->code, -32603);
  EXPECT_TRUE(failed.error->message.starts_with("import failed (exit exit status: 1):\nimport"))
      << failed.error->message;
}

}  // namespace
}  // namespace nuvex::mcp_servers::computercontroller
