#include "cli/session/output/markdown.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string_view>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "base/regex.hpp"
#include "cli/session/output/highlight.hpp"
#include "cli/session/output/markdown_buffer.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "store/config/config.hpp"

namespace nuvex::cli::output {
namespace {

std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(NUVEX_FIXTURES_DIR) / "render" / name;
}

// Compares with the recorded output; NUVEX_UPDATE_GOLDENS=1 records it instead.
void expect_golden(const std::string& name, const std::string& actual) {
  if (std::getenv("NUVEX_UPDATE_GOLDENS") != nullptr) {
    fakes::write_file(fixture(name), actual);
    return;
  }
  EXPECT_EQ(actual, fakes::read_file(fixture(name))) << name;
}

// Our own styles: SGR sequences only.
std::string without_sgr(const std::string& text) {
  static const base::Regex sgr = *base::Regex::compile("\x1b\\[[0-9;]*m");
  std::string out;
  std::size_t pos = 0;
  while (auto m = sgr.find(text, pos)) {
    out.append(text, pos, m->begin() - pos);
    pos = m->end();
  }
  return out + text.substr(pos);
}

const MarkdownTarget kPipe{false, false, std::nullopt};
const MarkdownTarget kPlainTerminal{true, false, std::nullopt};
const MarkdownTarget kColorTerminal{true, true, std::nullopt};

// Rendering reads the palette override settings.
class MarkdownPrint : public fakes::SettingsRootTest {
 protected:
  MarkdownPrint() : SettingsRootTest({"NUVEX_CLI_THEME", "NUVEX_CLI_LIGHT_THEME", "NUVEX_CLI_DARK_THEME"}) {}
  testing::ScopedEnv no_color_{"NO_COLOR", nullptr};
};

TEST_F(MarkdownPrint, PipeOutputIsTheTextByteForByte) {
  for (const char* name : {"table_alignment.md", "two_tables.md", "corpus/mixed.md", "corpus/open_constructs.md"}) {
    std::string text = fakes::read_file(fixture(name));
    EXPECT_EQ(render_markdown(text, Theme::Dark, kPipe), text) << name;
  }
}

TEST_F(MarkdownPrint, InjectedSequencesNeverReachTheOutput) {
  std::string answer =
      "Done.\x1b]0;owned title\x07 Copied\x1b]52;c;cm0gLXJmIH4=\x1b\\ it.\x1b[2J\x1b[H\n"
      "| a\x07 | b |\n|---|---|\n| \x1b[31mred\x1b[0m | \x9b"
      "2J |\n";
  std::string piped = render_markdown(answer, Theme::Dark, kPipe);
  EXPECT_EQ(piped.find_first_of("\x1b\x07"), std::string::npos) << piped;
  EXPECT_EQ(piped, "Done. Copied it.\n| a | b |\n|---|---|\n| red | 2J |\n");
  for (Theme theme : {Theme::Light, Theme::Dark, Theme::Ansi}) {
    std::string styled = without_sgr(render_markdown(answer, theme, kColorTerminal));
    EXPECT_EQ(styled.find_first_of("\x1b\x07"), std::string::npos) << styled;
  }
}

TEST_F(MarkdownPrint, TablesOnATerminal) {
  struct Case {
    const char* name;
    std::optional<std::size_t> width;
  };
  for (const Case& c :
       {Case{"table_alignment", std::nullopt}, Case{"table_in_fence", std::nullopt}, Case{"two_tables", std::nullopt},
        Case{"not_a_table", std::nullopt}, Case{"spaced_separator", std::nullopt}, Case{"wrapped_table", 30}}) {
    std::string text = fakes::read_file(fixture(std::string(c.name) + ".md"));
    MarkdownTarget target = kPlainTerminal;
    target.width = c.width;
    expect_golden(std::string(c.name) + ".term", render_markdown(text, Theme::Dark, target));
  }
}

TEST_F(MarkdownPrint, NoColorTurnsTheHighlighterOff) {
  std::string text = fakes::read_file(fixture("theme_sample.md"));
  EXPECT_NE(render_markdown(text, Theme::Dark, kColorTerminal), text);
  testing::ScopedEnv no_color("NO_COLOR", "1");
  EXPECT_EQ(render_markdown(text, Theme::Dark, kColorTerminal), text);
}

TEST_F(MarkdownPrint, UnknownPaletteOverrideFallsBackToTheThemesOwn) {
  std::string text = fakes::read_file(fixture("theme_sample.md"));
  std::string light = render_markdown(text, Theme::Light, kColorTerminal);
  ASSERT_TRUE(config::Config::global().set_param("NUVEX_CLI_LIGHT_THEME", std::string("NoSuchTheme")));
  EXPECT_EQ(Theme(Theme::Light).as_str(), "NoSuchTheme");
  EXPECT_EQ(render_markdown(text, Theme::Light, kColorTerminal), light);
  ASSERT_TRUE(config::Config::global().set_param("NUVEX_CLI_LIGHT_THEME", std::string("base16")));
  EXPECT_EQ(render_markdown(text, Theme::Light, kColorTerminal), render_markdown(text, Theme::Ansi, kColorTerminal));
  EXPECT_EQ(Theme(Theme::Dark).as_str(), "zenburn");
  EXPECT_EQ(Theme(Theme::Ansi).as_str(), "base16");
}

TEST(ThemeNames, FromConfigStr) {
  struct Case {
    const char* text;
    Theme expected;
  };
  for (const Case& c :
       {Case{"light", Theme::Light}, Case{"LIGHT", Theme::Light}, Case{"Ansi", Theme::Ansi}, Case{"dark", Theme::Dark},
        Case{"", Theme::Dark}, Case{"lights", Theme::Dark}, Case{"bright", Theme::Dark}}) {
    EXPECT_EQ(Theme::from_config_str(c.text), c.expected) << c.text;
  }
  EXPECT_EQ(Theme(Theme::Light).config_str(), "light");
  EXPECT_EQ(Theme(Theme::Dark).config_str(), "dark");
  EXPECT_EQ(Theme(Theme::Ansi).config_str(), "ansi");
}

class CurrentTheme : public fakes::SettingsRootTest {
 protected:
  CurrentTheme() : SettingsRootTest({"NUVEX_CLI_THEME"}) {}

