#include "core/plugins/install_records.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::plugins {
namespace {

namespace fs = std::filesystem;

TEST(InstallMetadataTest, IsWrittenPrettyInKeyOrderAndReadsBack) {
  fakes::TempDir dir;
  ASSERT_TRUE(write_install_metadata(dir.path(), "file:///repo.git", "open-plugins", false, std::nullopt));
  EXPECT_EQ(fakes::read_file(dir / ".nuvex-plugin-install.json"),
            "{\n  \"source\": \"file:///repo.git\",\n  \"source_type\": \"git\",\n  \"format\": \"open-plugins\",\n"
            "  \"auto_update\": false,\n  \"last_update_check\": null\n}");

  const auto when = *base::parse_rfc3339("2026-12-17T11:34:57.250Z");
  ASSERT_TRUE(write_install_metadata(dir.path(), "/src", "gemini", true, when));
  EXPECT_NE(
      fakes::read_file(dir / ".nuvex-plugin-install.json").find("\"last_update_check\": \"2026-12-17T11:34:57.250Z\""),
      std::string::npos);
  auto read = read_install_metadata(dir.path());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->source, "/src");
  EXPECT_EQ(read->source_type, "git");
  EXPECT_EQ(read->format, "gemini");
  EXPECT_TRUE(read->auto_update);
  EXPECT_EQ(read->last_update_check, when);
  EXPECT_EQ(format_update_time(*base::parse_rfc3339("2026-01-02T03:04:05Z")), "2026-01-02T03:04:05Z");
}

TEST(InstallMetadataTest, ReadingRulesForMissingAndPartialFiles) {
  fakes::TempDir dir;
  auto none = read_install_metadata(dir.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "Plugin at " + dir.path().string() + " does not contain install metadata and cannot be updated");

  // A link in place of the file counts as no file.
  fakes::write_file(dir / "elsewhere.json", R"({"source":"s","source_type":"git","format":"gemini"})");
  fs::create_symlink(dir / "elsewhere.json", dir / ".nuvex-plugin-install.json");
  EXPECT_FALSE(read_install_metadata(dir.path()));
  fs::remove(dir / ".nuvex-plugin-install.json");

  fakes::write_file(dir / ".nuvex-plugin-install.json",
                    R"({"source":"s","source_type":"git","format":"gemini","x":1})");
  auto minimal = read_install_metadata(dir.path());
  ASSERT_TRUE(minimal) << minimal.error().message();
  EXPECT_FALSE(minimal->auto_update);
  EXPECT_FALSE(minimal->last_update_check);

  fakes::write_file(dir / ".nuvex-plugin-install.json", R"({"source":"s","source_type":"git"})");
  auto no_format = read_install_metadata(dir.path());
  ASSERT_FALSE(no_format);
  EXPECT_NE(no_format.error().full_message().find("format"), std::string::npos);
}

