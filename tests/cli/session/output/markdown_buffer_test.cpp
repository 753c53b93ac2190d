#include "cli/session/output/markdown_buffer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "base/regex.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli::output {
namespace {

using Releases = std::vector<std::optional<std::string>>;

const CodeBlockLimits kNoShortening{std::nullopt, 20};

std::string corpus(const std::string& name) {
  return fakes::read_file(std::string(NUVEX_FIXTURES_DIR) + "/render/corpus/" + name);
}

Releases push_all(MarkdownBuffer& buffer, const std::vector<std::string>& chunks) {
  Releases out;
  for (const auto& chunk : chunks) out.push_back(buffer.push(chunk));
  return out;
}

// ---- A literal reference: the whole held text is scanned from its start at
// every push, and lines are tokenized with the regular expression itself. A
// cut inside a line asks the printer's own line and inline rules, from the
// line's start, whether its styles are settled there. ----

struct RefFlags {
  bool code = false, table = false, heading = false, span = false, bold = false, italic = false, strike = false,
       link_text = false, link_target = false, image = false;
  char fence_char = 0;
  std::size_t fence_len = 0, span_len = 0;
  bool inline_open() const {
    return span || italic || bold || strike || link_text || link_target || image || heading || table;
  }
  bool open() const { return code || inline_open(); }
};

const base::Regex& token_regex() {
  static const base::Regex re = *base::Regex::compile(INLINE_TOKEN_RE);
  return re;
}

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

// The context a cut at `pos` of `line` (without its line feed) leaves, when
// the printer's styles are settled there; `cont` is the context the line
// goes on from, when it began in an earlier release.
std::optional<LineContext> reference_cut(std::string_view line, std::size_t pos, bool complete,
                                         const LineContext* cont) {
  auto runs = [](char c) { return c == '*' || c == '_' || c == '~' || c == '`'; };
  if (runs(line[pos - 1]) && (pos == line.size() ? !complete : line[pos] == line[pos - 1])) return std::nullopt;
  LineHead head{LineKind::Inline};
  char prev = 0;
  if (cont) {
    head.kind = cont->kind;
    prev = cont->prev;
  } else {
    auto decided = classify_line(line.substr(0, pos), false);
    if (!decided) return std::nullopt;
    head = *decided;
  }
  LineContext after{head.kind == LineKind::ListItem ? LineKind::Inline : head.kind, line[pos - 1]};
  if (head.kind == LineKind::Heading || head.kind == LineKind::Quote) return after;
  if ((head.kind != LineKind::Inline && head.kind != LineKind::ListItem) || pos < head.inline_start)
    return std::nullopt;
  std::string_view styled = line.substr(head.inline_start);
  std::size_t target = pos - head.inline_start;
  std::size_t i = 0;
  while (i < target) {
    InlineStep step = inline_step(styled, i, prev, complete);
    if (step.kind == InlineStep::Kind::NeedMore) return std::nullopt;
    if (step.kind == InlineStep::Kind::Text && step.end > target) return after;
    i = step.end;
  }
  return i == target ? std::optional(after) : std::nullopt;
}

struct RefScan {
  std::size_t safe = 0;
  RefFlags flags;
  LineContext next;  // how the text after `safe` begins
};

RefScan reference_scan(std::string_view text, LineContext start = {}) {
  RefScan r;
  RefFlags& f = r.flags;
  auto set_safe = [&](std::size_t at, LineContext next) {
    r.safe = at;
    r.next = next;
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    bool complete = nl != std::string_view::npos;
    std::size_t le = complete ? nl + 1 : text.size();
    std::string_view line = text.substr(pos, le - pos);
    bool continuing = pos == 0 && start.kind != LineKind::LineStart;
    std::string_view t = line.substr(std::min(line.find_first_not_of(" \t\r\n\v\f"), line.size()));
    char c = t.empty() ? 0 : t[0];
    std::size_t run = 0;
    while (!continuing && (c == '`' || c == '~') && run < t.size() && t[run] == c) ++run;
    if (run >= 3 && !f.code) {
      f.code = true;
      f.fence_char = c;
      f.fence_len = run;
      pos = le;
      continue;
    }
    // Only a finished line closes a block.
    if (run >= 3 && complete && c == f.fence_char && run >= f.fence_len && blank(t.substr(run))) {
      f.code = false;
      f.fence_char = 0;
      f.fence_len = 0;
      if (!f.open()) set_safe(le, {});
      pos = le;
      continue;
    }
    if (f.code) {
      pos = le;
      continue;
    }
    std::size_t lead = line.find_first_not_of(" \t");
    if (continuing) {
      f.table = false;
    } else if (line[0] == '#') {
      std::size_t n = line.find_first_not_of('#');
      if (n == std::string_view::npos) n = line.size();
      bool at_end = pos + n == text.size();
      if (n <= 6 && (at_end || line[n] == ' ' || line[n] == '\n')) {
        f.heading = true;
      } else {
        f.table = false;
      }
    } else if (lead != std::string_view::npos && line[lead] == '|') {
      f.table = true;
    } else if (line[0] == '\n' && f.table) {
      f.table = false;
      if (!f.open()) set_safe(le, {});
      pos = le;
      continue;
    } else {
      f.table = false;
    }
    std::string_view line_text = complete ? line.substr(0, line.size() - 1) : line;
    for (std::size_t p = 0; p < line.size();) {
      auto m = token_regex().find(line, p);
      EXPECT_TRUE(m && m->begin() == p);
      std::string_view tok = line.substr(p, m->end() - p);
      if (tok[0] == '`') {
        if (!f.span) {
          f.span = true;
          f.span_len = tok.size();
        } else if (tok.size() == f.span_len) {
          f.span = false;
        }
      } else if (!f.span) {
        if (tok == "*" || tok == "_") f.italic = !f.italic;
        if (tok == "**" || tok == "__") f.bold = !f.bold;
        if (tok == "***" || tok == "___") f.bold = f.italic = !(f.bold && f.italic);
        if (tok == "~~") f.strike = !f.strike;
        if (tok == "![") f.image = true;
        if (tok == "[" && !f.link_text && !f.image) f.link_text = true;
        if (tok == "](" && f.link_text) {
          f.link_text = false;
          f.link_target = true;
        } else if (tok == "](" && f.image) {
          f.image = false;
          f.link_target = true;
        }
        if (tok == ")") f.link_target = false;
      }
      p = m->end();
      // A token at the end of what has arrived may still grow, unless it is
      // plain text: "*" into "**", "!" into "![".
      bool plain_text = tok.find_first_of("\\*_`~[]!()") == std::string_view::npos;
      bool final = complete || p < line.size() || plain_text;
      if (f.inline_open() || !final) continue;
      if (complete && p == line.size()) {
        set_safe(pos + p, {});
      } else if (auto next = reference_cut(line_text, p, complete, continuing ? &start : nullptr)) {
        set_safe(pos + p, *next);
      }
    }
    if (complete) {
      f.heading = false;
      if (!f.open()) set_safe(le, {});
    }
    pos = le;
  }
  return r;
}

// Bytes at the end that start a character whose other bytes have not come.
std::size_t incomplete_tail(std::string_view s) {
  for (std::size_t k = 1; k <= 3 && k <= s.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(s[s.size() - k]);
    if ((c & 0xC0) == 0x80) continue;
    std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > k ? k : 0;
  }
  return 0;
}

// Each push's release and the context the held text starts from after it.
struct Replay {
  Releases releases;
  std::vector<std::pair<LineKind, char>> contexts;
};

Replay replay(MarkdownBuffer& buffer, const std::vector<std::string>& chunks) {
  Replay out;
  for (const auto& chunk : chunks) {
    out.releases.push_back(buffer.push(chunk));
    out.contexts.emplace_back(buffer.line_context().kind, buffer.line_context().prev);
  }
  return out;
}

Replay reference_replay(const std::vector<std::string>& chunks) {
  std::string held;
  LineContext start;
  Replay out;
  for (const auto& chunk : chunks) {
    held += chunk;
    std::string_view visible(held.data(), held.size() - incomplete_tail(held));
    RefScan scan = reference_scan(visible, start);
    if (scan.safe == 0) {
      out.releases.push_back(std::nullopt);
    } else {
      out.releases.push_back(held.substr(0, scan.safe));
      held.erase(0, scan.safe);
      start = scan.next;
    }
    out.contexts.emplace_back(start.kind, start.prev);
  }
  return out;
}

std::vector<std::string> chunked(std::string_view text, std::size_t size) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size(); i += size) out.emplace_back(text.substr(i, size));
  return out;
}

