#include "store/config/permission_file.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "store/config/paths.hpp"
#include "mcp_sdk/types.hpp"
#include "fakes/settings_root.hpp"

namespace nuvex::config {
namespace {

namespace fs = std::filesystem;
using Level = StoredPermissionLevel;
using ::testing::StartsWith;

using fakes::read_file;
using fakes::write_file;

// Root ignores file modes; dropping the overriding capabilities from this
// thread lets a test meet a read-only directory as an ordinary user would.
class WithoutFileModeOverride {
 public:
  WithoutFileModeOverride() {
    syscall(SYS_capget, &header_, saved_);
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
    syscall(SYS_capset, &header_, reduced);
  }
  ~WithoutFileModeOverride() { syscall(SYS_capset, &header_, saved_); }
  WithoutFileModeOverride(const WithoutFileModeOverride&) = delete;
  WithoutFileModeOverride& operator=(const WithoutFileModeOverride&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
};

class PermissionFileTest : public fakes::SettingsRootTest {
 protected:
  void SetUp() override {
    root_ = root();
    dir_ = root_ / "cfg";
  }

  std::shared_ptr<PermissionManager> manager() {
    auto m = PermissionManager::create(dir_);
    EXPECT_TRUE(m.has_value()) << m.error().full_message();
    return *m;
  }
  fs::path file() const { return dir_ / "permission.yaml"; }
  void seed(std::string_view yaml) {
    fs::create_directories(dir_);
    write_file(file(), yaml);
  }

