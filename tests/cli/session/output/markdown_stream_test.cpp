// A streamed reply looks the same wherever the stream is cut: the buffer's
// releases, each printed from the line context the last one left, give the
// screen that printing the whole reply at once gives.

#include <gtest/gtest.h>

#include <random>

#include "cli/session/output/markdown.hpp"
#include "cli/session/output/markdown_buffer.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli::output {
namespace {

const CodeBlockLimits kNoShortening{std::nullopt, 20};

const MarkdownTarget kPipe{false, false, std::nullopt};
const MarkdownTarget kPlainTerminal{true, false, std::nullopt};
const MarkdownTarget kColorTerminal{true, true, std::nullopt};

// What a terminal shows: every character with the SGR style in force, runs of
// one style marked once. Two byte streams that differ only in where a style
// is switched off and on again show the same.
std::string screen(std::string_view bytes) {
  std::string out;
  std::string style;
  std::string shown;
  for (std::size_t i = 0; i < bytes.size();) {
    if (bytes.substr(i).starts_with("\x1b[")) {
      std::size_t m = bytes.find('m', i);
      std::string params(bytes.substr(i + 2, m - i - 2));
      style = params == "0" ? "" : params;
      i = m + 1;
      continue;
    }
    if (style != shown) {
      out += "<" + style + ">";
      shown = style;
    }
    out += bytes[i++];
  }
  return out;
}

std::string streamed(const std::vector<std::string>& chunks, const MarkdownTarget& target) {
  MarkdownBuffer buffer(kNoShortening);
  std::string out;
  for (const auto& chunk : chunks) out += render_streamed(buffer, chunk, Theme::Dark, target);
  return out + render_rest(buffer, Theme::Dark, target);
}

std::vector<std::string> chunked(std::string_view text, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size(); i += size) out.emplace_back(text.substr(i, size));
  return out;
}

// Every cut into two pieces, chunks of 1, 2, 3 and 7 bytes, and the whole.
std::vector<std::vector<std::string>> cut_plans(const std::string& text) {
  std::vector<std::vector<std::string>> plans = {{text}};
  for (std::size_t size : {1, 2, 3, 7}) plans.push_back(chunked(text, size));
  for (std::size_t cut = 1; cut < text.size(); ++cut) plans.push_back({text.substr(0, cut), text.substr(cut)});
  return plans;
}

// The chunks with control characters spelt out.
std::string describe(const std::vector<std::string>& chunks) {
  std::string out;
  for (const auto& chunk : chunks) {
    out += '[';
    for (unsigned char c : chunk) {
      if (c < 0x20 || c == 0x7f) {
        out += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
      } else {
        out += static_cast<char>(c);
      }
    }
    out += ']';
  }
  return out;
}

// Rendering reads the palette override settings.
class StreamedMarkdown : public fakes::SettingsRootTest {
 protected:
  StreamedMarkdown() : SettingsRootTest({"NUVEX_CLI_THEME", "NUVEX_CLI_DARK_THEME"}) {}
  testing::ScopedEnv no_color_{"NO_COLOR", nullptr};

  // Each plan against the reply printed whole, on a pipe and on terminals.
  static void expect_cut_free(const std::string& name, const std::string& text,
                              const std::vector<std::vector<std::string>>& plans) {
    for (const MarkdownTarget& target : {kPipe, kPlainTerminal, kColorTerminal}) {
      std::string whole = screen(render_markdown(text, Theme::Dark, target));
      for (const auto& plan : plans) {
        ASSERT_EQ(screen(streamed(plan, target)), whole) << name << ", terminal " << target.terminal << ", colour "
                                                         << target.colors << ", cut as " << describe(plan);
      }
    }
  }
};