std::vector<std::string> random_chunks(std::string_view text, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = 1 + rng() % 24;
    out.emplace_back(text.substr(i, n));
    i += n;
  }
  return out;
}

// ---- Behaviour ----

TEST(MarkdownBuffer, ReleasesOnlyBalancedPrefixes) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Releases expected;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {"plain words go at once", {"plain words"}, {"plain words"}},
      // The closing stars could still become "***": the next character tells.
      {"bold is held until it closes", {"**bold", " text**", " after"}, {none, none, "**bold text** after"}},
      {"a token at the end may still grow", {"*a*", " b"}, {none, "*a* b"}},
      {"heading waits for its line break", {"## Title", "\n"}, {none, "## Title\n"}},
      {"seven hashes are text", {"####### x"}, {"####### x"}},
      {"table ends at a non-row line",
       {"| a | b |\n", "|---|---|\n", "| 1 | 2 |\n", "after\n"},
       {none, none, none, "| a | b |\n|---|---|\n| 1 | 2 |\nafter\n"}},
      {"table ends at an empty line", {"| a |\n", "\n"}, {none, "| a |\n\n"}},
      {"fence waits for its closing line", {"```py\n", "x = 1\n", "```\n"}, {none, none, "```py\nx = 1\n```\n"}},
      {"shorter or trailing-text fences do not close",
       {"````\n", "```\n", "```` x\n", "````\n"},
       {none, none, none, "````\n```\n```` x\n````\n"}},
      {"escaped star opens nothing", {"\\*not italic"}, {"\\*not italic"}},
      {"two ticks at a line start are held", {"text\n``"}, {"text\n"}},
      {"italic across a line break", {"*a\n", "b* c"}, {none, "*a\nb* c"}},
      {"link held until its target closes", {"see [link", "](http://x", ")."}, {"see ", none, "[link](http://x)."}},
      {"image", {"![alt](a.png) x"}, {"![alt](a.png) x"}},
      {"code span of two ticks needs two", {"``a ` b", "``", " c"}, {none, none, "``a ` b`` c"}},
      {"a character split over chunks is not cut", {"caf\xC3", "\xA9s"}, {"caf", "\xC3\xA9s"}},
      {"plain text on a released line goes at once, whole characters only",
       {"say ", "caf\xC3", "\xA9 and ", "\xE2\x86\x92 *x"},
       {"say ", "caf", "\xC3\xA9 and ", "\xE2\x86\x92 "}},
      {"controls are cleaned on a released line too",
       {"say ",
        "a\xC2\x85"
        "b\x01"
        "c"},
       {"say ", "abc"}},
      {"a list marker waits for the space after it", {"1.", " build"}, {none, "1. build"}},
      {"the rest of a line opens no fence", {"say ", "```x```\n"}, {"say ", "```x```\n"}},
      {"an indented table row is a row", {"  | a |\n", "text"}, {none, "  | a |\ntext"}},
      {"a closing fence waits for its line break", {"```\nx\n```", "y\n```\n"}, {none, "```\nx\n```y\n```\n"}},
      {"escape sequences go whole, wherever cut", {"a\x1b[3", "1mb\x1b", "[0m c"}, {"a", "b", " c"}},
  };
  for (const auto& c : cases) {
    MarkdownBuffer buffer(kNoShortening);
    EXPECT_EQ(push_all(buffer, c.chunks), c.expected) << c.name;
  }
}

