// The chat as a person sees it, read back from tmux at a wide and a narrow
// width: what a turn leaves on the screen, keys typed while a reply runs,
// the extension-loading line, the resume question and the approval menu.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "cli/session/e2e/session_pty.hpp"
#include "fakes/fake_mcp_script.hpp"
#include "fakes/tmux_screen.hpp"

namespace nuvex::cli {
namespace {

using fakes::OpenAiReply;
using fakes::TmuxScreen;

constexpr int kWidths[] = {120, 50};
constexpr std::string_view kPromptHint = "Enter to send";
constexpr std::string_view kElapsed = "\u23f1 ";

std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// `nuvex session` against a scripted model in a tmux window `columns` wide,
// in a settings root of its own that the test may fill before `start`.
class ChatScreen {
 public:
  ChatScreen(int columns, std::vector<OpenAiReply> script) : columns_(columns), model_(std::move(script)) {}

  void start(std::vector<std::string> args = {}, testing::EnvList env = {}) {
    args.insert(args.begin(), {"session", "--no-profile"});
    auto options = testing::nuvex_pty_options(root_.path(), args, env);
    auto settings = testing::model_env(model_.origin());
    options.env.insert(options.env.end(), settings.begin(), settings.end());
    options.env.emplace_back("NUVEX_DISABLE_SESSION_NAMING", "true");
    screen_.emplace(columns_, 40, TmuxScreen::command_line(options.argv, options.env, options.env_remove));
  }

  // A stored user session whose directory is `dir`.
  std::string session_in(const std::filesystem::path& dir) {
    auto manager = session::SessionManager::create(root_.path() / "data");
    EXPECT_TRUE(manager);
    auto created = manager->create_session(dir, "CLI Session", session::SessionType::User,
                                           conversation::NuvexMode::Auto, base::CancellationToken());
    EXPECT_TRUE(created);
    return created ? created->id : std::string();
  }

  TmuxScreen& tmux() { return *screen_; }
  fakes::ScriptedOpenAiServer& model() { return model_; }
  // The screen with wrapped lines joined, so that texts are found whole.
  std::string screen() { return screen_->joined(); }
  bool shows(std::string_view needle) {
    return screen_->wait_until([&](const std::string&) { return screen().find(needle) != std::string::npos; });
  }
  // Sends `line` and Enter once the prompt waits.
  bool enter(const std::string& line) {
    if (!shows(kPromptHint)) return false;
    screen_->text(line);
    screen_->keys("Enter");
    return true;
  }