  fs::path root_;
  fs::path dir_;
};

TEST_F(PermissionFileTest, NewManagerCreatesDirectoryButNoFile) {
  auto m = manager();
  EXPECT_EQ(m->file_path(), file());
  EXPECT_TRUE(fs::is_directory(dir_));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(m->get_user_permission("dev__shell"), std::nullopt);
}

TEST_F(PermissionFileTest, WritesTheFixedShapeAndReadsItBack) {
  auto m = manager();
  ASSERT_TRUE(m->update_user_permission("dev__shell", Level::AlwaysAllow));
  ASSERT_TRUE(m->update_permission("smart_approve", "dev__write", Level::AskBefore));
  ASSERT_TRUE(m->update_user_permission("dev__rm", Level::NeverAllow));
  ASSERT_TRUE(m->update_user_permission("dev__ls", Level::AlwaysAllow));

  EXPECT_EQ(read_file(file()),
            "smart_approve:\n"
            "  always_allow: []\n"
            "  ask_before:\n"
            "    - dev__write\n"
            "  never_allow: []\n"
            "user:\n"
            "  always_allow:\n"
            "    - dev__shell\n"
            "    - dev__ls\n"
            "  ask_before: []\n"
            "  never_allow:\n"
            "    - dev__rm\n");

  auto again = manager();
  EXPECT_EQ(again->get_user_permission("dev__shell"), Level::AlwaysAllow);
  EXPECT_EQ(again->get_user_permission("dev__rm"), Level::NeverAllow);
  EXPECT_EQ(again->get_permission("smart_approve", "dev__write"), Level::AskBefore);
  EXPECT_EQ(again->get_user_permission("dev__write"), std::nullopt);
}

TEST_F(PermissionFileTest, KeepsOtherPrincipalsAndDropsUnknownKeys) {
  seed("custom:\n  never_allow: [x]\n  note: hand-written\n  ask_before: []\n  always_allow: []\n");
  auto m = manager();
  EXPECT_EQ(m->get_permission("custom", "x"), Level::NeverAllow);
  ASSERT_TRUE(m->update_user_permission("z", Level::AskBefore));
  EXPECT_EQ(read_file(file()),
            "custom:\n  always_allow: []\n  ask_before: []\n  never_allow:\n    - x\n"
            "user:\n  always_allow: []\n  ask_before:\n    - z\n  never_allow: []\n");
}

TEST_F(PermissionFileTest, ToolInSeveralListsReadsByPrecedence) {
  seed(
      "user:\n"
      "  always_allow: [both_never, both_ask, allowed]\n"
      "  ask_before: [both_ask, asked]\n"
      "  never_allow: [both_never]\n");
  auto m = manager();
  struct Case {
    std::string_view principal, tool;
    std::optional<Level> want;
  } cases[] = {
      {"user", "both_never", Level::NeverAllow}, {"user", "both_ask", Level::AlwaysAllow},
      {"user", "allowed", Level::AlwaysAllow},   {"user", "asked", Level::AskBefore},
      {"user", "Allowed", std::nullopt},         {"user", "unknown", std::nullopt},
      {"smart_approve", "allowed", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(m->get_permission(c.principal, c.tool), c.want) << c.tool;
}

TEST_F(PermissionFileTest, UpdateLeavesOneEntryAtTheEndOfTheNewList) {
  seed("user:\n  always_allow: [c]\n  ask_before: [a, x, b, x]\n  never_allow: [x]\n");
  auto m = manager();
  ASSERT_TRUE(m->update_user_permission("x", Level::AlwaysAllow));
  EXPECT_EQ(read_file(file()), "user:\n  always_allow:\n    - c\n    - x\n  ask_before:\n    - a\n    - b\n  never_allow: []\n");
  EXPECT_EQ(m->get_user_permission("x"), Level::AlwaysAllow);
}

TEST_F(PermissionFileTest, RemoveExtensionDropsOnlyItsOwnTools) {
  seed(
      "user:\n"
      "  always_allow: [dev__shell, developer__shell, dev_shell]\n"
      "  ask_before: [dev__, devx__a, other__dev__x]\n"
      "  never_allow: [dev__rm]\n"
      "smart_approve:\n"
      "  always_allow: []\n"
      "  ask_before: [dev__write, dev]\n"
      "  never_allow: []\n");
  auto m = manager();
  ASSERT_TRUE(m->remove_extension("dev"));
  EXPECT_EQ(read_file(file()),
            "smart_approve:\n  always_allow: []\n  ask_before:\n    - dev\n  never_allow: []\n"
            "user:\n  always_allow:\n    - developer__shell\n    - dev_shell\n"
            "  ask_before:\n    - devx__a\n    - other__dev__x\n  never_allow: []\n");
  EXPECT_EQ(m->get_user_permission("dev__rm"), std::nullopt);
  EXPECT_EQ(m->get_user_permission("dev_shell"), Level::AlwaysAllow);
}

TEST_F(PermissionFileTest, RemoveExtensionWithoutFileWritesEmptyMapping) {
  auto m = manager();
  ASSERT_TRUE(m->remove_extension("dev"));
  EXPECT_EQ(read_file(file()), "{}\n");
}

mcp::Tool tool(std::string name, std::optional<base::Json> annotations) {
  mcp::Tool t;
  t.name = std::move(name);
  t.annotations = std::move(annotations);
  return t;
}

TEST_F(PermissionFileTest, ToolAnnotationsMoveWritersToSmartApproveAskBefore) {
  seed(
      "smart_approve:\n  always_allow: [ext__write, ext__keep]\n  ask_before: []\n  never_allow: []\n"
      "user:\n  always_allow: [ext__write]\n  ask_before: []\n  never_allow: []\n");
  auto m = manager();
  std::vector<mcp::Tool> tools = {
      tool("ext__write", base::Json{{"readOnlyHint", false}}),
      tool("ext__read", base::Json{{"readOnlyHint", true}}),
      tool("ext__silent", base::Json{{"title", "x"}}),
      tool("ext__bare", std::nullopt),
      tool("ext__delete", base::Json{{"destructiveHint", true}, {"readOnlyHint", false}}),
  };
  ASSERT_TRUE(m->apply_tool_annotations(tools));
  EXPECT_EQ(read_file(file()),
            "smart_approve:\n  always_allow:\n    - ext__keep\n"
            "  ask_before:\n    - ext__write\n    - ext__delete\n  never_allow: []\n"
            "user:\n  always_allow:\n    - ext__write\n  ask_before: []\n  never_allow: []\n");
  EXPECT_EQ(m->get_permission("smart_approve", "ext__read"), std::nullopt);
  EXPECT_EQ(m->get_user_permission("ext__write"), Level::AlwaysAllow);
}

TEST_F(PermissionFileTest, ToolAnnotationsWithoutWritersTouchNoFile) {
  auto m = manager();
  std::vector<mcp::Tool> tools = {tool("a", base::Json{{"readOnlyHint", true}}), tool("b", std::nullopt),
                                  tool("c", base::Json::object())};
  ASSERT_TRUE(m->apply_tool_annotations(tools));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(dir_ / "permission.yaml.lock"));
}

TEST_F(PermissionFileTest, CorruptFileRefusesTheManager) {
  struct Case {
    std::string_view yaml;
    std::string_view parse_error;
  } cases[] = {
      {"", "invalid type: null, expected a map"},
      {"# nothing but a comment\n", "invalid type: null, expected a map"},
      {"- user\n", "invalid type: sequence, expected a map"},
      {"just text\n", "invalid type: string \"just text\", expected a map"},
      {"user:\n  always_allow: []\n  ask_before: []\n", "missing field `never_allow`"},
      {"user:\n  always_allow: x\n  ask_before: []\n  never_allow: []\n",
       "invalid type: string \"x\", expected a sequence"},
      // Texts yaml-cpp reads as endless empty documents.
      {",", "unexpected `,` at line 1 column 1"},
      {"- a\n,", "unexpected `,` at line 2 column 1"},
      {"!str ,", "unexpected `,` at line 1 column 6"},
      {"&a ,", "unexpected `,` at line 1 column 4"},
      // Two principals that a write would merge into one U+FFFD name.
      {"a\xff:\n  always_allow: []\n  ask_before: []\n  never_allow: []\n"
       "a\xfe:\n  always_allow: []\n  ask_before: []\n  never_allow: []\n",
       "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    seed(c.yaml);
    base::log::Capture logs;
    auto m = PermissionManager::create(dir_);
    ASSERT_FALSE(m.has_value());
    const std::string path = file().string();
    EXPECT_EQ(m.error().message(),
              fmt::format("Corrupted permission config at {}. Fix or remove the file to continue.", path));
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].level, base::log::Level::Error);
    EXPECT_EQ(logs.records()[0].message,
              fmt::format("Failed to parse {}: {}. Refusing to start with corrupted permission config.", path,
                          c.parse_error));
    EXPECT_EQ(read_file(file()), c.yaml);
  }
}

TEST_F(PermissionFileTest, CorruptFileFoundByAWriteChangesNothing) {
  auto m = manager();
  ASSERT_TRUE(m->update_user_permission("kept", Level::AlwaysAllow));
  write_file(file(), "- broken\n");
  base::log::Capture logs;
  auto r = m->update_user_permission("new", Level::NeverAllow);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), StartsWith("Corrupted permission config at "));
  EXPECT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(read_file(file()), "- broken\n");
  EXPECT_EQ(m->get_user_permission("kept"), Level::AlwaysAllow);
  EXPECT_EQ(m->get_user_permission("new"), std::nullopt);
}

TEST_F(PermissionFileTest, SymlinkedFileIsRewrittenInItsOwnDirectory) {
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(dir_);
  write_file(elsewhere / "perms.yaml", "user:\n  always_allow: [old]\n  ask_before: []\n  never_allow: []\n");
  fs::create_symlink("../elsewhere/perms.yaml", file());

  auto m = manager();
  EXPECT_EQ(m->get_user_permission("old"), Level::AlwaysAllow);
  ASSERT_TRUE(m->update_user_permission("new", Level::AskBefore));

  EXPECT_TRUE(fs::is_symlink(file()));
  EXPECT_EQ(fs::read_symlink(file()), "../elsewhere/perms.yaml");
  EXPECT_EQ(read_file(elsewhere / "perms.yaml"),
            "user:\n  always_allow:\n    - old\n  ask_before:\n    - new\n  never_allow: []\n");
  EXPECT_TRUE(fs::exists(elsewhere / "perms.yaml.lock"));
  EXPECT_FALSE(fs::exists(dir_ / "permission.yaml.lock"));
  for (const auto& d : {dir_, elsewhere})
    for (const auto& e : fs::directory_iterator(d))
      EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
}

TEST_F(PermissionFileTest, OtherWritersAreSeenOnlyAfterOwnWrite) {
  auto mine = manager();
  auto theirs = manager();
  ASSERT_TRUE(theirs->update_user_permission("theirs", Level::NeverAllow));
  EXPECT_EQ(mine->get_user_permission("theirs"), std::nullopt);

  ASSERT_TRUE(mine->update_user_permission("mine", Level::AlwaysAllow));
  EXPECT_EQ(mine->get_user_permission("theirs"), Level::NeverAllow);
  EXPECT_EQ(manager()->get_user_permission("theirs"), Level::NeverAllow);
  EXPECT_EQ(manager()->get_user_permission("mine"), Level::AlwaysAllow);
}

TEST_F(PermissionFileTest, ConcurrentWritersThroughTwoManagersLoseNothing) {
  std::shared_ptr<PermissionManager> managers[] = {manager(), manager()};
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto& m = managers[(t + i) % 2];
        const std::string name = fmt::format("ext__t{}_{}", t, i);
        EXPECT_TRUE(m->update_user_permission(name, Level::AskBefore));
        EXPECT_EQ(m->get_user_permission(name), Level::AskBefore);
      }
    });
  for (auto& th : threads) th.join();

  auto fresh = manager();
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      EXPECT_EQ(fresh->get_user_permission(fmt::format("ext__t{}_{}", t, i)), Level::AskBefore);
  EXPECT_EQ(read_file(dir_ / "permission.yaml.lock"), "");
}

