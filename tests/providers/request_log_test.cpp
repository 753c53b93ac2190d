#include "providers/request_log_file.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "fakes/settings_root.hpp"
#include "provider_types/conversation/usage.hpp"
#include "provider_types/model_config.hpp"
#include "provider_types/request_log.hpp"

namespace nuvex::providers {
namespace {

namespace fs = std::filesystem;
using provider_types::RequestLogHandle;

using fakes::mode_of;
using fakes::read_file;

// The installed logger is process-wide and cannot be removed, so tests that
// install it run in a child process and report through its exit status.
void in_child(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    body();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are printed above";
}

class RequestLogFile : public fakes::SettingsRootTest {
 protected:
  void SetUp() override { logs_ = request_log_dir(); }

  static std::unique_ptr<RequestLogHandle> start(const RequestLog& log) {
    auto handle = log.start();
    EXPECT_TRUE(handle.has_value()) << (handle ? "" : handle.error().full_message());
    return handle ? std::move(*handle) : nullptr;
  }
  // Runs one whole request whose only line is `text`.
  static void finish_one(const RequestLog& log, const std::string& text) {
    auto handle = start(log);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(handle->write(text).has_value());
  }

  std::set<std::string> files() const {
    const auto names = fakes::list_dir(logs_);
    return {names.begin(), names.end()};
  }
  std::string finished(std::size_t n) const { return read_file(logs_ / finished_request_log_name(n)); }
  void put_finished(std::size_t n, std::string_view text) const {
    fakes::write_file(logs_ / finished_request_log_name(n), text);
  }

  fs::path logs_;
};

bool is_in_progress_name(const std::string& name) {
  // "llm_request." + 36-character UUID + ".jsonl"
  return name.size() == 12 + 36 + 6 && name.starts_with("llm_request.") && name.ends_with(".jsonl") &&
         name[12 + 14] == '4';
}

TEST_F(RequestLogFile, RunsUnderItsOwnNameThenBecomesTheOnlyFinishedFile) {
  auto log = RequestLog::create(10).value();
  auto first = start(log);
  auto second = start(log);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->write(R"({"a":1})").has_value());
  ASSERT_TRUE(first->write(R"({"b":2})").has_value());

  auto* first_file = dynamic_cast<FileLogHandle*>(first.get());
  auto* second_file = dynamic_cast<FileLogHandle*>(second.get());
  ASSERT_TRUE(first_file && second_file);
  EXPECT_NE(first_file->path(), second_file->path());
  for (const auto& name : files()) EXPECT_TRUE(is_in_progress_name(name)) << name;
  EXPECT_EQ(files().size(), 2u);

