// The small pieces around a reply: elapsed time, run statistics, the
// top-up page, stream-json records and the wait for background extensions.

#include "cli/session/output_formats.hpp"
#include "cli/session/run_stats.hpp"
#include "cli/session/top_up_url.hpp"
#include "platform/browser.hpp"
#include "reply_fixture.hpp"

namespace nuvex::cli::reply_testing {
namespace {

using namespace std::chrono_literals;

TEST(FormatElapsedTime, SecondsWithTwoDecimalsUnderAMinuteThenMinutesAndSeconds) {
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {0ns, "0.00s"},  {3410ms, "3.41s"}, {59999ms, "60.00s"},  // 59 whole seconds still count as under a minute
      {60s, "1m 00s"}, {125s, "2m 05s"},  {3660s, "61m 00s"},  {3725s, "62m 05s"},
  };
  for (const auto& [elapsed, text] : cases) EXPECT_EQ(format_elapsed_time(elapsed), text) << text;
}

TEST(FormatRunStats, ReadsTheLatestUsageAndFallsBackToTheReplysOwnClock) {
  EXPECT_EQ(format_run_stats(2s, std::nullopt, std::nullopt),
            "\nStats:\n  Time to first token: unavailable\n  Tokens/sec: unavailable\n");

  conversation::Usage counts;
  counts.output_tokens = 50;
  conversation::ProviderUsage usage("gpt-4o", counts);
  EXPECT_EQ(format_run_stats(2s, 500ms, usage),
            "\nStats:\n  Time to first token: 0.50s\n  Tokens/sec: 25.00\n  Output tokens: 50\n");

  // The provider's own figures win over the reply's clock.
  usage.stats = conversation::ProviderStats{250, 10000};
  EXPECT_EQ(format_run_stats(2s, 500ms, usage),
            "\nStats:\n  Time to first token: 0.25s\n  Tokens/sec: 5.00\n  Output tokens: 50\n");

  // A negative count is no count.
  counts.output_tokens = -1;
  EXPECT_EQ(format_run_stats(2s, 500ms, conversation::ProviderUsage("gpt-4o", counts)),
            "\nStats:\n  Time to first token: 0.50s\n  Tokens/sec: unavailable\n");
}

// The page comes from a provider's reply: https, or http on this machine.
TEST(TopUpUrl, OnlyWebPagesAreOpened) {
  struct Case {
    std::string url;
    bool opened;
  };
  const std::vector<Case> cases = {
      {"https://billing.example.com/top-up?x=1", true},
      {"http://billing.example.com", false},
      {"http://127.0.0.1:8080/top-up", true},
      {"http://localhost/top-up", true},
      {"HTTPS://billing.example.com", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"vscode://open?file=/tmp/x", false},
      {"ssh://host", false},
      {"https:///no-host", false},
      {"https://", false},
      {"https://example.com/a b", false},
      {"https://example.com/\x1b]0;x\a", false},
      {"--help", false},
      {"", false},
  };
  fakes::SettingsRoot root;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::vector<std::string> opened;
    platform::set_browser_opener([&](std::string_view url) -> base::Result<void> {
      opened.emplace_back(url);
      return {};
    });
    CaptureFd out(STDOUT_FILENO);
    open_top_up_url(c.url);
    const std::string printed = out.take();
    platform::set_browser_opener({});
    EXPECT_EQ(is_web_url(c.url), c.opened);
    EXPECT_EQ(opened, c.opened ? std::vector<std::string>{c.url} : std::vector<std::string>{});
    EXPECT_EQ(printed.find("Could not open browser automatically. Visit the URL above.") != std::string::npos,
              !c.opened)
        << printed;
  }
}

TEST(TopUpUrl, ABrowserThatCannotStartLeavesTheMessage) {
  fakes::SettingsRoot root;
  platform::set_browser_opener([](std::string_view) -> base::Result<void> { return base::fail("no browser"); });
  CaptureFd out(STDOUT_FILENO);
  open_top_up_url("https://billing.example.com");
  const std::string printed = out.take();
  platform::set_browser_opener({});
  EXPECT_NE(printed.find("Could not open browser automatically. Visit the URL above."), std::string::npos);
}

