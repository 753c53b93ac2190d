#include "cli/session/output/message_render.hpp"

#include <gtest/gtest.h>

#include "cli/session/output/markdown.hpp"
#include "cli/session/output/thinking.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "render_test_support.hpp"

namespace nuvex::cli::output {
namespace {

using conversation::Message;
using conversation::SystemNotificationContent;
using conversation::SystemNotificationType;
using render_testing::CaptureFd;
using render_testing::PtyStdout;

Message assistant_with(conversation::MessageContentBlock block) {
  Message m = Message::assistant();
  m.content.push_back(std::move(block));
  return m;
}

SystemNotificationContent notification(SystemNotificationType type, std::string msg,
                                       std::optional<base::Json> data = std::nullopt) {
  return SystemNotificationContent{type, std::move(msg), std::move(data)};
}

constexpr const char* kHostileAnswer =
    "Answer \x1b]0;owned title\a then \x1b]52;c;ZXZpbA==\a clip \x1b[2J clear \a bell\n";

class MessageRenderTest : public fakes::SettingsRootTest {
 protected:
  MessageRenderTest() : fakes::SettingsRootTest({"NUVEX_CLI_SHOW_THINKING"}) {}

  struct Output {
    std::string out;
    std::string err;
  };
  Output piped(const std::function<void()>& render) {
    CaptureFd err(STDERR_FILENO);
    CaptureFd out(STDOUT_FILENO);
    render();
    return {out.take(), err.take()};
  }
};

TEST_F(MessageRenderTest, InvisibleMessagePrintsNothing) {
  Message m = Message::assistant().with_text("secret").with_error("boom");
  m.metadata.user_visible = false;
  MarkdownBuffer buffer;
  ThinkingStream thinking;
  auto got = piped([&] {
    render_message(m, false);
    render_message_streaming(m, buffer, thinking, false);
    flush_markdown_buffer_current_theme(buffer);
  });
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "");
}

TEST_F(MessageRenderTest, FixedBlocksInAPipe) {
  Message m = Message::assistant().with_text("Hello **there**\n");
  m.content.push_back(conversation::RedactedThinkingContent{"x"});
  m.content.push_back(conversation::ThinkingContent{"hidden reasoning", "sig"});
  m.content.push_back(conversation::ActionRequired{conversation::ElicitationRequestAction{"e1", "Your name?", {}}});
  m.content.push_back(notification(SystemNotificationType::InlineMessage, "compacting\x1b[2J"));
  m.content.push_back(conversation::ErrorContent{conversation::MessageErrorKind::Other, "rate limited\x1b]0;x\a"});
  m.content.push_back(notification(SystemNotificationType::ThinkingMessage, "thinking hard"));
  m = std::move(m).with_image("QUJD", "image/png");
  m.metadata.output_token_limit_reached = true;
  auto got = piped([&] { render_message(m, false); });
  EXPECT_EQ(got.out, render_testing::fixture("final_message.txt"));
  EXPECT_EQ(got.err, "");
  EXPECT_FALSE(is_showing_thinking());  // no terminal: the indicator is never touched
}

TEST_F(MessageRenderTest, TokenLimitWarningOnlyForAssistants) {
  Message m = Message::user().with_text("hi");
  m.metadata.output_token_limit_reached = true;
  EXPECT_EQ(piped([&] { render_message(m, false); }).out, "hi");
}

TEST_F(MessageRenderTest, UnrenderableBlocksWarnOnStandardError) {
  auto got = piped([&] {
    render_message(assistant_with(conversation::DocumentContent{"data", "application/pdf", std::nullopt}), false);
    render_message(assistant_with(conversation::ToolConfirmationRequest{"id", "shell", {}, std::nullopt}), false);
  });
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(
      got.err,
      "WARNING: Message content type could not be rendered\nWARNING: Message content type could not be rendered\n");
}

TEST_F(MessageRenderTest, CreditsNoticeAndTopUpAddress) {
  auto with_url = assistant_with(notification(SystemNotificationType::CreditsExhausted, "Out of credits",
                                              base::Json{{"top_up_url", "https://example.test/top-up"}}));
  auto numeric = assistant_with(
      notification(SystemNotificationType::CreditsExhausted, "Out of credits", base::Json{{"top_up_url", 5}}));
  EXPECT_EQ(piped([&] { render_message(with_url, false); }).out,
            "\nwarning: Out of credits\ntop up: https://example.test/top-up\n");
  EXPECT_EQ(piped([&] { render_message(numeric, false); }).out, "\nwarning: Out of credits\n");
  EXPECT_EQ(get_credits_top_up_url(with_url), "https://example.test/top-up");
  EXPECT_EQ(get_credits_top_up_url(numeric), std::nullopt);

  Message mixed = Message::assistant();
  mixed.content.push_back(notification(SystemNotificationType::InlineMessage, "x", base::Json{{"top_up_url", "no"}}));
  mixed.content.push_back(notification(SystemNotificationType::CreditsExhausted, "a"));
  mixed.content.push_back(numeric.content[0]);
  mixed.content.push_back(with_url.content[0]);
  EXPECT_EQ(get_credits_top_up_url(mixed), "https://example.test/top-up");
}

TEST_F(MessageRenderTest, SmallNotices) {
  auto got = piped([] {
    render_text("note", term::Color::Green, true);
    render_error("it failed\x1b[2J");
    render_output_token_limit_warning();
  });
  EXPECT_EQ(got.out,
            "\nnote\n\n\n\n  error: it failed\n\n\nWarning: Response reached the model's output-token limit and may be "
            "incomplete.\n");
}

TEST_F(MessageRenderTest, StreamedThinkingHasOneHeaderAndEndsBeforeText) {
  testing::ScopedEnv show("NUVEX_CLI_SHOW_THINKING", "false");  // present: shown whatever its value
  PtyStdout pty;
  ASSERT_TRUE(should_show_thinking());
  MarkdownBuffer buffer;
  ThinkingStream thinking;
  render_message_streaming(Message::assistant().with_thinking("first \x1b[2J", ""), buffer, thinking, false);
  render_message_streaming(Message::assistant().with_thinking("second", ""), buffer, thinking, false);
  EXPECT_TRUE(thinking.open);
  render_message_streaming(Message::assistant().with_text("Done.\n\n"), buffer, thinking, false);
  EXPECT_FALSE(thinking.open);
  flush_markdown_buffer_current_theme(buffer);
  std::string out = pty.take();
  EXPECT_TRUE(out.starts_with("\nThinking:\nfirst second\n")) << out;
  EXPECT_EQ(out.find("Thinking:", 2), std::string::npos) << out;
  EXPECT_NE(out.find("Done."), std::string::npos) << out;
}

// Reasoning text streams in chunks as reply text does, and is cleaned the
// same wherever the chunks are cut: a sequence split between two goes whole.
TEST_F(MessageRenderTest, StreamedThinkingIsCleanedAcrossChunks) {
  testing::ScopedEnv show("NUVEX_CLI_SHOW_THINKING", "1");
  const std::string reasoning = "AB\x1b[2JCD\x1b]0;title\aEF caf\xc3\xa9";
  auto shown = [&](std::size_t size) {
    PtyStdout pty;
    MarkdownBuffer buffer;
    ThinkingStream thinking;
    for (std::size_t i = 0; i < reasoning.size(); i += size) {
      render_message_streaming(Message::assistant().with_thinking(reasoning.substr(i, size), ""), buffer, thinking,
                               false);
    }
    render_message_streaming(Message::assistant().with_text("Done.\n\n"), buffer, thinking, false);
    flush_markdown_buffer_current_theme(buffer);
    // Our own dim style goes around each piece; the text is what counts.
    return term::strip_escapes(pty.take());
  };
  const std::string whole = shown(reasoning.size());
  EXPECT_EQ(whole, "\nThinking:\nABCDEF caf\xc3\xa9\nDone.\n\n");
  for (std::size_t size : {1, 2, 3, 7}) EXPECT_EQ(shown(size), whole) << "chunks of " << size;
}

TEST_F(MessageRenderTest, ThinkingNeedsATerminal) {
  testing::ScopedEnv show("NUVEX_CLI_SHOW_THINKING", "1");
  EXPECT_FALSE(should_show_thinking());
  MarkdownBuffer buffer;
  ThinkingStream thinking;
  auto got = piped([&] {
    render_message_streaming(Message::assistant().with_thinking("reasoning", ""), buffer, thinking, false);
    show_thinking();
  });
  EXPECT_EQ(got.out, "");
  EXPECT_FALSE(thinking.open);
  EXPECT_FALSE(is_showing_thinking());
}

TEST_F(MessageRenderTest, ThinkingFromTheSettingsOnATerminal) {
  ASSERT_TRUE(config::Config::global().set_param("NUVEX_CLI_SHOW_THINKING", true).has_value());
  {
    PtyStdout pty;
    EXPECT_TRUE(should_show_thinking());
  }
  EXPECT_FALSE(should_show_thinking());
  ASSERT_TRUE(config::Config::global().set_param("NUVEX_CLI_SHOW_THINKING", false).has_value());
  PtyStdout pty;
  EXPECT_FALSE(should_show_thinking());
}

TEST_F(MessageRenderTest, HeldTextIsPrintedBeforeAToolCall) {
  MarkdownBuffer buffer;
  ThinkingStream thinking;
  Message m = Message::assistant().with_text("Half a **para");
  auto got = piped([&] {
    render_message_streaming(m, buffer, thinking, false);
    render_message_streaming(Message::assistant().with_tool_request(
                                 "c1", mcp::CallToolRequestParams{std::nullopt, "shell", base::Json{{"cmd", "ls"}},
                                                                  std::nullopt, std::nullopt}),
                             buffer, thinking, false);
  });
  EXPECT_TRUE(got.out.starts_with("Half a **para\n  ─")) << got.out;
  EXPECT_NE(got.out.find("  ▸ shell\n    cmd: ls\n"), std::string::npos) << got.out;
  EXPECT_TRUE(buffer.empty());
}

// Text printed up to the middle of a line leaves nothing held; a tool call
// still ends that line for the buffer, so the next text starts a new one.
TEST_F(MessageRenderTest, AToolCallEndsTheLineOfPrintedText) {
  MarkdownBuffer buffer;
  ThinkingStream thinking;
  piped([&] {
    render_message_streaming(Message::assistant().with_text("Half a line"), buffer, thinking, false);
    ASSERT_TRUE(buffer.empty());
    ASSERT_NE(buffer.line_context().kind, LineKind::LineStart);
    render_message_streaming(Message::assistant().with_tool_request(
                                 "c1", mcp::CallToolRequestParams{std::nullopt, "shell", base::Json{{"cmd", "ls"}},
                                                                  std::nullopt, std::nullopt}),
                             buffer, thinking, false);
  });
  EXPECT_EQ(buffer.line_context().kind, LineKind::LineStart);
}

// A command comes back from the agent as the user's line and then its
// answer: the line is a paragraph of its own, the answer starts below it.
TEST_F(MessageRenderTest, AnEchoedLineIsAParagraphOfItsOwn) {
  MarkdownBuffer buffer;
  ThinkingStream thinking;
  auto got = piped([&] {
    render_message_streaming(Message::assistant().with_text("held **open"), buffer, thinking, false);
    render_message_streaming(Message::user().with_text("/status"), buffer, thinking, false);
    render_message_streaming(Message::assistant().with_text("**Session status**\n\n- Model: m"), buffer, thinking,
                             false);
    flush_markdown_buffer_current_theme(buffer);
  });
  EXPECT_EQ(got.out, "held **open\n/status\n\n**Session status**\n\n- Model: m");
}

TEST_F(MessageRenderTest, AReplayedMessageIsABlockEndedAtALineEnd) {
  mcp::CallToolResult output;
  output.content.emplace_back(mcp::TextContent{"out\n", std::nullopt, std::nullopt});
  const auto response = Message::user().with_tool_response("c1", output);
  const struct {
    Message message;
    std::string shown;
  } cases[] = {
      {Message::user().with_text("hi"), "> hi\n"},
      {Message::user().with_text("two\nlines\n"), "> two\nlines\n"},
      {Message::assistant().with_text("done"), "done\n"},
      {Message::assistant().with_text("done\n"), "done\n"},
      {response, "out\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(piped([&] { render_message_block(c.message, false); }).out, c.shown);
  }
}

// A model answer that tries to retitle the window, write the clipboard, clear
// the screen and ring the bell reaches a pipe without any of it.
TEST_F(MessageRenderTest, HostileAnswerLeavesNoEscapeInAPipe) {
  auto got = piped([&] {
    render_message(Message::assistant().with_text(kHostileAnswer), false);
    MarkdownBuffer buffer;
    ThinkingStream thinking;
    // The escape split across chunks as a stream may deliver it.
    for (const char* chunk : {"Streamed \x1b]0;ti", "tle\a and \x1b[", "2J done\a\n"}) {
      render_message_streaming(Message::assistant().with_text(chunk), buffer, thinking, false);
    }
    flush_markdown_buffer_current_theme(buffer);
  });
  EXPECT_EQ(got.out.find('\x1b'), std::string::npos) << got.out;
  EXPECT_EQ(got.out.find('\a'), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("Answer  then  clip  clear  bell"), std::string::npos) << got.out;
}

}  // namespace
}  // namespace nuvex::cli::output