// Whether some process waits for an flock on the file with this inode.
bool someone_waits_for_lock(ino_t inode) {
  std::ifstream locks("/proc/locks");
  const std::string needle = fmt::format(":{} ", inode);
  for (std::string line; std::getline(locks, line);)
    if (line.find("-> FLOCK") != std::string::npos && line.find(needle) != std::string::npos) return true;
  return false;
}

TEST_F(PermissionFileTest, WriteWaitsForTheLockFileAndMergesWhatTheHolderWrote) {
  auto m = manager();
  const fs::path lock_path = dir_ / "permission.yaml.lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);

  std::atomic<bool> done = false;
  std::thread writer([&] {
    EXPECT_TRUE(m->update_user_permission("mine", Level::AlwaysAllow));
    done = true;
  });
  while (!someone_waits_for_lock(st.st_ino) && !done) std::this_thread::yield();
  EXPECT_FALSE(done) << "the write went ahead while the lock file was held";
  // What another process would write while it holds the lock.
  write_file(file(), "user:\n  always_allow: [theirs]\n  ask_before: []\n  never_allow: []\n");
  ::close(fd);
  writer.join();

  EXPECT_EQ(read_file(file()), "user:\n  always_allow:\n    - theirs\n    - mine\n  ask_before: []\n  never_allow: []\n");
  EXPECT_EQ(m->get_user_permission("theirs"), Level::AlwaysAllow);
}

