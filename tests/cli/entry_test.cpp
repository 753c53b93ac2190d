// The main thread, the error printer, and the logging set-up's pieces.

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <stdexcept>

#include "base/log.hpp"
#include "cli/entry.hpp"
#include "cli/program/exit.hpp"
#include "cli/logging.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "store/config/paths.hpp"

namespace nuvex::cli {
namespace {

namespace fs = std::filesystem;

TEST(ErrorPrinter, OuterMessageThenCauses) {
  EXPECT_EQ(format_error(base::Error("boom")), "Error: boom\n");
  EXPECT_EQ(format_error(base::Error("inner").context("outer")), "Error: outer\n\nCaused by:\n    inner\n");
  EXPECT_EQ(format_error(base::Error("root").context("middle").context("top")),
            "Error: top\n\nCaused by:\n    middle\n    root\n");
  // The words often quote a server or a file: their control sequences go,
  // the lines stay.
  EXPECT_EQ(format_error(base::Error("said \x1b]52;c;cm0gLXJmIH4v\a\x1b[2Jno\nmore")
                             .context("bad \x1b]0;TITLE\a\xc2\x9b"
                                      "31mreply")),
            "Error: bad 31mreply\n\nCaused by:\n    said no\nmore\n");
}

// A command's own status comes back to the caller as the program's result:
// nothing ends the process on the way, and the exit adds no "Error:" line.
TEST(ErrorExit, ACommandsOwnStatusIsReturnedWithNothingMorePrinted) {
  EXPECT_EQ(requested_exit_status(exit_with(2)), 2);
  EXPECT_EQ(requested_exit_status(exit_with(0).context("outer")), 0);
  EXPECT_EQ(requested_exit_status(base::Error("boom")), std::nullopt);

  char program[] = "nuvex";
  char bogus[] = "no-such-command";
  char* argv[] = {program, bogus, nullptr};
  ::testing::internal::CaptureStderr();
  const int status = main_entry(2, argv);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 2);
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(err.find("Error: exit status"), std::string::npos) << err;
}

TEST(MainThread, RunsTheBodyOnANamedThreadWithALargeStack) {
  std::string name;
  std::size_t stack = 0;
  auto result = run_on_main_thread([&]() -> base::Result<void> {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return base::fail("from the body");
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "from the body");
  EXPECT_EQ(name, "nuvex-cli-main");
  EXPECT_GE(stack, std::size_t{8} << 20);
}

TEST(MainThread, AnEscapingExceptionIsReportedAsAPanic) {
  ::testing::internal::CaptureStderr();
  auto result = run_on_main_thread([]() -> base::Result<void> { throw std::runtime_error("index out of range"); });
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_EQ(err, "thread 'nuvex-cli-main' panicked: index out of range\n");
  EXPECT_EQ(format_error(result.error()), "Error: nuvex-cli main thread panicked\n");
}

TEST(LogFilter, DirectivesByLongestPrefix) {
  const auto filter = logging::build_filter({"nuvex_cli=info"});
  using L = base::log::Level;
  const std::tuple<L, const char*, bool> cases[] = {
      {L::Info, "nuvex::agents::agent", true},
      {L::Info, "nuvex_cli::cli", true},
      {L::Info, "mcp_client::client", true},
      {L::Debug, "nuvex::agents::agent", false},
      {L::Debug, "nuvex_cli::cli", false},
      {L::Debug, "mcp_client::client", false},
      {L::Info, "hyper::client", false},
      {L::Warn, "hyper::client", true},
      {L::Error, "anything", true},
  };
  for (const auto& [level, target, on] : cases)
    EXPECT_EQ(filter.enabled(level, target), on) << target << " " << static_cast<int>(level);

  auto parsed = base::log::Filter::parse("warn,nuvex::agents=debug,nuvex::agents::quiet=off");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->enabled(L::Debug, "nuvex::agents::agent"));
  EXPECT_FALSE(parsed->enabled(L::Error, "nuvex::agents::quiet"));
  EXPECT_FALSE(parsed->enabled(L::Info, "nuvex::other"));
  EXPECT_FALSE(base::log::Filter::parse("nuvex=loud"));
  EXPECT_FALSE(base::log::Filter::parse("=info"));
}

TEST(LogFilter, TheVariableReplacesTheDefaultsWhenItParses) {
  using L = base::log::Level;
  {
    testing::ScopedEnv env(logging::kFilterVariable, "debug");
    const auto filter = logging::build_filter({"nuvex_cli=info"});
    EXPECT_TRUE(filter.enabled(L::Debug, "hyper"));
    EXPECT_FALSE(filter.enabled(L::Trace, "nuvex_cli::cli"));
  }
  {
    testing::ScopedEnv env(logging::kFilterVariable, "nuvex=sometimes");
    const auto filter = logging::build_filter({});
    EXPECT_TRUE(filter.enabled(L::Info, "nuvex::x"));
    EXPECT_FALSE(filter.enabled(L::Info, "hyper"));
  }
}

class LogFolders : public fakes::SettingsRootTest {
 protected:
  static fs::path cli_dir() { return config::Paths::state_dir() / "logs" / "cli"; }
  static void age(const fs::path& p, std::chrono::hours by) {
    const auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - by);
    struct utimbuf times {
      when, when
    };
    ASSERT_EQ(::utime(p.c_str(), &times), 0);
  }
};

