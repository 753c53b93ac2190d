#include "provider_types/thinking.hpp"

#include <cctype>
#include <ostream>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>


namespace nuvex::provider_types {

namespace thinking {
void PrintTo(const FilterOut& out, std::ostream* os) {
  *os << "{visible: \"" << out.visible << "\", thinking: \"" << out.thinking << "\"}";
}
}  // namespace thinking

namespace {

using thinking::FilterOut;

TEST(ThinkingEffort, TextForms) {
  const std::pair<ThinkingEffort, const char*> forms[] = {{ThinkingEffort::Off, "off"},
                                                          {ThinkingEffort::Low, "low"},
                                                          {ThinkingEffort::Medium, "medium"},
                                                          {ThinkingEffort::High, "high"},
                                                          {ThinkingEffort::Max, "max"}};
  for (const auto& [effort, text] : forms) {
    EXPECT_EQ(to_string(effort), text);
    EXPECT_EQ(base::write_compact(effort), fmt::format("\"{}\"", text));
    auto from_text = parse_thinking_effort(text);
    auto from_json = base::read_json_text<ThinkingEffort>(base::write_compact(effort));
    auto from_yaml = base::read_yaml_text<ThinkingEffort>(base::write_yaml(effort));
    ASSERT_TRUE(from_text && from_json && from_yaml) << text;
    EXPECT_EQ(*from_text, effort);
    EXPECT_EQ(*from_json, effort);
    EXPECT_EQ(*from_yaml, effort);
  }
}

TEST(ThinkingEffort, ParserTakesAnyCaseAndAliases) {
  const std::pair<const char*, ThinkingEffort> cases[] = {
      {"OFF", ThinkingEffort::Off},   {"none", ThinkingEffort::Off},      {"Disabled", ThinkingEffort::Off},
      {"LOW", ThinkingEffort::Low},   {"med", ThinkingEffort::Medium},    {"Medium", ThinkingEffort::Medium},
      {"hIgH", ThinkingEffort::High}, {"XHIGH", ThinkingEffort::Max},     {"Max", ThinkingEffort::Max},
  };
  for (const auto& [text, effort] : cases) {
    auto r = parse_thinking_effort(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(*r, effort) << text;
  }
  const std::pair<const char*, const char*> failures[] = {
      {"extreme", "unknown thinking effort: 'extreme'"},
      {"EXTREME", "unknown thinking effort: 'extreme'"},
      {" high", "unknown thinking effort: ' high'"},
      {"", "unknown thinking effort: ''"},
      {"HÖCHST", "unknown thinking effort: 'höchst'"},
  };
  for (const auto& [text, error] : failures) {
    auto r = parse_thinking_effort(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), error);
  }
}

TEST(ThinkingEffort, JsonTakesOnlyTheExactText) {
  EXPECT_EQ(base::read_json_text<ThinkingEffort>(R"({"high":null})").value(), ThinkingEffort::High);
  const std::pair<const char*, const char*> failures[] = {
      {R"("High")", "unknown variant `High`, expected one of `off`, `low`, `medium`, `high`, `max`"},
      {R"("xhigh")", "unknown variant `xhigh`, expected one of `off`, `low`, `medium`, `high`, `max`"},
      {"2", "invalid type: integer `2`, expected enum ThinkingEffort"},
      {R"({"high":1})", "invalid type: integer `1`, expected unit variant"},
  };
  for (const auto& [json, error] : failures) {
    auto r = base::read_json_text<ThinkingEffort>(json);
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(r.error().message(), error);
  }
}

// --- the filter -------------------------------------------------------------

FilterOut run(const std::vector<std::string>& chunks, std::vector<FilterOut>* steps = nullptr) {
  ThinkFilter filter;
  FilterOut all;
  auto add = [&](FilterOut step) {
    all.visible += step.visible;
    all.thinking += step.thinking;
    if (steps) steps->push_back(std::move(step));
  };
  for (const auto& c : chunks) add(filter.push(c));
  add(std::move(filter).finish());
  return all;
}

FilterOut one_shot(std::string_view text) {
  auto [visible, thinking] = thinking::split_think_blocks(text);
  return {std::move(visible), std::move(thinking)};
}

TEST(ThinkFilter, SplitsWholeTexts) {
  struct Case {
    const char* text;
    const char* visible;
    const char* thinking;
  };
  const Case cases[] = {
      {"Hello <think>plan</think>World", "Hello World", "plan"},
      {"<THINKING>a</Thinking>b", "b", "a"},
      {"a</think>b", "a</think>b", ""},
      {"a<think/>b<think />c<THINK\t/>d", "abcd", ""},
      {"<think data=\"x>y\" other='>'>inside</think>out", "out", "inside"},
      {"<think a=\"/\">x</think>", "", "x"},  // a quoted '/' does not close the tag
      {"<think\n>x</think\r\n >y", "y", "x"},
      {"<thinker>a</thinker> <think2>b", "<thinker>a</thinker> <think2>b", ""},
      {"< think>a</ think>", "< think>a</ think>", ""},
      {"<think x>a</think x>b", "", "a</think x>b"},
      {"<think><think>a</think>b</think>c", "c", "ab"},
      {"<think>unfinished", "", "unfinished"},
      {"<think>a</think></think>b", "</think>b", "a"},
      {"x <t y> <thin", "x <t y> <thin", ""},
      {"1 < 2 and 3 > 2", "1 < 2 and 3 > 2", ""},
      {"<think>it's</think>done", "done", "it's"},
      {"<think 'it>x", "<think 'it>x", ""},  // the quote swallows the '>' and the tag never ends
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(one_shot(c.text), (FilterOut{c.visible, c.thinking})) << c.text;
  }
}

TEST(ThinkFilter, HoldsOnlyWhatMayStartATag) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<FilterOut> steps;  // one per push, then finish
  };
  const Case cases[] = {
      {{"Hello <thi", "nk>plan</think>World"}, {{"Hello ", ""}, {"World", "plan"}, {"", ""}}},
      // A bare '<' or '</' is held too: the tag it begins may still come.
      {{"Hello <", "think>plan"}, {{"Hello ", ""}, {"", "plan"}, {"", ""}}},
      {{"<think>a</", "think>b"}, {{"", "a"}, {"b", ""}, {"", ""}}},
      {{"a<", "b"}, {{"a", ""}, {"<b", ""}, {"", ""}}},
      {{"<think>a</t", "hink  ", ">b"}, {{"", "a"}, {"", ""}, {"b", ""}, {"", ""}}},
      {{"<think>a</think", " x>b"}, {{"", "a"}, {"", "</think x>b"}, {"", ""}}},
      {{"a<think attr='x>", "'>b"}, {{"a", ""}, {"", "b"}, {"", ""}}},
      {{"a<think/", ">b"}, {{"a", ""}, {"b", ""}, {"", ""}}},
      // Anything may follow an opening name and its '/' before the '>'.
      {{"a<think/x", ">b"}, {{"a", ""}, {"", "b"}, {"", ""}}},
      {{"a<th x", "y> <think"}, {{"a<th x", ""}, {"y> ", ""}, {"<think", ""}}},
      {{"a<thinkin", "g>b"}, {{"a", ""}, {"", "b"}, {"", ""}}},
      {{"a<thinkinG", "s>b"}, {{"a", ""}, {"<thinkinGs>b", ""}, {"", ""}}},
      {{"<think>x<t"}, {{"", "x"}, {"", "<t"}}},
  };
  for (const auto& c : cases) {
    std::vector<FilterOut> steps;
    run(c.chunks, &steps);
    EXPECT_EQ(steps, c.steps) << c.chunks.front() << "|" << c.chunks[1 % c.chunks.size()];
  }
}

