#include "providers/command_auth.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "fakes/temp_dir.hpp"

namespace nuvex::providers {
namespace {

using declarative::AuthConfig;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class CommandAuthTest : public ::testing::Test {
 protected:
  // A shell script as the command; it sees the test's directory as $1.
  AuthConfig script(const std::string& body) const {
    return AuthConfig{.command = "/bin/sh", .args = {"-c", body, "sh", dir_.string()}};
  }

  // Prints how many times it has run: 1, 2, ...
  AuthConfig counting() const { return script("echo run >> \"$1/runs\"; wc -l < \"$1/runs\""); }

  int runs() const {
    std::ifstream f(dir_ / "runs");
    int n = 0;
    for (std::string line; std::getline(f, line);) ++n;
    return n;
  }

  static std::string header_value(CommandAuthProvider& p) {
    auto h = p.get_auth_header({});
    EXPECT_TRUE(h) << h.error().full_message();
    return h ? h->second : "";
  }

  static std::string error_of(CommandAuthProvider& p) {
    auto h = p.get_auth_header({});
    EXPECT_FALSE(h);
    return h ? "" : h.error().full_message();
  }

  const fakes::TempDir temp_{"nuvex-command-auth"};
  const fs::path dir_ = temp_.path();
};

TEST_F(CommandAuthTest, HeaderCarriesTheTrimmedCredentialAfterThePrefix) {
  CommandAuthProvider bearer(script("printf ' \\t tok-123\\n\\n'"), "Authorization", "Bearer ");
  auto h = bearer.get_auth_header({});
  ASSERT_TRUE(h) << h.error().full_message();
  EXPECT_EQ(h->first, "Authorization");
  EXPECT_EQ(h->second, "Bearer tok-123");

  CommandAuthProvider api_key(script("echo tok-123"), "x-api-key", "");
  EXPECT_EQ(header_value(api_key), "tok-123");
}

TEST_F(CommandAuthTest, CachesForTheRefreshInterval) {
  AuthConfig config = counting();
  config.refresh_interval = 3600;
  CommandAuthProvider p(config, "Authorization", "Bearer ");
  EXPECT_EQ(header_value(p), "Bearer 1");
  EXPECT_EQ(header_value(p), "Bearer 1");
  EXPECT_EQ(runs(), 1);
}

TEST_F(CommandAuthTest, RunsAgainOnceTheCredentialIsStale) {
  AuthConfig config = counting();
  config.refresh_interval = 1;
  CommandAuthProvider p(config, "Authorization", "");
  EXPECT_EQ(header_value(p), "1");
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(header_value(p), "2");
}

TEST_F(CommandAuthTest, ZeroIntervalNeverGoesStaleButRefreshEmptiesTheCache) {
  AuthConfig config = counting();
  config.refresh_interval = 0;
  CommandAuthProvider p(config, "Authorization", "");
  EXPECT_EQ(header_value(p), "1");
  EXPECT_EQ(header_value(p), "1");
  ASSERT_TRUE(p.refresh_credentials({}));
  EXPECT_EQ(header_value(p), "2");
}

TEST_F(CommandAuthTest, SimultaneousFirstRequestsRunTheCommandOnce) {
  AuthConfig config = script("sleep 0.2; echo run >> \"$1/runs\"; echo tok");
  CommandAuthProvider p(config, "Authorization", "");
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_EQ(header_value(p), "tok"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs(), 1);
}

TEST_F(CommandAuthTest, FailuresNameTheCommandAndAreNotCached) {
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"printf ' \\n\\t '", "auth command '/bin/sh' produced an empty credential"},
      {"printf 'tok\\377'", "auth command '/bin/sh' wrote non-UTF-8 data to stdout"},
      {"echo tok; echo 'no session' >&2; exit 2", "auth command '/bin/sh' exited with exit status: 2: no session\n"},
      {"kill -9 $$", "auth command '/bin/sh' exited with signal: 9 (SIGKILL): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    CommandAuthProvider p(script(c.body), "Authorization", "Bearer ");
    EXPECT_EQ(error_of(p), c.message);
  }

  // A failed run leaves nothing behind: the next request tries again.
  AuthConfig flaky = script("echo run >> \"$1/runs\"; [ $(wc -l < \"$1/runs\") -gt 1 ] && echo tok");
  CommandAuthProvider p(flaky, "Authorization", "");
  EXPECT_EQ(error_of(p), "auth command '/bin/sh' exited with exit status: 1: ");
  EXPECT_EQ(header_value(p), "tok");
}

TEST_F(CommandAuthTest, QuotesAtMost500BytesOfStderrAtACharacterBoundary) {
  CommandAuthProvider long_err(script("head -c 2000 /dev/zero | tr '\\0' e >&2; exit 1"), "Authorization", "");
  EXPECT_EQ(error_of(long_err), "auth command '/bin/sh' exited with exit status: 1: " + std::string(500, 'e'));

  // 499 bytes then a two-byte character: it does not fit and is left out whole.
  CommandAuthProvider split(script("head -c 499 /dev/zero | tr '\\0' a >&2; printf '\\303\\251zz' >&2; exit 1"),
                            "Authorization", "");
  EXPECT_EQ(error_of(split), "auth command '/bin/sh' exited with exit status: 1: " + std::string(499, 'a'));
}

TEST_F(CommandAuthTest, TimeOutKillsTheCommandAndItsChildren) {
  AuthConfig config = script("sleep 30 & echo $! > \"$1/child\"; wait");
  config.timeout_seconds = 1;
  CommandAuthProvider p(config, "Authorization", "");
  EXPECT_EQ(error_of(p), "auth command '/bin/sh' timed out after 1s");

  std::ifstream f(dir_ / "child");
  pid_t child = 0;
  ASSERT_TRUE(f >> child);
  // Killed, maybe not yet reaped by its new parent: anything but running or sleeping.
  std::string state;
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
      state.clear();
      break;
    }
    state = line.substr(line.rfind(')') + 2, 1);
    if (state == "Z") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(state.empty() || state == "Z") << state;
}

TEST_F(CommandAuthTest, ResolvesProgramsAgainstTheWorkingDirectoryFixedAtConstruction) {
  fakes::write_script(dir_ / "tools" / "get-token", "echo \"token from $(pwd)\"");
  const fs::path original = fs::current_path();
  fs::current_path(dir_);
  CommandAuthProvider relative(AuthConfig{.command = "./get-token", .cwd = "tools"}, "Authorization", "");
  CommandAuthProvider bare(AuthConfig{.command = "get-token", .cwd = "tools"}, "Authorization", "");
  fs::current_path(original);

  EXPECT_EQ(header_value(relative), "token from " + fs::canonical(dir_ / "tools").string());
  // A bare name goes to the PATH search, not to the working directory.
  EXPECT_EQ(error_of(bare), "failed to run auth command 'get-token': No such file or directory (os error 2)");
  CommandAuthProvider on_path(AuthConfig{.command = "printf", .args = {"%s", "from-path"}}, "Authorization", "");
  EXPECT_EQ(header_value(on_path), "from-path");
}

}  // namespace
}  // namespace nuvex::providers