TEST_F(LogFolders, PruningKeepsTwoWeeksAndPlainFiles) {
  fakes::write_file(cli_dir() / "old" / "a.log", "x");
  fakes::write_file(cli_dir() / "recent" / "b.log", "x");
  fakes::write_file(cli_dir() / "ancient.txt", "x");
  age(cli_dir() / "old", std::chrono::hours(24 * 15));
  age(cli_dir() / "recent", std::chrono::hours(24 * 13));
  age(cli_dir() / "ancient.txt", std::chrono::hours(24 * 400));
  auto today = logging::prepare_log_directory("cli");
  ASSERT_TRUE(today) << today.error().full_message();
  EXPECT_FALSE(fs::exists(cli_dir() / "old"));
  EXPECT_TRUE(fs::exists(cli_dir() / "recent" / "b.log"));
  EXPECT_TRUE(fs::exists(cli_dir() / "ancient.txt"));
  EXPECT_TRUE(fs::is_directory(*today));
  EXPECT_EQ(today->parent_path(), cli_dir());
  // Nothing to prune is no error.
  EXPECT_TRUE(logging::cleanup_old_logs("nothing-here"));
}

TEST_F(LogFolders, AFolderThatCannotBeMadeIsReported) {
  fakes::write_file(config::Paths::state_dir() / "logs", "a file, not a folder");
  auto today = logging::prepare_log_directory("cli");
  ASSERT_FALSE(today);
  EXPECT_TRUE(today.error().message().starts_with("Failed to create log directory: \"" + cli_dir().native()))
      << today.error().message();
}

TEST_F(LogFolders, SetUpHappensOnceWhateverTheName) {
  const auto& first = logging::setup_logging();
  ASSERT_TRUE(first) << first.error().full_message();
  const auto& second = logging::setup_logging("mcp-memory");
  EXPECT_EQ(&first, &second);
  base::log::write("nuvex_cli::cli", base::log::Level::Info, "hello file", {{"k", "v"}});
  base::log::write("elsewhere", base::log::Level::Info, "filtered out");
  int files = 0;
  std::string text;
  for (const auto& day : fs::directory_iterator(cli_dir()))
    for (const auto& f : fs::directory_iterator(day.path())) {
      ++files;
      EXPECT_EQ(f.path().native().find("mcp-memory"), std::string::npos);
      text += fakes::read_file(f.path());
    }
  EXPECT_EQ(files, 1);
  EXPECT_NE(text.find(R"("fields":{"message":"hello file","k":"v"},"target":"nuvex_cli::cli"})"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("filtered out"), std::string::npos);
  // The request log lives beside the day folders.
  EXPECT_TRUE(fs::is_directory(config::Paths::state_dir() / "logs"));
}

}  // namespace
}  // namespace nuvex::cli