TEST(ThinkFilter, SelfClosingTagLeavesTheStateAlone) {
  ThinkFilter filter;
  EXPECT_EQ(filter.push("<think/>a"), (FilterOut{"a", ""}));
  EXPECT_FALSE(filter.in_think());
  EXPECT_EQ(filter.push("<think>b<think />c"), (FilterOut{"", "bc"}));
  EXPECT_TRUE(filter.in_think());
  EXPECT_EQ(filter.depth(), 1u);
  EXPECT_EQ(filter.push("</think></think>d"), (FilterOut{"</think>d", ""}));
  EXPECT_EQ(filter.depth(), 0u);
}

TEST(ThinkFilter, FirstPushHoldsThePartialTag) {
  ThinkFilter filter;
  EXPECT_EQ(filter.push("Hello <thi"), (FilterOut{"Hello ", ""}));
  EXPECT_EQ(filter.held(), "<thi");
  EXPECT_EQ(filter.push(""), (FilterOut{"", ""}));
  EXPECT_EQ(filter.held(), "<thi");
  EXPECT_EQ(filter.push("nk>"), (FilterOut{"", ""}));
  EXPECT_TRUE(filter.held().empty());
  EXPECT_TRUE(filter.in_think());
}

// Texts whose result must not depend on where the stream is cut.
const char* const kSplitTexts[] = {
    "Hello <think>plan</think>World",
    "<THINKING a=\"1>2\" b='</think>'>deep <think>er</think> still</thinking>out</think>",
    "x<think/>y<think />z<thinker>w</think >v",
    "a <t b> c <th d='e>' f <think>g's</think\t> h",
    "<think>\u00e9\u3000</think\u3000>\u3000<think>last",
    "</think><think><think>a</think>b</think>c",
    "a<think/x>b",
    "<<think>a<</think>b<",
    "a</ think><think a='<think>' b=\"'\">c</think \n>d<thinkinG/ >",
    "<think x/ y>a</THINKING>b<think/z>c",
    "1 < 2 and 3 > 2 <think 'it>x",
};