TEST(CopyDirAllTest, CopiesFilesAndFoldersAndSkipsLinksAndSpecialFiles) {
  fakes::TempDir dir;
  const fs::path from = dir / "from";
  fakes::write_file(from / "a.txt", "alpha");
  fakes::write_file(from / "nested" / "deep" / "b.sh", "#!/bin/sh\n");
  fakes::set_mode(from / "nested" / "deep" / "b.sh", 0751);
  fakes::write_file(dir / "outside.txt", "secret");
  fs::create_symlink(dir / "outside.txt", from / "link.txt");
  fs::create_directory_symlink(dir.path(), from / "link-dir");
  ASSERT_EQ(::mkfifo((from / "pipe").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (from / "s").string();
  if (sock_path.size() < sizeof addr.sun_path) {
    std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ::close(sock);

  auto copied = copy_dir_all(from, dir / "to" / "deeper");
  ASSERT_TRUE(copied) << copied.error().message();
  const fs::path to = dir / "to" / "deeper";
  EXPECT_EQ(fakes::list_dir(to), (std::vector<std::string>{"a.txt", "nested"}));
  EXPECT_EQ(fakes::read_file(to / "a.txt"), "alpha");
  EXPECT_EQ(fakes::read_file(to / "nested" / "deep" / "b.sh"), "#!/bin/sh\n");
  EXPECT_EQ(fakes::mode_of(to / "nested" / "deep" / "b.sh"), 0751u);
}

// A repository's sparse file takes no more room installed than checked
// out: only its data is written, its holes stay holes.
TEST(CopyDirAllTest, AFileWithHolesStaysSmall) {
  fakes::TempDir dir;
  const fs::path from = dir / "from";
  fs::create_directories(from);
  const off_t gib = off_t{1} << 30;
  const struct {
    const char* name;
    std::vector<std::pair<off_t, std::string>> data;
  } files[] = {
      {"holes", {{0, "head"}, {gib / 2, "middle"}, {gib - 4, "tail"}}},
      {"trailing-hole", {{4096, "only"}}},
      {"all-hole", {}},
  };
  for (const auto& f : files) {
    const int fd = ::open((from / f.name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    for (const auto& [at, text] : f.data)
      ASSERT_EQ(::pwrite(fd, text.data(), text.size(), at), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(::ftruncate(fd, gib), 0);
    ::close(fd);
  }
  ASSERT_TRUE(copy_dir_all(from, dir / "to"));
  for (const auto& f : files) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / "to" / f.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, gib) << f.name;
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << f.name;
    const int fd = ::open((dir / "to" / f.name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (const auto& [at, text] : f.data) {
      std::string got(text.size(), '\0');
      ASSERT_EQ(::pread(fd, got.data(), got.size(), at), static_cast<ssize_t>(got.size()));
      EXPECT_EQ(got, text) << f.name;
    }
    char zero = 1;
    ASSERT_EQ(::pread(fd, &zero, 1, gib / 4), 1);
    EXPECT_EQ(zero, 0) << f.name;
    ::close(fd);
  }
}

TEST(StagedInstallTest, AFailedCopyLeavesNoPluginAndNoStagingFolder) {
  // A checkout nested so deep that its copy's paths grow past PATH_MAX: the
  // copy fails midway, whoever runs the test.
  fakes::TempDir dir;
  const fs::path checkout = dir / "c";
  const fs::path plugins = dir / std::string(200, 'p') / std::string(200, 'q');
  fakes::write_file(checkout / "a.txt", "a");
  fs::path deep = checkout;
  while (deep.native().size() < 4000 - 250) deep /= std::string(200, 'd');
  fs::create_directories(deep);
  fs::create_directories(plugins);

  auto staged = stage_checkout(checkout, plugins, "demo");
  ASSERT_FALSE(staged);
  EXPECT_NE(staged.error().message().find("Failed to create"), std::string::npos) << staged.error().message();
  EXPECT_TRUE(fakes::list_dir(plugins).empty());
}

TEST(StagedInstallTest, TheCopyAppearsCompleteUnderItsNameWithItsMetadata) {
  fakes::TempDir dir;
  const fs::path checkout = dir / "checkout";
  const fs::path plugins = dir / "plugins";
  fakes::write_file(checkout / ".git" / "HEAD", "ref: refs/heads/main\n");
  fakes::write_file(checkout / "skills" / "x" / "SKILL.md", "body");

  auto destination = prepare_plugin_destination(plugins, "demo");
  ASSERT_TRUE(destination) << destination.error().message();
  auto staged = stage_checkout(checkout, plugins, "demo");
  ASSERT_TRUE(staged) << staged.error().message();
  const fs::path staging = staged->staging.path();
  EXPECT_EQ(staging.parent_path(), plugins);
  EXPECT_EQ(staging.filename().string().substr(0, 4), ".tmp");
  EXPECT_EQ(staging.filename().string().size(), 10u);

  auto done =
      finish_staged_install(std::move(*staged), plugins, "demo", "src", PluginFormat::Gemini, false, std::nullopt);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(*done, plugins / "demo");
  EXPECT_EQ(fakes::list_dir(plugins), std::vector<std::string>{"demo"});
  EXPECT_EQ(fakes::list_dir(plugins / "demo"),
            (std::vector<std::string>{".git", ".nuvex-plugin-install.json", "skills"}));
  EXPECT_EQ(read_install_metadata(plugins / "demo")->format, "gemini");

  auto again = prepare_plugin_destination(plugins, "demo");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Plugin 'demo' is already installed at " + (plugins / "demo").string());
}

// What killed installs and updates left: a complete copy whose place is
// empty is put in its place, everything else staged goes, and a running
// one's staging stays.
TEST(StagedInstallTest, AStartFinishesOrUndoesWhatAKilledInstallLeft) {
  fakes::TempDir plugins;
  const auto complete = [](const fs::path& dir, const std::string& text) {
    fakes::write_file(dir / "f", text);
    fakes::write_file(dir / std::string(kInstallMetadataFile), "{}");
  };
  complete(plugins / ".tmpAAAAAA" / "swapped", "aside");  // a swap killed between its renames
  complete(plugins / ".tmpBBBBBB" / "demo", "replaced");  // the old copy an exchange left
  complete(plugins / "demo", "installed");
  fakes::write_file(plugins / ".tmpCCCCCC" / "half" / "f", "no metadata yet");
  complete(plugins / ".tmpDDDDDD" / "plugin", "whose?");  // an earlier swap's aside copy
  auto running = StagingDir::create(plugins.path());
  ASSERT_TRUE(running) << running.error().message();
  complete(running->path() / "new", "being installed");

  remove_stale_staging(plugins.path());
  EXPECT_EQ(fakes::read_file(plugins / "swapped" / "f"), "aside");
  EXPECT_EQ(fakes::read_file(plugins / "demo" / "f"), "installed");
  EXPECT_FALSE(fs::exists(plugins / "half"));
  EXPECT_EQ(fakes::read_file(plugins / ".tmpDDDDDD" / "plugin" / "f"), "whose?");
  std::vector<std::string> left{".tmpDDDDDD", running->path().filename().string(), "demo", "swapped"};
  std::ranges::sort(left);
  EXPECT_EQ(fakes::list_dir(plugins.path()), left);
}

TEST(FormatNotSupportedTest, IsFoundByKindNotText) {
  EXPECT_TRUE(is_format_not_supported(format_not_supported()));
  EXPECT_TRUE(is_format_not_supported(format_not_supported().context("outer")));
  EXPECT_FALSE(is_format_not_supported(base::Error("format not supported")));
  EXPECT_EQ(format_not_supported().message(), "format not supported");
  EXPECT_EQ(format_text(PluginFormat::OpenPlugins), "open-plugins");
  EXPECT_EQ(format_text(PluginFormat::Gemini), "gemini");
}

}  // namespace
}  // namespace nuvex::plugins