TEST(MarkdownBuffer, TakeAllEmptiesAndResets) {
  MarkdownBuffer buffer(kNoShortening);
  EXPECT_EQ(buffer.push("**open"), std::nullopt);
  EXPECT_EQ(buffer.take_all(), "**open");
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.push("plain"), "plain");
}

// Replays each corpus at several chunk sizes: the releases and the contexts
// they leave match the literal from-scratch scan, both with resuming and
// without, the releases and the final flush give back the input, and no
// release ends inside a construct.
TEST(MarkdownBuffer, CorpusReplaysMatchTheFromScratchScan) {
  std::vector<std::pair<std::string, std::string>> texts;
  for (const char* name : {"mixed.md", "open_constructs.md", "tables_and_fences.md"})
    texts.emplace_back(name, corpus(name));
  // And text made of the characters that open and close things, where the
  // resumed scan has the most to remember.
  const std::string_view pieces[] = {"*",  "**", "_",  "`", "``", "```", "~~",    "[",  "](",   ")",   "!",   "\\", "#",
                                     "> ", "- ", "1.", " ", "  ", "|",   "|-|\n", "\n", "word", "a_b", "\\_", "é"};
  std::mt19937 rng(3);
  for (int n = 0; n < 200; ++n) {
    std::string text;
    for (int k = 0, len = 4 + static_cast<int>(rng() % 30); k < len; ++k) text += pieces[rng() % std::size(pieces)];
    texts.emplace_back("generated " + std::to_string(n), text);
  }
  for (const auto& [name, text] : texts) {
    std::vector<std::pair<std::string, std::vector<std::string>>> plans = {
        {"1-byte", chunked(text, 1)}, {"16-byte", chunked(text, 16)}, {"whole", {text}}};
    for (unsigned seed = 1; seed <= 5; ++seed)
      plans.emplace_back("random " + std::to_string(seed), random_chunks(text, seed));
    for (const auto& [plan, chunks] : plans) {
      SCOPED_TRACE(name + " " + plan + ": " + text);
      Replay expected = reference_replay(chunks);
      for (bool resume : {true, false}) {
        MarkdownBuffer buffer(kNoShortening, resume);
        Replay got = replay(buffer, chunks);
        for (std::size_t i = 0; i < chunks.size(); ++i) {
          ASSERT_EQ(got.releases[i], expected.releases[i]) << "resume " << resume << ", push " << i;
          ASSERT_EQ(got.contexts[i], expected.contexts[i]) << "resume " << resume << ", push " << i;
        }
        std::string joined;
        LineContext start;
        for (std::size_t i = 0; i < got.releases.size(); ++i) {
          if (const auto& r = got.releases[i]) {
            EXPECT_FALSE(reference_scan(*r, start).flags.open()) << "release ends inside a construct: " << *r;
            joined += *r;
          }
          start = {got.contexts[i].first, got.contexts[i].second};
        }
        joined += buffer.take_all();
        EXPECT_EQ(joined, text);
      }
    }
  }
}