FilterOut byte_by_byte(std::string_view text) {
  std::vector<std::string> chunks;
  for (char c : text) chunks.emplace_back(1, c);
  return run(chunks);
}

TEST(ThinkFilter, AnyCutGivesTheOneShotResult) {
  for (std::string_view text : kSplitTexts) {
    const FilterOut whole = one_shot(text);
    EXPECT_EQ(byte_by_byte(text), whole) << text;
    for (std::size_t i = 0; i <= text.size(); ++i) {
      EXPECT_EQ(run({std::string(text.substr(0, i)), std::string(text.substr(i))}), whole) << text << " @" << i;
      for (std::size_t j = i; j <= text.size(); ++j) {
        EXPECT_EQ(run({std::string(text.substr(0, i)), std::string(text.substr(i, j - i)),
                       std::string(text.substr(j))}),
                  whole)
            << text << " @" << i << "," << j;
      }
    }
  }
}

TEST(ThinkFilter, CutAfterLtHoldsTheLt) {
  EXPECT_EQ(run({"a<", "think>b</think>c"}), (FilterOut{"ac", "b"}));
  EXPECT_EQ(run({"<think>a</", "think>b"}), (FilterOut{"b", "a"}));
  EXPECT_EQ(run({"a<", "/think>b"}), (FilterOut{"a</think>b", ""}));
}

// A '<' that starts no tag within the limit is text; a tag after it, even one
// inside the overlong one, still counts, as it would in a stream cut there.
TEST(ThinkFilter, OverlongStartsLeaveLaterTagsAlone) {
  const std::string filler(ThinkFilter::kLimit, 'x');
  const std::string texts[] = {
      "a<think " + filler + "<think>b</think>c",
      "a<think q=\"" + filler + "<think>b</think>c",
      "a</think" + std::string(ThinkFilter::kLimit, ' ') + "<think>b",
  };
  const FilterOut expected[] = {
      {"a<think " + filler + "c", "b"},
      {"a<think q=\"" + filler + "c", "b"},
      {"a</think" + std::string(ThinkFilter::kLimit, ' '), "b"},
  };
  for (std::size_t k = 0; k < std::size(texts); ++k) {
    const std::string& text = texts[k];
    EXPECT_EQ(one_shot(text), expected[k]) << k;
    EXPECT_EQ(byte_by_byte(text), expected[k]) << k;
    for (std::size_t i = 0; i <= text.size(); i += 7)
      EXPECT_EQ(run({text.substr(0, i), text.substr(i)}), expected[k]) << k << " @" << i;
  }
}