TEST_F(StreamedMarkdown, LooksTheSameWhereverTheStreamIsCut) {
  struct Case {
    const char* name;
    std::string text;
    std::string piped;  // what a pipe gets
  };
  const Case cases[] = {
      {"a screen clear from the model goes whole", "AB\x1b[2JCDEF", "ABCDEF"},
      {"colour cut inside its sequence", "Status: \x1b[31mfailed \x1b[0m now\n", "Status: failed  now\n"},
      {"quote marker", "> note: keep this\n", "> note: keep this\n"},
      {"quote marker at the reply's end", "> note: keep this", "> note: keep this"},
      // The quote's style covers the marks after the marker, which style nothing there.
      {"quote marker before inline marks", "> **bold** and `code`, *not* styled\nafter *it*\n",
       "> **bold** and `code`, *not* styled\nafter *it*\n"},
      {"indented and nested quote markers", "para\n   > > deep\n>\n", "para\n   > > deep\n>\n"},
      {"ordered list markers", "Steps:\n1. build\n2. test\n", "Steps:\n1. build\n2. test\n"},
      {"backticks inside a sentence open no block",
       "Open a block with ```sh and close it.\n```sh\necho hi\n```\nDone.\n",
       "Open a block with ```sh and close it.\n```sh\necho hi\n```\nDone.\n"},
      {"table indented under a list item", "- files:\n  | name | lines |\n  |------|-------|\n  | a.rs | 10 |\n",
       "- files:\n  | name | lines |\n  |------|-------|\n  | a.rs | 10 |\n"},
      {"two tables one blank line apart", "|a|\n|-|\n\n|b|\n|-|\n", "|a|\n|-|\n\n|b|\n|-|\n"},
      {"fence line holding a control character", "``\x02``\ncode\n````\nafter\n", "````\ncode\n````\nafter\n"},
  };
  for (const auto& c : cases) {
    expect_cut_free(c.name, c.text, cut_plans(c.text));
    EXPECT_EQ(streamed({c.text}, kPipe), c.piped) << c.name;
  }

  // Whole, too: the blank line between the tables stays, and the indented
  // table is drawn.
  EXPECT_EQ(render_markdown("|a|\n|-|\n\n|b|\n|-|\n", Theme::Dark, kPlainTerminal), "| a |\n|---|\n\n| b |\n|---|\n");
  EXPECT_EQ(render_markdown("- files:\n  | name | lines |\n  |------|-------|\n  | a.rs | 10 |\n", Theme::Dark,
                            kPlainTerminal),
            "- files:\n| name | lines |\n|------|-------|\n| a.rs | 10    |\n");
}

// Random cuts of the corpus and of text made of Markdown's special
// characters: every cut gives the screen of the whole.
TEST_F(StreamedMarkdown, RandomCutsOfMarkdownLookLikeTheWhole) {
  std::vector<std::pair<std::string, std::string>> texts;
  for (const char* name : {"mixed.md", "open_constructs.md", "tables_and_fences.md"})
    texts.emplace_back(name, fakes::read_file(std::string(NUVEX_FIXTURES_DIR) + "/render/corpus/" + name));
  const std::string_view pieces[] = {"*",      "**",       "_",     "__",      "`",
                                     "``",     "```",      "~",     "~~",      "~~~",
                                     "[",      "](",       ")",     "]",       "(",
                                     "!",      "\\",       "#",     "## ",     "> ",
                                     "- ",     "1. ",      "1.",    "|",       "|-",
                                     " ",      "  ",       "\t",    "\n",      "\n\n",
                                     "word",   "a_b",      "x",     "\x1b",    "[2J",
                                     "\x1b[3", "1m",       "\x02",  "é",       "\xc3",
                                     "[a](b)", "![i](p)",  "    ",  "  - ",    "12) ",
                                     "###",    "####### ", "   > ", "|a|b|\n", "|:-:|--:|\n",
                                     "\\*",    "\\_",      "***",   "___",     "\x1b]0;t\x07",
                                     "\x1b\\", "\xe2\x82", "\xac",  "\r\n",    "~~~~",
                                     "````"};
  std::mt19937 rng(7);
  for (int n = 0; n < 400; ++n) {
    std::string text;
    for (int k = 0, len = 4 + static_cast<int>(rng() % 40); k < len; ++k) text += pieces[rng() % std::size(pieces)];
    texts.emplace_back("generated " + std::to_string(n), text);
  }
  for (const auto& [name, text] : texts) {
    std::vector<std::vector<std::string>> plans = {{text}, chunked(text, 1)};
    for (int r = 0; r < 6; ++r) {
      std::vector<std::string> plan;
      for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 1 + rng() % 12;
        plan.push_back(text.substr(i, len));
        i += len;
      }
      plans.push_back(plan);
    }
    expect_cut_free(name, text, plans);
  }
}

}  // namespace
}  // namespace nuvex::cli::output