TEST(StreamEvents, TypeComesFirstAndUnknownFiguresAreLeftOut) {
  EXPECT_EQ(base::to_compact(to_json(StreamEvent{CompleteStreamEvent{}})),
            R"({"type":"complete","total_tokens":null})");
  UsageFigures figures;
  figures.total_tokens = 7;
  figures.cost_usd = 0.5;
  EXPECT_EQ(base::to_compact(to_json(StreamEvent{CompleteStreamEvent{figures}})),
            R"({"type":"complete","total_tokens":7,"cost_usd":0.5})");
  EXPECT_EQ(base::to_compact(to_json(StreamEvent{ErrorStreamEvent{"boom"}})), R"({"type":"error","error":"boom"})");
  EXPECT_EQ(base::to_compact(to_json(JsonMetadata{{}, "error"})), R"({"total_tokens":null,"status":"error"})");
}

TEST(StreamEvents, NotificationLinesCarryOnePayloadNamedAfterItsKind) {
  const std::vector<std::pair<NotificationEvent, std::string>> cases = {
      {{"call_1", LogNotification{"hi"}}, R"({"type":"notification","extension_id":"call_1","log":{"message":"hi"}})"},
      {{"call_1", ProgressNotification{0.5, 2.0, std::string("half")}},
       R"({"type":"notification","extension_id":"call_1","progress":{"progress":0.5,"total":2.0,"message":"half"}})"},
      {{"call_1", ProgressNotification{1.0, std::nullopt, std::nullopt}},
       R"({"type":"notification","extension_id":"call_1","progress":{"progress":1.0,"total":null,"message":null}})"},
  };
  for (const auto& [event, line] : cases) {
    CaptureFd out(STDOUT_FILENO);
    emit_stream_event(event);
    EXPECT_EQ(out.take(), line + "\n");
  }
}

TEST_F(ReplyTest, BackgroundExtensionFailuresAreShownOnceAndTheSecondWaitReturnsAtOnce) {
  start({});
  CliSessionOptions options;
  options.session_id = session.id;
  auto made = CliSession::create(agent, options, ExtensionsTask::spawn([](const base::CancellationToken&) {
                                   std::vector<ExtensionFailure> failures;
                                   failures.push_back({std::string("broken"), base::Error("could not start")});
                                   return ExtensionsTask::Output(std::move(failures));
                                 }));
  ASSERT_TRUE(made);
  auto& loaded = **made;
  CaptureFd out(STDOUT_FILENO);
  CaptureFd err(STDERR_FILENO);
  ASSERT_TRUE(loaded.ensure_extensions_loaded(false));
  EXPECT_FALSE(loaded.has_pending_extensions());
  ASSERT_TRUE(loaded.ensure_extensions_loaded(false));
  const std::string printed = out.take() + err.take();
  const std::string shown = "Failed to start extension 'broken'";
  auto first = printed.find(shown);
  ASSERT_NE(first, std::string::npos) << printed;
  EXPECT_EQ(printed.find(shown, first + 1), std::string::npos) << printed;
}

TEST_F(ReplyTest, AddingAnExtensionThatCannotStartNamesTheFailureAndLeavesTheRest) {
  start({});
  config::ExtensionConfig broken = config::ExtensionConfig::Stdio{.name = "broken", .cmd = "/nonexistent/server"};
  config::ExtensionConfig never = config::ExtensionConfig::Stdio{.name = "never", .cmd = "/nonexistent/other"};
  auto added = cli->add_and_persist_extensions({broken, never});
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message().rfind("Failed to start extension: ", 0), 0u) << added.error().message();
  EXPECT_TRUE(agent->get_extension_configs().empty());
}

}  // namespace
}  // namespace nuvex::cli::reply_testing