// A failing file must not end a long-running server: the error comes back,
// the file keeps its content, the in-memory lists stay, and the next change
// works once the cause is gone.
TEST_F(PermissionFileTest, FileFailuresComeBackAsErrorsAndKeepTheLists) {
  struct Case {
    std::string_view name;
    std::function<void(const fs::path& dir)> break_it, mend_it;
    std::string_view error;
    bool drop_root_override = false;
  } cases[] = {
      {"directory in place of the file",
       [](const fs::path& d) {
         fs::remove(d / "permission.yaml");
         fs::create_directory(d / "permission.yaml");
       },
       [](const fs::path& d) { fs::remove(d / "permission.yaml"); }, "Failed to read permission.yaml: Is a directory"},
      {"read-only config directory", [](const fs::path& d) { fs::permissions(d, fs::perms::owner_read | fs::perms::owner_exec); },
       [](const fs::path& d) { fs::permissions(d, fs::perms::owner_all); },
       "Failed to write to permission.yaml: Permission denied", true},
      {"directory in place of the lock file",
       [](const fs::path& d) {
         fs::remove(d / "permission.yaml.lock");
         fs::create_directory(d / "permission.yaml.lock");
       },
       [](const fs::path& d) { fs::remove(d / "permission.yaml.lock"); },
       "Failed to open permission.yaml lock file: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    auto m = manager();
    ASSERT_TRUE(m->update_user_permission("kept", Level::AlwaysAllow));
    const std::string before = read_file(file());

    c.break_it(dir_);
    base::Result<void> r;
    {
      std::optional<WithoutFileModeOverride> as_user;
      if (c.drop_root_override) as_user.emplace();
      r = m->update_user_permission("kept", Level::NeverAllow);
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().full_message(), c.error);
    EXPECT_EQ(m->get_user_permission("kept"), Level::AlwaysAllow);
    if (fs::is_regular_file(file())) {
      EXPECT_EQ(read_file(file()), before);
    }
    for (const auto& e : fs::directory_iterator(dir_))
      EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();

    c.mend_it(dir_);
    ASSERT_TRUE(m->update_user_permission("kept", Level::NeverAllow));
    EXPECT_EQ(m->get_user_permission("kept"), Level::NeverAllow);
  }
}

TEST_F(PermissionFileTest, CreationFailuresComeBackAsErrors) {
  fs::create_directories(root_);
  write_file(root_ / "plain", "");
  auto under_file = PermissionManager::create(root_ / "plain" / "cfg");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().full_message(), "Failed to create config directory: Not a directory");

  fs::create_directories(file());
  auto dir_as_file = PermissionManager::create(dir_);
  ASSERT_FALSE(dir_as_file.has_value());
  EXPECT_EQ(dir_as_file.error().full_message(), "Failed to read permission.yaml: Is a directory");
}

TEST_F(PermissionFileTest, InstanceIsOneManagerOverTheConfigDirectory) {
  auto a = PermissionManager::instance();
  auto b = PermissionManager::instance();
  ASSERT_TRUE(a.has_value()) << a.error().full_message();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->file_path(), Paths::config_dir() / "permission.yaml");
}

}  // namespace
}  // namespace nuvex::config
