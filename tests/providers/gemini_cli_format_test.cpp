#include "providers/gemini_cli_format.hpp"

#include <gtest/gtest.h>

namespace nuvex::providers::gemini_cli {
namespace {

using conversation::Message;
using conversation::NuvexMode;
using provider_types::ProviderError;

TEST(GeminiPrompt, SendsTheNewestUserMessageWithWhatAFreshSessionLacks) {
  const std::vector<Message> one = {Message::user().with_text("hello").with_text("there")};
  struct Case {
    std::string system;
    std::vector<Message> messages;
    bool resuming;
    std::string prompt;
  };
  const std::vector<Message> resumed = {Message::user().with_text("first"), Message::assistant().with_text("reply"),
                                        Message::user().with_text("second"), Message::assistant().with_text("late")};
  for (const auto& c : std::vector<Case>{
           {"Be brief.\n# Extensions\nx", one, false, "Be brief.\n\nhello\nthere"},
           {"# Extensions\nx", one, false, "hello\nthere"},
           {"Be brief.", one, true, "hello\nthere"},
           {"Be brief.", {Message::assistant().with_text("only")}, false, "Be brief.\n\n"},
           {"", resumed, true, "second"},
           {"Be brief.", resumed, false, "Be brief.\n\nConversation so far:\nHuman: first\nAssistant: reply\n\nsecond"},
       }) {
    EXPECT_EQ(build_prompt(c.system, c.messages, c.resuming), c.prompt);
  }
}

TEST(GeminiArgs, ResumeAndYoloOnlyWhereTheyBelong) {
  EXPECT_EQ(build_args("gemini-2.5-pro", std::nullopt, NuvexMode::Auto),
            (std::vector<std::string>{"-m", "gemini-2.5-pro", "--output-format", "stream-json", "--yolo"}));
  for (auto mode : {NuvexMode::Approve, NuvexMode::SmartApprove, NuvexMode::Chat})
    EXPECT_EQ(build_args("gemini-2.5-flash", "s-1", mode),
              (std::vector<std::string>{"-m", "gemini-2.5-flash", "-r", "s-1", "--output-format", "stream-json"}));
}

TEST(GeminiLines, ReadEachKnownEvent) {
  using Kind = Event::Kind;
  struct Case {
    std::string line;
    Kind kind;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"type":"init","session_id":"abc"})", Kind::Init, "abc"},
           {R"({"type":"init","session_id":7})", Kind::Skip, ""},
           {R"(  {"type":"message","role":"assistant","content":"Hi"}  )", Kind::Text, "Hi"},
           {R"({"type":"message","role":"user","content":"Hi"})", Kind::Skip, ""},
           {R"({"type":"message","role":"assistant","content":""})", Kind::Skip, ""},
           {R"({"type":"message","role":"assistant","content":["Hi"]})", Kind::Skip, ""},
           {R"({"type":"tool_use"})", Kind::Skip, ""},
           {R"({"type":1})", Kind::Skip, ""},
           {"not json", Kind::Skip, ""},
           {"   ", Kind::Skip, ""},
           {R"({"type":"result"})", Kind::Result, ""},
       }) {
    const auto event = read_line(c.line);
    EXPECT_EQ(event.kind, c.kind) << c.line;
    EXPECT_EQ(event.text, c.text) << c.line;
  }

  const auto result = read_line(R"({"type":"result","stats":{"input_tokens":10,"output_tokens":5}})");
  EXPECT_EQ(result.usage.input_tokens, 10);
  EXPECT_EQ(result.usage.total_tokens, 15);
  EXPECT_EQ(read_line(R"({"type":"result"})").usage, conversation::Usage{});

  const auto error = read_line(R"({"type":"error","error":"quota exhausted"})");
  ASSERT_EQ(error.kind, Kind::Error);
  EXPECT_EQ(error.error, ProviderError::request_failed("Gemini CLI error: quota exhausted"));
}

}  // namespace
}  // namespace nuvex::providers::gemini_cli