TEST(MarkdownBuffer, HandTokenizerMatchesThePattern) {
  std::string text = corpus("mixed.md") + corpus("open_constructs.md") + "\\\n!(x)~a]b\\";
  for (std::size_t p = 0; p < text.size();) {
    auto m = token_regex().find(text, p);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->begin(), p);
    ASSERT_EQ(inline_token_length(text, p), m->end() - p) << "at " << p << ": " << text.substr(p, 8);
    p = m->end();
  }
}

// ---- Shortening long fenced blocks ----

class CodeBlockShortening : public ::testing::Test {
 protected:
  fakes::TempDir tmp_{"nuvex-blocks"};
  testing::ScopedEnv tmpdir_{"TMPDIR", tmp_.path().c_str()};

  static std::string block(std::size_t lines) {
    std::string out = "```\n";
    for (std::size_t i = 1; i <= lines; ++i) out += "line " + std::to_string(i) + "\n";
    return out + "```\n";
  }
  static std::string first_lines(std::size_t lines) {
    std::string out;
    for (std::size_t i = 1; i <= lines; ++i) out += "line " + std::to_string(i) + "\n";
    return out;
  }
};

TEST_F(CodeBlockShortening, LongBlockShowsItsHeadAndKeepsTheWholeInAPrivateFile) {
  MarkdownBuffer buffer(CodeBlockLimits{50, 20});
  auto released = buffer.push(block(51));
  ASSERT_TRUE(released);
  auto shape = base::Regex::compile("^```\\n([\\s\\S]*)\\.\\.\\. \\(31 more lines \u2192 ([^)]*)\\)\\n```\\n$");
  ASSERT_TRUE(shape);
  auto m = shape->find(*released);
  ASSERT_TRUE(m) << *released;
  EXPECT_EQ(*m->group(1), first_lines(20));
  std::string path(*m->group(2));
  EXPECT_EQ(std::filesystem::path(path).parent_path(), tmp_.path());
  EXPECT_TRUE(
      base::Regex::compile("^nuvex-[A-Za-z0-9]{6}\\.txt$")->is_match(std::filesystem::path(path).filename().string()));
  std::string whole = first_lines(51);
  whole.pop_back();
  EXPECT_EQ(fakes::read_file(path), whole);
  EXPECT_EQ(fakes::mode_of(path), 0600u);
}

TEST_F(CodeBlockShortening, LimitsAndFailures) {
  EXPECT_EQ(MarkdownBuffer(CodeBlockLimits{50, 20}).push(block(50)), block(50));

  auto ten = MarkdownBuffer(CodeBlockLimits{10, 20}).push(block(11));
  ASSERT_TRUE(ten);
  EXPECT_TRUE(ten->starts_with("```\n" + first_lines(10) + "... (1 more lines \u2192 ")) << *ten;

  EXPECT_EQ(MarkdownBuffer(kNoShortening).push(block(200)), block(200));

  testing::ScopedEnv missing("TMPDIR", (tmp_.path() / "missing").c_str());
  EXPECT_EQ(MarkdownBuffer(CodeBlockLimits{50, 20}).push(block(51)),
            "```\n" + first_lines(20) + "... (31 more lines)\n```\n");
}