TEST(ThinkFilter, OverlongTagsAreText) {
  const std::string attr(ThinkFilter::kLimit, 'x');
  // An opening tag over the limit is text, so the closing tag after it is too.
  const std::string long_tag = "<think a='" + attr + "'>";
  EXPECT_EQ(one_shot("a" + long_tag + "b</think>c"), (FilterOut{"a" + long_tag + "b</think>c", ""}));
  // Inside a section an overlong tag goes to the thinking side.
  EXPECT_EQ(one_shot("<think>a" + long_tag + "b</think>c"), (FilterOut{"c", "a" + long_tag + "b"}));
  // Exactly at the limit it still counts.
  const std::string at_limit = "<think a='" + std::string(ThinkFilter::kLimit - 12, 'x') + "'>";
  ASSERT_EQ(at_limit.size(), ThinkFilter::kLimit);
  EXPECT_EQ(one_shot("a" + at_limit + "b</think>c"), (FilterOut{"ac", "b"}));
}

TEST(ThinkFilter, HeldTextPastTheLimitIsReleased) {
  ThinkFilter filter;
  const std::string start = "<think " + std::string(ThinkFilter::kLimit - 7, 'x');
  EXPECT_EQ(filter.push("v" + start), (FilterOut{"v", ""}));
  EXPECT_EQ(filter.held().size(), ThinkFilter::kLimit);
  EXPECT_EQ(filter.push("y"), (FilterOut{start + "y", ""}));
  EXPECT_EQ(filter.push(">z"), (FilterOut{">z", ""}));
  EXPECT_FALSE(filter.in_think());

  // The same in one push.
  EXPECT_EQ(one_shot("v" + start + "y"), (FilterOut{"v" + start + "y", ""}));

  // A closing tag with a long run of white space is held until it is decided.
  ThinkFilter closing;
  EXPECT_EQ(closing.push("<think>a</think"), (FilterOut{"", "a"}));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(closing.push("  \n"), (FilterOut{"", ""}));
  EXPECT_EQ(closing.push(">b"), (FilterOut{"b", ""}));
  ThinkFilter broken;
  broken.push("<think>a</think");
  broken.push(std::string(50, ' '));
  EXPECT_EQ(broken.push("x"), (FilterOut{"", "</think" + std::string(50, ' ') + "x"}));
}

// --- the filter against a literal model of the algorithm ----------------------
//
// Scans the whole buffer from the start on every push and tries every way
// the tail could still end as a tag; the filter under test must give the same
// output at every step.

class ModelFilter {
 public:
  FilterOut push(std::string_view chunk) {
    buffer_ += chunk;
    return process();
  }
  FilterOut finish() {
    FilterOut out = process();
    side(out) += buffer_;
    buffer_.clear();
    return out;
  }

 private:
  static constexpr std::size_t kLimit = 8192;
  static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

  std::string& side(FilterOut& out) { return in_think_ ? out.thinking : out.visible; }