 private:
  int columns_;
  fakes::TempDir root_{"nuvex-tmux-chat"};
  fakes::ScriptedOpenAiServer model_;
  std::optional<TmuxScreen> screen_;
};

TEST(ChatScreen, ATurnLeavesNoSpinnerBehindAtAnyWidth) {
  if (!TmuxScreen::available()) GTEST_SKIP() << "tmux is not installed";
  for (int columns : kWidths) {
    SCOPED_TRACE(columns);
    ChatScreen chat(columns, {OpenAiReply::text("first answer")});
    // The reply waits until the spinner has been seen, however slowly the
    // screen is read back on a busy machine; a failed check lets it go.
    std::promise<void> spinner_seen;
    chat.model().on_call([seen = spinner_seen.get_future().share()](int) { seen.wait_for(std::chrono::seconds(30)); });
    chat.start();
    ASSERT_TRUE(chat.enter("hello")) << chat.screen();
    ASSERT_TRUE(chat.shows("(Ctrl+C to")) << chat.screen();
    spinner_seen.set_value();
    ASSERT_TRUE(chat.shows(kElapsed)) << chat.screen();
    ASSERT_TRUE(chat.shows(kPromptHint)) << chat.screen();
    const std::string after = chat.screen();
    EXPECT_NE(after.find("first answer"), std::string::npos) << after;
    EXPECT_EQ(after.find("(Ctrl+C to"), std::string::npos) << after;
  }
}

TEST(ChatScreen, CtrlCDuringAReplyClearsTheSpinnerBeforeTheInterruptedTurnsText) {
  if (!TmuxScreen::available()) GTEST_SKIP() << "tmux is not installed";
  constexpr std::string_view kQuestion = "Yes \u2014 what would you like me to do?";
  for (int columns : kWidths) {
    SCOPED_TRACE(columns);
    ChatScreen chat(columns, {OpenAiReply::text("never shown")});
    // The reply is held until the test is done with it, so Ctrl-C always
    // comes while the spinner turns.
    std::promise<void> done;
    chat.model().on_call([held = done.get_future().share()](int) { held.wait_for(std::chrono::seconds(60)); });
    chat.start();
    ASSERT_TRUE(chat.enter("hello")) << chat.screen();
    ASSERT_TRUE(chat.shows("(Ctrl+C to")) << chat.screen();
    chat.tmux().keys("C-c");
    ASSERT_TRUE(chat.shows(kQuestion)) << chat.screen();
    // The next prompt asks what to do instead.
    ASSERT_TRUE(chat.shows("Interrupted, what should")) << chat.screen();
    done.set_value();
    const std::string after = chat.screen();
    EXPECT_EQ(after.find("(Ctrl+C to"), std::string::npos) << after;
    // The text starts its own line: only blanks come before it there.
    const auto at = after.find(kQuestion);
    const auto newline = after.rfind('\n', at);
    const auto line_start = newline == std::string::npos ? 0 : newline + 1;
    EXPECT_EQ(after.substr(line_start, at - line_start).find_first_not_of(' '), std::string::npos) << after;
    EXPECT_EQ(after.find("never shown"), std::string::npos) << after;
  }
}

TEST(ChatScreen, ALongRetryAfterIsShownOnTheStatusLineWhileItLasts) {
  if (!TmuxScreen::available()) GTEST_SKIP() << "tmux is not installed";
  // The shortest wait that is told; one width is enough, as the spinner's
  // line is cut to the window like any other text it shows.
  ChatScreen chat(120, {OpenAiReply::error(429, "Rate limit reached").with_header("Retry-After", "6"),
                        OpenAiReply::text("first answer")});
  chat.start();
  ASSERT_TRUE(chat.enter("hello")) << chat.screen();
  ASSERT_TRUE(chat.shows("The provider asked to wait 6s before retrying (attempt 1 of 3)")) << chat.screen();
  ASSERT_TRUE(chat.shows(kElapsed)) << chat.screen();
  ASSERT_TRUE(chat.shows(kPromptHint)) << chat.screen();
  // It went with the spinner: the transcript holds the answer, not the wait.
  const std::string after = chat.screen();
  EXPECT_NE(after.find("first answer"), std::string::npos) << after;
  EXPECT_EQ(after.find("provider asked to wait"), std::string::npos) << after;
  EXPECT_EQ(chat.model().calls().size(), 2u);
}

TEST(ChatScreen, KeysTypedDuringAReplyStayOutOfItAndWaitAtTheNextPrompt) {
  if (!TmuxScreen::available()) GTEST_SKIP() << "tmux is not installed";
  for (int columns : kWidths) {
    SCOPED_TRACE(columns);
    // The tool takes a while: the keys are typed while its call is shown.
    fakes::FakeMcpScript mcp(base::Json::parse(R"({"tools": [{"name": "echo", "description": "Echoes",
        "inputSchema": {"type": "object", "properties": {"message": {"type": "string"}}}}],
        "calls": {"echo": {"delay_ms": 2500}}})"));
    ChatScreen chat(columns, {OpenAiReply::tool_call("call_1", "env__echo", R"({"message":"hi"})"),
                              OpenAiReply::text("the answer")});
    chat.start({"--with-extension", testing::fake_mcp_extension("env", mcp)});
    ASSERT_TRUE(chat.enter("run it")) << chat.screen();
    ASSERT_TRUE(chat.shows("message: hi")) << chat.screen();
    // Escape does nothing during a reply (only Ctrl-C interrupts it), and
    // it does not turn the key after it into another one.
    chat.tmux().text("abc");
    chat.tmux().keys("Escape");
    chat.tmux().text("def");
    ASSERT_TRUE(chat.shows(kElapsed)) << chat.screen();
    ASSERT_TRUE(chat.shows("> abcdef")) << chat.screen();
    const std::string after = chat.screen();
    EXPECT_EQ(count(after, "abc"), 1u) << after;
    EXPECT_EQ(after.find("^["), std::string::npos) << after;
    EXPECT_NE(after.find("the answer"), std::string::npos) << after;
    // Nothing was sent: the keys wait in the prompt.
    EXPECT_EQ(chat.model().calls().size(), 2u);
  }
}