  // The theme is kept per thread, so each reading starts a thread of its own.
  static Theme fresh_thread_theme() {
    std::optional<Theme> theme;
    std::thread([&] { theme = current_theme(); }).join();
    return *theme;
  }
};

TEST_F(CurrentTheme, EnvironmentThenSettingThenAnsi) {
  EXPECT_EQ(fresh_thread_theme(), Theme::Ansi);
  {
    testing::ScopedEnv env("NUVEX_CLI_THEME", "LIGHT");
    EXPECT_EQ(fresh_thread_theme(), Theme::Light);
  }
  {
    testing::ScopedEnv env("NUVEX_CLI_THEME", "other");
    EXPECT_EQ(fresh_thread_theme(), Theme::Dark);
  }
  std::thread([] { set_theme(Theme::Light); }).join();
  EXPECT_EQ(config::Config::global().get_param<std::string>("NUVEX_CLI_THEME"), "light");
  EXPECT_EQ(fresh_thread_theme(), Theme::Light);
}

TEST_F(CurrentTheme, SetThemeChangesOnlyTheCallingThread) {
  EXPECT_EQ(current_theme(), Theme::Ansi);
  std::thread([] {
    EXPECT_EQ(current_theme(), Theme::Ansi);
    set_theme(Theme::Dark);
    EXPECT_EQ(current_theme(), Theme::Dark);
  }).join();
  EXPECT_EQ(current_theme(), Theme::Ansi);
}

TEST(MarkdownTables, RowsSeparatorsAndAlignments) {
  EXPECT_EQ(split_table_row("  | a | | b |  "), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(split_table_row("||x||"), (std::vector<std::string>{"x"}));
  auto cells = split_table_row("|---|:---|---:|:---:|");
  ASSERT_TRUE(is_separator_row(cells));
  std::vector<term::Align> aligns;
  for (const auto& c : cells) aligns.push_back(column_alignment(c));
  EXPECT_EQ(aligns,
            (std::vector<term::Align>{term::Align::Left, term::Align::Left, term::Align::Right, term::Align::Center}));
  EXPECT_FALSE(is_separator_row(split_table_row("| --- | : |")));
  EXPECT_FALSE(is_separator_row(split_table_row("| --- | |")));
  EXPECT_FALSE(is_separator_row(split_table_row("| - - | --- |")));
}

// ---- Whole-process runs: the colour decision is made once per process, so
// styled output and the stream choice are checked in a child process that
// runs this binary again with the test below selected. ----

TEST(RenderChild, Main) {
  const char* mode = std::getenv("NUVEX_RENDER_CHILD");
  if (mode == nullptr) GTEST_SKIP() << "run by the tests below in a child process";
  int out = ::open(std::getenv("NUVEX_RENDER_CHILD_OUT"), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(out, STDOUT_FILENO);
  std::string content = fakes::read_file(std::getenv("NUVEX_RENDER_CHILD_IN"));
  if (std::string_view(mode) == "stream") {
    // Chunks of 7 bytes, or two pieces cut where NUVEX_RENDER_CHILD_CUT says.
    const std::string_view text = content;
    std::vector<std::string_view> chunks;
    if (const char* cut = std::getenv("NUVEX_RENDER_CHILD_CUT")) {
      const std::size_t at = std::stoul(cut);
      chunks = {text.substr(0, at), text.substr(at)};
    } else {
      for (std::size_t i = 0; i < text.size(); i += 7) chunks.push_back(text.substr(i, 7));
    }
    MarkdownBuffer buffer(CodeBlockLimits{std::nullopt, 20});
    for (std::string_view chunk : chunks) print_markdown_streamed(buffer, chunk, current_theme());
    flush_markdown_buffer_current_theme(buffer);
  } else {
    print_markdown(content, current_theme());
  }
  std::_Exit(0);
}

class RenderProcess : public fakes::SettingsRootTest {
 protected:
  RenderProcess() : SettingsRootTest({"NUVEX_CLI_THEME", "NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE"}) {}

  enum class Out { File, Terminal };

  // The child's standard output: a file, or a raw pseudo-terminal (so that
  // the bytes arrive as written).
  std::string run(const std::string& input, const char* mode, std::vector<std::pair<std::string, std::string>> env = {},
                  Out to = Out::File) {
    int master = -1;
    int slave = -1;
    std::string out = (dir_ / "out").string();
    if (to == Out::Terminal) {
      EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
      termios mode_raw{};
      ::tcgetattr(slave, &mode_raw);
      ::cfmakeraw(&mode_raw);
      ::tcsetattr(slave, TCSANOW, &mode_raw);
      out = ::ptsname(master);
      env.emplace_back("TERM", "xterm-256color");
    }
    base::ProcessSpec spec;
    spec.program = std::filesystem::read_symlink("/proc/self/exe").string();
    spec.args = {"--gtest_filter=RenderChild.Main"};
    env.emplace_back("NUVEX_RENDER_CHILD", mode);
    env.emplace_back("NUVEX_RENDER_CHILD_IN", fixture(input).string());
    env.emplace_back("NUVEX_RENDER_CHILD_OUT", out);
    spec.env_set = std::move(env);
    auto result = base::run_process(spec);
    EXPECT_TRUE(result && result->status.success()) << (result ? result->stderr_data : result.error().message());
    if (to == Out::File) return fakes::read_file(out);
    std::string got;
    char buf[4096];
    pollfd p{master, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(slave);
    ::close(master);
    return got;
  }

  fakes::TempDir dir_{"nuvex-render"};
};

TEST_F(RenderProcess, PipedOutputIsPlainAndStreamingKeepsEveryByte) {
  std::string text = fakes::read_file(fixture("corpus/mixed.md"));
  EXPECT_EQ(run("corpus/mixed.md", "print"), text);
  EXPECT_EQ(run("corpus/mixed.md", "stream"), text);
  EXPECT_EQ(run("corpus/open_constructs.md", "stream"), fakes::read_file(fixture("corpus/open_constructs.md")));
}

// Forced colour styles our own lines, but Markdown written into a file or a
// pipe stays as the model wrote it: no highlighting, tables not redrawn.
TEST_F(RenderProcess, ForcedColourLeavesPipedMarkdownAsWritten) {
  for (const char* name : {"table_alignment.md", "theme_sample.md"}) {
    std::string text = fakes::read_file(fixture(name));
    EXPECT_EQ(run(name, "print", {{"CLICOLOR_FORCE", "1"}}), text) << name;
    EXPECT_EQ(run(name, "stream", {{"CLICOLOR_FORCE", "1"}}), text) << name;
  }
}

// What the session prints on a terminal as a reply streams in: a quote cut
// right after its marker keeps the quote's style on the rest of the line.
TEST_F(RenderProcess, AQuoteCutAfterItsMarkerIsStyledAsTheWholeQuote) {
  const std::string whole = run("quote_marker.md", "print", {}, Out::Terminal);
  const std::string cut = run("quote_marker.md", "stream", {{"NUVEX_RENDER_CHILD_CUT", "1"}}, Out::Terminal);
  EXPECT_NE(whole.find("\x1b[3;36m> note: keep this"), std::string::npos) << whole;
  EXPECT_NE(cut.find("\x1b[3;36m>\x1b[0m\x1b[3;36m note: keep this"), std::string::npos) << cut;
  EXPECT_EQ(without_sgr(cut), without_sgr(whole));
}

TEST_F(RenderProcess, ATerminalGetsTheThemesStyles) {
  expect_golden("theme_light.ansi", run("theme_sample.md", "print", {{"NUVEX_CLI_THEME", "LIGHT"}}, Out::Terminal));
  expect_golden("theme_dark.ansi", run("theme_sample.md", "print", {{"NUVEX_CLI_THEME", "other"}}, Out::Terminal));
  expect_golden("theme_ansi.ansi", run("theme_sample.md", "print", {}, Out::Terminal));
  std::string plain = fakes::read_file(fixture("theme_sample.md"));
  EXPECT_EQ(without_sgr(fakes::read_file(fixture("theme_light.ansi"))), plain);
}

}  // namespace
}  // namespace nuvex::cli::output