// Wherever the cuts put them, every long block is shortened: each block of a
// release, one after inline backticks, and the last block of a reply whose
// closing fence no line feed follows (only the end of the reply closes it).
TEST_F(CodeBlockShortening, EveryBlockWhereverItLands) {
  auto notes = [](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = text.find("... (8 more lines"); at != std::string::npos; at = text.find("... (8", at + 1))
      ++n;
    return n;
  };
  const CodeBlockLimits limits{10, 3};
  auto two = MarkdownBuffer(limits).push(block(11) + block(11));
  ASSERT_TRUE(two);
  EXPECT_EQ(notes(*two), 2u) << *two;

  auto after_inline = MarkdownBuffer(limits).push("a ```x``` b\n" + block(11));
  ASSERT_TRUE(after_inline);
  EXPECT_EQ(notes(*after_inline), 1u) << *after_inline;

  MarkdownBuffer last(limits);
  std::string unended = block(11);
  unended.pop_back();
  EXPECT_EQ(last.push(unended), std::nullopt);
  std::string rest = last.release_rest();
  EXPECT_EQ(notes(rest), 1u) << rest;
  EXPECT_TRUE(rest.starts_with("```\n" + first_lines(3) + "... (8 more lines")) << rest;
  EXPECT_TRUE(rest.ends_with(")\n```")) << rest;
}

TEST(CodeBlockLimits, SettingsParseLikeTheirDocumentation) {
  auto limits = [](const char* off, const char* max, const char* show) {
    auto opt = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    return code_block_limits_from(opt(off), opt(max), opt(show));
  };
  EXPECT_EQ(limits(nullptr, nullptr, nullptr).max_lines, 50u);
  EXPECT_EQ(limits(nullptr, nullptr, nullptr).show_lines, 20u);
  EXPECT_EQ(limits("TRUE", "10", nullptr).max_lines, std::nullopt);
  EXPECT_EQ(limits("1", nullptr, nullptr).max_lines, std::nullopt);
  EXPECT_EQ(limits("yes", nullptr, nullptr).max_lines, 50u);
  EXPECT_EQ(limits("0", nullptr, nullptr).max_lines, 50u);
  EXPECT_EQ(limits(nullptr, "+7", "+3").max_lines, 7u);
  EXPECT_EQ(limits(nullptr, "+7", "+3").show_lines, 3u);
  for (const char* bad : {"0", "-5", "abc", "+", "", " 5", "99999999999999999999999"}) {
    EXPECT_EQ(limits(nullptr, bad, bad).max_lines, 50u) << bad;
    EXPECT_EQ(limits(nullptr, bad, bad).show_lines, 20u) << bad;
  }
}

TEST(StaleCodeBlockFiles, OnlyOldRegularFilesOfThePatternGo) {
  fakes::TempDir dir("nuvex-stale");
  auto age = [&](const std::string& name, std::time_t seconds_ago) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - seconds_ago;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
  };
  const std::time_t day = 24 * 3600;
  fakes::write_file(dir / "nuvex-aB3xY9.txt", "old");
  age("nuvex-aB3xY9.txt", day + 60);
  fakes::write_file(dir / "nuvex-fresh1.txt", "new");
  age("nuvex-fresh1.txt", day - 60);
  fakes::write_file(dir / "nuvex-other.txt", "old, other name");
  age("nuvex-other.txt", 3 * day);
  fakes::write_file(dir / "keep.txt", "mine");
  std::filesystem::create_symlink(dir / "keep.txt", dir / "nuvex-link01.txt");
  age("nuvex-link01.txt", 3 * day);
  std::filesystem::create_directory(dir / "nuvex-dir001.txt");
  age("nuvex-dir001.txt", 3 * day);

  EXPECT_EQ(remove_stale_code_block_files(dir.path()), 1u);
  EXPECT_EQ(fakes::list_dir(dir.path()), (std::vector<std::string>{"keep.txt", "nuvex-dir001.txt", "nuvex-fresh1.txt",
                                                                   "nuvex-link01.txt", "nuvex-other.txt"}));
  EXPECT_EQ(remove_stale_code_block_files(dir.path() / "missing"), 0u);
}

}  // namespace
}  // namespace nuvex::cli::output