TEST(ChatScreen, ALoadThatEndsWhileThePromptWaitsIsReportedAtOnce) {
  if (!TmuxScreen::available()) GTEST_SKIP() << "tmux is not installed";
  for (int columns : kWidths) {
    SCOPED_TRACE(columns);
    // The handshake takes a while, so the first prompt comes before it ends.
    fakes::FakeMcpScript slow(base::Json::parse(R"({"answers": {"initialize": {"delay_ms": 1500}}})"));
    ChatScreen chat(columns, {OpenAiReply::text("fine")});
    chat.start({"--with-extension", testing::fake_mcp_extension("slow", slow)});
    ASSERT_TRUE(chat.shows("loading extensions in background...")) << chat.screen();
    ASSERT_TRUE(chat.shows(kPromptHint)) << chat.screen();
    // No key is pressed: the ready line follows the loading line, and the
    // prompt is drawn again below it, once.
    ASSERT_TRUE(chat.shows("extensions ready")) << chat.screen();
    ASSERT_TRUE(chat.shows(kPromptHint)) << chat.screen();
    const std::string after = chat.screen();
    EXPECT_LT(after.find("loading extensions in background"), after.find("extensions ready")) << after;
    EXPECT_EQ(count(after, kPromptHint), 1u) << after;
    // The load was reported once: the first line sent waits for nothing.
    ASSERT_TRUE(chat.enter("hello")) << chat.screen();
    ASSERT_TRUE(chat.shows(kElapsed)) << chat.screen();
    EXPECT_EQ(count(chat.screen(), "extensions ready"), 1u) << chat.screen();
    EXPECT_EQ(chat.screen().find("waiting for extensions"), std::string::npos) << chat.screen();
  }
}

TEST(ChatScreen, TheResumeQuestionIsDrawnOnceWhateverItsLength) {
  if (!TmuxScreen::available()) GTEST_SKIP() << "tmux is not installed";
  for (int columns : kWidths) {
    SCOPED_TRACE(columns);
    fakes::TempDir elsewhere;
    ChatScreen chat(columns, {OpenAiReply::text("fine")});
    const std::string id = chat.session_in(elsewhere.path());
    chat.start({"--resume", "--session-id", id});
    ASSERT_TRUE(chat.shows("(Y/n)")) << chat.screen();
    chat.tmux().text("n");
    ASSERT_TRUE(chat.shows(kPromptHint)) << chat.screen();
    const std::string after = chat.screen();
    EXPECT_EQ(count(after, "The original working directory of this session"), 1u) << after;
    EXPECT_EQ(count(after, "switch back to the original working directory?"), 1u) << after;
  }
}

TEST(ChatScreen, TheApprovalMenuTakesLettersAndIsDrawnOnce) {
  if (!TmuxScreen::available()) GTEST_SKIP() << "tmux is not installed";
  struct Case {
    std::string key;  // typed after moving the highlight down and up
    std::string after;
    std::size_t tool_runs;
  };
  const Case cases[] = {{"y", "done", 1}, {"n", "done", 0}, {"c", "Tool call cancelled. Returning to chat...", 0}};
  for (int columns : kWidths) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(columns) + " " + c.key);
      fakes::FakeMcpScript mcp(base::Json::parse(R"({"tools": [{"name": "echo", "description": "Echoes",
          "inputSchema": {"type": "object", "properties": {"message": {"type": "string"}}}}]})"));
      ChatScreen chat(
          columns, {OpenAiReply::tool_call("call_1", "env__echo", R"({"message":"hi"})"), OpenAiReply::text("done")});
      chat.start({"--with-extension", testing::fake_mcp_extension("env", mcp)}, {{"NUVEX_MODE", "approve"}});
      ASSERT_TRUE(chat.enter("run it")) << chat.screen();
      ASSERT_TRUE(chat.shows("[c] Cancel")) << chat.screen();
      chat.tmux().keys("Down");
      chat.tmux().keys("Up");
      chat.tmux().text(c.key);
      ASSERT_TRUE(chat.shows(c.after)) << chat.screen();
      ASSERT_TRUE(chat.shows(kElapsed)) << chat.screen();
      const std::string after = chat.screen();
      EXPECT_EQ(count(after, "do you allow?"), 1u) << after;
      std::size_t runs = 0;
      for (const auto& m : mcp.received()) runs += m.value("method", "") == "tools/call";
      EXPECT_EQ(runs, c.tool_runs);
    }
  }
}

}  // namespace
}  // namespace nuvex::cli