  // 0: no complete tag; else its end, with kind 'o', 'c' or 's'.
  static std::pair<std::size_t, char> tag_at(const std::string& b, std::size_t n) {
    std::size_t i = n + 1;
    bool closing = i < b.size() && b[i] == '/';
    if (closing) ++i;
    std::string name;
    while (i < b.size() && std::isalpha(static_cast<unsigned char>(b[i]))) name += static_cast<char>(std::tolower(b[i++]));
    if (i >= b.size() || (name != "think" && name != "thinking")) return {0, 0};
    if (closing) {
      while (i < b.size() && space(b[i])) ++i;
      return i < b.size() && b[i] == '>' ? std::pair{i + 1, 'c'} : std::pair{std::size_t{0}, '\0'};
    }
    if (!space(b[i]) && b[i] != '/' && b[i] != '>') return {0, 0};
    std::optional<char> quote, last;
    for (; i < b.size(); ++i) {
      if (quote) {
        if (b[i] == *quote) quote.reset();
      } else if (b[i] == '"' || b[i] == '\'') {
        quote = last = b[i];
      } else if (b[i] == '>') {
        return {i + 1, last == '/' ? 's' : 'o'};
      } else if (!space(b[i])) {
        last = b[i];
      }
    }
    return {0, 0};
  }

  static bool gt_outside_quotes(std::string_view tail) {
    std::optional<char> quote;
    for (char c : tail) {
      if (quote) {
        if (c == *quote) quote.reset();
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        return true;
      }
    }
    return false;
  }

  // Whether some text appended to `tail` completes a tag: the rest of a
  // name, a closing quote, then '>'.
  static bool could_become_tag(const std::string& tail) {
    for (std::string_view name : {"thinking", "think"})
      for (std::size_t k = 0; k <= name.size(); ++k)
        for (std::string_view end : {">", "'>", "\">"})
          if (tag_at(tail + std::string(name.substr(k)) + std::string(end), 0).first) return true;
    return false;
  }

  FilterOut process() {
    FilterOut out;
    std::size_t from = 0;
    for (;;) {
      const std::size_t n = buffer_.find('<', from);
      if (n == std::string::npos) {
        side(out) += buffer_;
        buffer_.clear();
        return out;
      }
      if (auto [end, kind] = tag_at(buffer_, n); end) {
        if (end - n > kLimit) {
          from = n + 1;
        } else if (kind == 'c' && !in_think_) {
          from = n + 1;
        } else {
          side(out) += buffer_.substr(0, n);
          buffer_.erase(0, end);
          from = 0;
          if (kind == 'o') ++depth_, in_think_ = true;
          if (kind == 'c') depth_ = depth_ ? depth_ - 1 : 0, in_think_ = depth_ > 0;
        }
        continue;
      }
      const std::string_view tail = std::string_view(buffer_).substr(n);
      if (!gt_outside_quotes(tail) && tail.size() <= kLimit && could_become_tag(std::string(tail))) {
        side(out) += buffer_.substr(0, n);
        buffer_.erase(0, n);
        return out;
      }
      from = n + 1;
    }
  }

  std::string buffer_;
  unsigned depth_ = 0;
  bool in_think_ = false;
};

TEST(ThinkFilter, MatchesTheLiteralModelStepByStep) {
  const char* const pieces[] = {"<",      "</",      ">",  "think", "thinking", "THINK", "thi", "t",  "'",
                                "\"",     " ",       "\n", "/",     "x",        "\u00e9", "\u3000",
                                "<think>", "</think>", "<think/>", "<t ",  "</t", "=",   "\t"};
  std::mt19937 rng(20240611);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const int count = std::uniform_int_distribution<int>(1, 40)(rng);
    for (int i = 0; i < count; ++i)
      text += pieces[std::uniform_int_distribution<std::size_t>(0, std::size(pieces) - 1)(rng)];
    // Chunks are cut anywhere, inside a character too.
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t len = std::uniform_int_distribution<std::size_t>(1, 12)(rng);
      std::size_t end = std::min(text.size(), at + len);
      chunks.push_back(text.substr(at, end - at));
      at = end;
    }
    ThinkFilter filter;
    ModelFilter model;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      ASSERT_EQ(filter.push(chunks[i]), model.push(chunks[i])) << "text: " << text << " chunk " << i;
    }
    ASSERT_EQ(std::move(filter).finish(), model.finish()) << "text: " << text;
  }
}

}  // namespace
}  // namespace nuvex::provider_types
