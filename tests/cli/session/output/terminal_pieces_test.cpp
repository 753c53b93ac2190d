#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cli/session/output/status_hook.hpp"
#include "cli/session/output/terminal_text.hpp"
#include "cli/session/output/tool_values.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli::output {
namespace {

TEST(TerminalText, CleaningRemovesSequencesAndControls) {
  struct Case {
    const char* name;
    std::string in, clean, line, title;
  };
  const Case cases[] = {
      {"plain text is untouched", "plain é 日本", "plain é 日本", "plain é 日本", "plain é 日本"},
      {"line feed and tab", "a\tb\nc", "a\tb\nc", "a\tbc", "abc"},
      {"carriage return and bell", "x\ry\az\t", "xyz\t", "xyz\t", "xyz"},
      {"colour sequences", "\x1b[1;31mred\x1b[0m", "red", "red", "red"},
      {"title and clipboard",
       "a\x1b]0;pwned\x07"
       "b\x1b]52;c;aGk=\x1b\\c",
       "abc", "abc", "abc"},
      {"screen clear and DEL", "\x1b[2J\x1b[Hx\x7fy", "xy", "xy", "xy"},
      {"C1 controls",
       "a\xc2\x9b"
       "31mb\xc2\x85"
       "c",
       "a31mbc", "a31mbc", "a31mbc"},
      {"stray C1 byte",
       "a\x9b"
       "b",
       "ab", "ab", "ab"},
      {"other ill-formed bytes stay",
       "a\xff"
       "b",
       "a\xff"
       "b",
       "a\xff"
       "b",
       "a\xff"
       "b"},
      {"lone escape", "end\x1b", "end", "end", "end"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_terminal_text(c.in), c.clean) << c.name;
    EXPECT_EQ(sanitize_terminal_line(c.in), c.line) << c.name;
    EXPECT_EQ(sanitize_terminal_title(c.in), c.title) << c.name;
  }
}

// Streamed text cleans to what the whole text cleans to, wherever it is cut:
// into two pieces at every byte, and byte by byte.
TEST(TerminalText, StreamedCleaningDoesNotDependOnTheCuts) {
  const std::string cases[] = {
      "AB\x1b[2JCDEF",
      "Status: \x1b[31mfailed \x1b[0m now",
      "a\x1b]0;title\x07b\x1b]52;c;aGk=\x1b\\c",  // strings ended by BEL and by ST
      "x\x1b(By\x1b"
      "7z",
      "\xe2\x1b[m\x82\xac",  // a sequence inside a character: removed, the character joins
      "caf\xc3\xa9 \xc2\x9b"
      "2J \xf0\x9f\x98\x80",  // C1 control, emoji
      "stray\x9b \xe2\x28 bytes\xff",
      "tail\x1b[1;3",         // a sequence the text never ends
      "osc\x1b]8;;http://x",  // likewise a string
      "end\x1b",
      "\x02``\x02``\r\n\a\x7f",
  };
  for (const auto& text : cases) {
    const std::string whole = clean_terminal_text(text);
    auto streamed = [](const std::vector<std::string_view>& pieces) {
      StreamingTextCleaner cleaner;
      std::string out;
      for (auto piece : pieces) cleaner.push(piece, out);
      cleaner.finish(out);
      return out;
    };
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < text.size(); ++i) bytes.push_back(std::string_view(text).substr(i, 1));
    EXPECT_EQ(streamed(bytes), whole) << text;
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      std::string_view t(text);
      EXPECT_EQ(streamed({t.substr(0, cut), t.substr(cut)}), whole) << text << " cut at " << cut;
    }
  }
  EXPECT_EQ(clean_terminal_text("AB\x1b[2JCDEF"), "ABCDEF");
}

TEST(ToolValues, ScalarListItemsAndDependencyLabels) {
  using base::Json;
  EXPECT_EQ(format_scalar_list_item(Json()), "null");
  EXPECT_EQ(format_scalar_list_item(Json(true)), "true");
  EXPECT_EQ(format_scalar_list_item(Json(false)), "false");
  EXPECT_EQ(format_scalar_list_item(Json(42)), "42");
  EXPECT_EQ(format_scalar_list_item(Json(-1.5)), "-1.5");
  EXPECT_EQ(format_scalar_list_item(Json("a \"quoted\" text")), "a \"quoted\" text");

  Json deps = Json::parse(R"([0, 2, -1, "3", 1.5, null])");
  EXPECT_EQ(task_dependency_labels(&deps), (std::vector<std::size_t>{1, 3}));
  EXPECT_TRUE(task_dependency_labels(nullptr).empty());
  Json not_array = Json::object();
  EXPECT_TRUE(task_dependency_labels(&not_array).empty());
}

class StatusHook : public fakes::SettingsRootTest {
 protected:
  StatusHook() : SettingsRootTest({"NUVEX_STATUS_HOOK"}) {}

  // The file's text once it holds `lines` lines (hooks end in any order).
  static std::string wait_for_lines(const std::filesystem::path& file, std::size_t lines) {
    for (int i = 0; i < 1000; ++i) {
      std::string text = fakes::read_file(file);
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fakes::read_file(file);
  }

  fakes::TempDir dir_{"nuvex-hook"};
};

TEST_F(StatusHook, RunsTheCommandThroughShWithTheStatusAndNullStdio) {
  auto log = dir_ / "log";
  auto script =
      fakes::write_script(dir_ / "hook.sh", "echo leaked\necho leaked >&2\necho \"$1\" >> '" + log.string() + "'");
  // Our own standard output and error, to see that the hook writes to neither.
  auto captured = dir_ / "captured";
  int saved_out = ::dup(1), saved_err = ::dup(2);
  int sink = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(sink, 1);
  ::dup2(sink, 2);
  {
    testing::ScopedEnv hook("NUVEX_STATUS_HOOK", script.c_str());
    run_status_hook("waiting");
    run_status_hook("thinking");
  }
  std::string text = wait_for_lines(log, 2);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(sink);
  ::close(saved_out);
  ::close(saved_err);

  EXPECT_TRUE(text == "waiting\nthinking\n" || text == "thinking\nwaiting\n") << text;
  EXPECT_EQ(fakes::read_file(captured), "");
}

TEST_F(StatusHook, UnsetOrEmptyRunsNothing) {
  auto marker = dir_ / "ran";
  // With an empty hook, "sh -c ' waiting'" would run this script.
  testing::ScopedEnv path("PATH", (dir_.path().string() + ":" + std::getenv("PATH")).c_str());
  fakes::write_script(dir_ / "waiting", "touch '" + marker.string() + "'");
  run_status_hook("waiting");
  {
    testing::ScopedEnv empty("NUVEX_STATUS_HOOK", "");
    run_status_hook("waiting");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace nuvex::cli::output
