#include "core/otel/posthog/installation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::otel::posthog {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) { return base::read_file(path).value_or("<unreadable>"); }

void store_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(base::write_file_atomically(path, text, base::FileMode::OwnerOnly));
}

class InstallationFile : public ::testing::Test {
 protected:
  fakes::TempDir dir_{"nuvex-installation"};
  // In a folder not made yet: the first save makes it.
  fs::path path_ = dir_ / "state" / std::string(kInstallationFileName);
};

TEST_F(InstallationFile, NewRecordIsWrittenOwnerOnlyAndReadBackUnchanged) {
  const auto created = load_or_create_installation(path_);
  EXPECT_EQ(created.session_count, 0u);
  ASSERT_EQ(created.installation_id.size(), 36u);
  EXPECT_EQ(created.installation_id[14], '4') << created.installation_id;

  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = read(path_);
  EXPECT_TRUE(text.starts_with("{\n  \"installation_id\": \"" + created.installation_id + "\",\n  \"first_seen\": \""))
      << text;
  const auto json = base::Json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"installation_id", "first_seen", "session_count"}));
  EXPECT_TRUE(json["first_seen"].get<std::string>().ends_with("Z")) << text;

  // Read, not written back: the same file stays in place.
  const auto again = load_or_create_installation(path_);
  EXPECT_EQ(again, created);
  struct stat after {};
  ASSERT_EQ(::stat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, st.st_ino);
}

TEST_F(InstallationFile, StoredRecordIsCountedOnKeepingItsIdentity) {
  store_text(
      path_,
      R"({"session_count": 41, "first_seen": "2024-02-03T04:05:06.5+01:00", "installation_id": "kept", "extra": 1})");
  const auto counted = count_session(path_);
  EXPECT_EQ(counted.installation_id, "kept");
  EXPECT_EQ(counted.session_count, 42u);
  EXPECT_EQ(base::format_rfc3339_millis(counted.first_seen), "2024-02-03T03:05:06.500Z");
  const auto stored = parse_installation(read(path_));
  ASSERT_TRUE(stored) << stored.error().full_message();
  EXPECT_EQ(*stored, counted);
  EXPECT_EQ(base::Json::parse(read(path_))["first_seen"], "2024-02-03T03:05:06.500Z");
}

TEST_F(InstallationFile, FileThatDoesNotReadGivesWayToANewIdentity) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no session_count", R"({"installation_id": "old", "first_seen": "2025-01-01T00:00:00Z"})"},
      {"no installation_id", R"({"first_seen": "2025-01-01T00:00:00Z", "session_count": 3})"},
      {"count as text", R"({"installation_id": "old", "first_seen": "2025-01-01T00:00:00Z", "session_count": "3"})"},
      {"negative count", R"({"installation_id": "old", "first_seen": "2025-01-01T00:00:00Z", "session_count": -1})"},
      {"count past 32 bits",
       R"({"installation_id": "old", "first_seen": "2025-01-01T00:00:00Z", "session_count": 4294967296})"},
      {"time that is no time", R"({"installation_id": "old", "first_seen": "yesterday", "session_count": 3})"},
      {"id as number", R"({"installation_id": 7, "first_seen": "2025-01-01T00:00:00Z", "session_count": 3})"},
      {"array", R"(["old", "2025-01-01T00:00:00Z", 3])"},
      {"cut short", R"({"installation_id": "old", "first_se)"},
      {"empty", ""},
  };
  for (const auto& [name, text] : cases) {
    store_text(path_, text);
    const auto counted = count_session(path_);
    EXPECT_NE(counted.installation_id, "old") << name;
    EXPECT_EQ(counted.installation_id.size(), 36u) << name;
    EXPECT_EQ(counted.session_count, 1u) << name;
    auto stored = parse_installation(read(path_));
    ASSERT_TRUE(stored) << name;
    EXPECT_EQ(*stored, counted) << name;
  }
}

// Real processes, each counting while the others do: every count lands and
// the file always reads.
TEST_F(InstallationFile, ProcessesCountingAtOnceLoseNoCount) {
  constexpr int kProcesses = 4;
  constexpr int kCounts = 40;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int n = 0; n < kCounts; ++n) {
        if (count_session(path_).session_count == 0) ::_exit(2);
        if (!parse_installation(read(path_))) ::_exit(3);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const auto stored = parse_installation(read(path_));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->session_count, static_cast<std::uint32_t>(kProcesses * kCounts));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(path_.parent_path())) left.push_back(entry.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"telemetry_installation.json", "telemetry_installation.json.lock"}));
}

}  // namespace
}  // namespace nuvex::otel::posthog
