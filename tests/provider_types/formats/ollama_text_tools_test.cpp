#include "provider_types/formats/ollama_text_tools.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "base/regex.hpp"

namespace nuvex::formats::ollama {
namespace {

using base::Json;
using conversation::Message;
using conversation::ToolRequest;

bool is_uuid_v4(std::string_view id) {
  static const auto re =
      base::Regex::compile("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$").value();
  return re.is_match(id);
}

// A call as "name args" (compact), or "error <code>: <message>".
std::string describe(const ToolRequest& request) {
  EXPECT_TRUE(is_uuid_v4(request.id)) << request.id;
  EXPECT_FALSE(request.metadata);
  if (!request.tool_call) return "error " + request.tool_call.error().display();
  return request.tool_call->name + " " + base::to_compact(request.tool_call->arguments.value_or(Json()));
}

struct Parsed {
  std::optional<std::string> leading;
  std::vector<std::string> calls;
  bool operator==(const Parsed&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Parsed& p) {
  os << "leading=" << (p.leading ? "\"" + *p.leading + "\"" : "none") << " calls=[";
  for (const auto& c : p.calls) os << c << "; ";
  return os << "]";
}

Parsed parse(std::string_view text) {
  auto out = parse_xml_tool_calls(text);
  Parsed p{out.leading_text, {}};
  for (const auto& r : out.tool_requests) p.calls.push_back(describe(r));
  return p;
}

TEST(OllamaTextTools, CallsWrittenAsTags) {
  const std::string invalid =
      "error -32600: The provided function name '{}' had invalid characters, it must match "
      "this regex [a-zA-Z0-9_-]+";
  auto invalid_name = [&](std::string_view name) {
    std::string text = invalid;
    return text.replace(text.find("{}"), 2, name);
  };
  struct Case {
    const char* what;
    std::string text;
    Parsed expected;
  };
  const std::vector<Case> cases = {
      {"a sentence, then a call with each tag on its own line",
       "I will read it.\n<function=read_file>\n<parameter=path>\n/tmp/a\n</parameter>\n</function>",
       {"I will read it.", {R"(read_file {"path":"/tmp/a"})"}}},
      {"a reply that starts with the tag has no leading text",
       "  \n<function=list>\n</function>",
       {std::nullopt, {"list {}"}}},
      {"two blocks, in order; text between and after them is not kept",
       "Both:<function=a><parameter=x>1</parameter></function> then <function=b></function> done",
       {"Both:", {R"(a {"x":"1"})", "b {}"}}},
      {"values stay texts, names and keys are trimmed",
       "<function= calc ><parameter= n >42</parameter><parameter=flag> true </parameter>"
       "<parameter=obj>{\"a\":1}</parameter></function>",
       {std::nullopt, {R"(calc {"n":"42","flag":"true","obj":"{\"a\":1}"})"}}},
      {"a repeated key keeps its first place and its last value",
       "<function=f><parameter=a>1</parameter><parameter=b>2</parameter><parameter=a>3</parameter></function>",
       {std::nullopt, {R"(f {"a":"3","b":"2"})"}}},
      {"invalid names give the error request, not a dropped call",
       "<function=read file></function><function=fs.read></function><function=ok-name_1></function>",
       {std::nullopt, {invalid_name("read file"), invalid_name("fs.read"), "ok-name_1 {}"}}},
      {"an unclosed function tag is no call, but leading text is still found",
       "Let me look.\n<function=read_file>\n<parameter=path>/a</parameter>",
       {"Let me look.", {}}},
      {"parameters outside a block, text inside it and an unclosed parameter are ignored",
       "<parameter=stray>x</parameter><function=f>note <parameter=k>v</parameter><parameter=open>w</function>",
       {"<parameter=stray>x</parameter>", {R"(f {"k":"v"})"}}},
      {"the body ends at the first closing tag, a name at the first \">\"",
       "<function=a><function=b></function></function><function=></function>",
       {std::nullopt, {"a {}"}}},
      {"tags are case-sensitive", "<Function=a></Function>", {std::nullopt, {}}},
      {"no tags", "just text", {std::nullopt, {}}},
      {"bytes that are no UTF-8 are replaced, not a reason to miss the call",
       "x\xff <function=a></function>",
       {"x\uFFFD", {"a {}"}}},
      {"values keep their inner lines and non-ASCII text",
       "<function=write><parameter=text>\n line 1\n  line 2 \u00e9\n</parameter></function>",
       {std::nullopt, {"write {\"text\":\"line 1\\n  line 2 \u00e9\"}"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.expected) << c.what;
}

TEST(OllamaTextTools, EveryCallGetsItsOwnId) {
  auto out = parse_xml_tool_calls("<function=a></function><function=a></function>");
  ASSERT_EQ(out.tool_requests.size(), 2u);
  EXPECT_NE(out.tool_requests[0].id, out.tool_requests[1].id);
}

TEST(OllamaTextTools, UnclosedTagsDoNotMakeAReplySlow) {
  // Each opening tag here starts a search that runs to the end of the text.
  std::string functions;
  std::string parameters = "<function=f>";
  for (int i = 0; i < 100000; ++i) {
    functions += "<function=x";
    parameters += "<parameter=x";
  }
  functions += "</function>";
  parameters += "</parameter></function>";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(parse(functions), (Parsed{std::nullopt, {}}));
  EXPECT_EQ(parse(parameters), (Parsed{std::nullopt, {"f {}"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(OllamaTextTools, TextOnlyMessages) {
  EXPECT_TRUE(is_text_only_message(Message::assistant()));
  const Message texts = Message::assistant().with_text("a").with_text("b");
  EXPECT_TRUE(is_text_only_message(texts));
  EXPECT_EQ(extract_text_from_message(texts), "ab");
  const Message mixed = Message::assistant().with_text("a").with_thinking("t", "");
  EXPECT_FALSE(is_text_only_message(mixed));
  EXPECT_EQ(extract_text_from_message(mixed), "a");
}

}  // namespace
}  // namespace nuvex::formats::ollama