  const fs::path second_path = second_file->path();
  second.reset();  // finished with nothing written: an empty newest file
  first.reset();
  EXPECT_EQ(files(), (std::set<std::string>{"llm_request.0.jsonl", "llm_request.1.jsonl"}));
  EXPECT_EQ(finished(0), "{\"a\":1}\n{\"b\":2}\n");
  EXPECT_EQ(finished(1), "");
  EXPECT_FALSE(fs::exists(second_path));
}

TEST_F(RequestLogFile, KeepsExactlyTenFilesNewestFirst) {
  auto log = RequestLog::create(10).value();
  for (int i = 1; i <= 11; ++i) finish_one(log, fmt::format("request {}", i));

  std::set<std::string> expected;
  for (std::size_t n = 0; n < 10; ++n) expected.insert(finished_request_log_name(n));
  EXPECT_EQ(files(), expected);
  for (std::size_t n = 0; n < 10; ++n) EXPECT_EQ(finished(n), fmt::format("request {}\n", 11 - n)) << n;
}

TEST_F(RequestLogFile, GapsInTheNumberingAreSkipped) {
  auto log = RequestLog::create(10).value();
  put_finished(0, "old 0");
  put_finished(3, "old 3");
  put_finished(9, "old 9");  // nothing at 8 to take its place
  finish_one(log, "new");
  EXPECT_EQ(files(), (std::set<std::string>{"llm_request.0.jsonl", "llm_request.1.jsonl", "llm_request.4.jsonl",
                                            "llm_request.9.jsonl"}));
  EXPECT_EQ(finished(0), "new\n");
  EXPECT_EQ(finished(1), "old 0");
  EXPECT_EQ(finished(4), "old 3");
  EXPECT_EQ(finished(9), "old 9");
}

TEST_F(RequestLogFile, AFolderRemovedWhileRunningIsMadeAgain) {
  auto log = RequestLog::create(10).value();
  finish_one(log, "first");
  fs::remove_all(logs_);
  finish_one(log, "second");
  EXPECT_EQ(files(), std::set<std::string>{"llm_request.0.jsonl"});
  EXPECT_EQ(finished(0), "second\n");
  EXPECT_EQ(mode_of(logs_), 0700u);
}

TEST_F(RequestLogFile, OneFileReplacesItselfAndZeroFilesKeepNothing) {
  auto one = RequestLog::create(1).value();
  finish_one(one, "first");
  finish_one(one, "second");
  EXPECT_EQ(files(), std::set<std::string>{"llm_request.0.jsonl"});
  EXPECT_EQ(finished(0), "second\n");

  fs::remove(logs_ / finished_request_log_name(0));
  auto none = RequestLog::create(0).value();
  auto handle = start(none);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(handle->write("line").has_value());
  EXPECT_EQ(files().size(), 1u);  // the running request still has its file
  handle.reset();
  EXPECT_TRUE(files().empty());
}

TEST_F(RequestLogFile, FolderAndFilesAreOwnerOnly) {
  ASSERT_FALSE(fs::exists(logs_.parent_path()));
  auto log = RequestLog::create(10).value();
  EXPECT_EQ(mode_of(logs_), 0700u);

  auto handle = start(log);
  ASSERT_TRUE(handle);
  EXPECT_EQ(mode_of(dynamic_cast<FileLogHandle&>(*handle).path()), 0600u);
  handle.reset();
  EXPECT_EQ(mode_of(logs_ / finished_request_log_name(0)), 0600u);
}

TEST_F(RequestLogFile, ConcurrentFinishesLoseNoFile) {
  constexpr int kRequests = 16;
  auto log = RequestLog::create(kRequests * 2).value();
  std::vector<std::unique_ptr<RequestLogHandle>> handles;
  for (int i = 0; i < kRequests; ++i) {
    handles.push_back(start(log));
    ASSERT_TRUE(handles.back());
    ASSERT_TRUE(handles.back()->write(fmt::format("{}", i)).has_value());
  }

  std::barrier ready(kRequests);
  std::vector<std::thread> threads;
  for (auto& handle : handles)
    threads.emplace_back([&ready, h = std::move(handle)]() mutable {
      ready.arrive_and_wait();
      h.reset();
    });
  for (auto& t : threads) t.join();

  std::set<std::string> contents;
  for (std::size_t n = 0; n < kRequests; ++n) contents.insert(finished(n));
  EXPECT_EQ(contents.size(), static_cast<std::size_t>(kRequests));
  EXPECT_EQ(files().size(), static_cast<std::size_t>(kRequests));
}

TEST_F(RequestLogFile, LongRecordsAndManyLinesArriveWhole) {
  auto log = RequestLog::create(10).value();
  const std::string big(20000, 'x');
  std::string expected;
  {
    auto handle = start(log);
    ASSERT_TRUE(handle);
    for (int i = 0; i < 1000; ++i) {
      const std::string line = i % 100 == 7 ? big : fmt::format("line {}", i);
      ASSERT_TRUE(handle->write(line).has_value());
      expected += line + "\n";
    }
  }
  EXPECT_EQ(finished(0), expected);
}

TEST_F(RequestLogFile, AHandleDroppedDuringAnExceptionKeepsItsRunningName) {
  auto log = RequestLog::create(10).value();
  fs::path path;
  try {
    auto handle = start(log);
    ASSERT_TRUE(handle);
    path = dynamic_cast<FileLogHandle&>(*handle).path();
    ASSERT_TRUE(handle->write("partial").has_value());
    throw std::runtime_error("request torn down");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(files(), std::set<std::string>{path.filename().string()});
  EXPECT_EQ(read_file(path), "partial\n");
}

TEST_F(RequestLogFile, AFolderThatCannotBeMadeIsReported) {
  fs::create_directories(logs_.parent_path());
  std::ofstream(logs_) << "in the way";
  const std::string expected = fmt::format("failed to create directory `{}`", logs_.native());

  auto created = RequestLog::create(10);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().message(), expected);
  ASSERT_EQ(created.error().chain().size(), 2u);
  EXPECT_NE(created.error().find<std::error_code>(), nullptr);

  fs::remove(logs_);
  auto log = RequestLog::create(10).value();
  fs::remove_all(logs_);
  std::ofstream(logs_) << "in the way";
  auto started = log.start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().message(), expected);
}

TEST_F(RequestLogFile, InstalledLoggerStoresTheRequestRecordsButNotInDesktopOnlyMode) {
  in_child([&] {
    ASSERT_TRUE(init_nuvex_request_log().has_value());
    ASSERT_TRUE(init_nuvex_request_log().has_value());
    EXPECT_EQ(mode_of(logs_), 0700u);

    {
      provider_types::ModelConfig config("gpt-4o");
      auto handle = provider_types::request_log::start_log(config, base::Json{{"messages", base::Json::array()}}).value();
      ASSERT_TRUE(handle);
      conversation::Usage usage;
      usage.input_tokens = 3;
      ASSERT_TRUE(provider_types::request_log::write(handle, base::Json{{"id", "r1"}}, usage).has_value());
      ASSERT_TRUE(provider_types::request_log::error(handle, "boom").has_value());
    }
    std::vector<base::Json> lines;
    std::istringstream text(finished(0));
    for (std::string line; std::getline(text, line);) lines.push_back(base::Json::parse(line));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["model_config"]["model_name"], "gpt-4o");
    EXPECT_EQ(lines[0]["input"], (base::Json{{"messages", base::Json::array()}}));
    EXPECT_EQ(lines[1]["data"], (base::Json{{"id", "r1"}}));
    EXPECT_EQ(lines[1]["usage"]["input_tokens"], 3);
    EXPECT_EQ(lines[2], (base::Json{{"error", "boom"}}));

    fs::remove(logs_ / finished_request_log_name(0));
    testing::ScopedEnv desktop_only("VELMORA_VODEVER_ONLY", "1");
    auto skipped = provider_types::request_log::start_log(provider_types::ModelConfig("m"), base::Json::object());
    ASSERT_TRUE(skipped.has_value());
    EXPECT_FALSE(*skipped);
    EXPECT_TRUE(files().empty());
  });
}

TEST_F(RequestLogFile, AFailedInstallationIsFinal) {
  in_child([&] {
    fs::create_directories(logs_.parent_path());
    std::ofstream(logs_) << "in the way";
    const std::string expected =
        fmt::format("failed to set up logger: failed to create directory `{}`", logs_.native());
    auto first = init_nuvex_request_log();
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().message(), expected);

    fs::remove(logs_);
    auto again = init_nuvex_request_log();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), expected);
    EXPECT_FALSE(fs::exists(logs_));
  });
}

}  // namespace
}  // namespace nuvex::providers
