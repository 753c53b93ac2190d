#include "base/file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.hpp"
#include "fakes/lock_waiters.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(Fd, MovesOwnershipAndClosesExactlyWhatItOwns) {
  const int a = open_null();
  const int b = open_null();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  {
    Fd first(a);
    Fd second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), a);
    Fd third(b);
    third = std::move(second);  // closes b, takes a
    EXPECT_FALSE(is_open(b));
    EXPECT_EQ(third.get(), a);
    EXPECT_TRUE(is_open(a));
  }
  EXPECT_FALSE(is_open(a));
}

TEST(Fd, ReleaseGivesUpOwnershipAndResetReplacesIt) {
  const int a = open_null();
  const int b = open_null();
  Fd fd(a);
  EXPECT_EQ(fd.release(), a);
  EXPECT_FALSE(fd.valid());
  fd.reset(b);
  EXPECT_TRUE(is_open(a));
  fd.reset(a);  // closes b
  EXPECT_FALSE(is_open(b));
  fd.reset();
  EXPECT_FALSE(is_open(a));
}

TEST(Fd, CloseReportsAFailureAndOwnsNothingAfterwards) {
  const int a = open_null();
  Fd fd(a);
  ::close(a);  // closed behind its back, so the owner's close fails
  auto closed = fd.close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(file_error_code(closed.error()), std::errc::bad_file_descriptor);
  EXPECT_FALSE(fd.valid());
  EXPECT_TRUE(fd.close().has_value());
}

class FileTest : public ::testing::Test {
 protected:
  const fakes::TempDir temp_{"nuvex-file-kit"};
  const fs::path dir_ = temp_.path();
};

TEST_F(FileTest, ReadFileReturnsEveryByte) {
  std::string bytes;  // more than one read's worth, NUL and non-UTF-8 bytes included
  for (int i = 0; i < 200000; ++i) bytes.push_back(static_cast<char>(i * 7));
  fakes::write_file(dir_ / "data", bytes);
  fakes::write_file(dir_ / "empty", "");
  EXPECT_EQ(read_file(dir_ / "data").value(), bytes);
  EXPECT_EQ(read_file(dir_ / "empty").value(), "");
}

TEST_F(FileTest, ReadFileFailuresNameTheFileAndTheReason) {
  fs::create_directory(dir_ / "folder");
  fakes::write_file(dir_ / "data", "x");
  struct Case {
    fs::path path;
    std::errc code;
    std::string reason;
  };
  const Case cases[] = {
      {dir_ / "missing", std::errc::no_such_file_or_directory, "No such file or directory"},
      {dir_ / "folder", std::errc::is_a_directory, "Is a directory"},
      // The part before the NUL byte names a file that exists; it must not be read.
      {fs::path((dir_ / "data").native() + std::string(1, '\0') + "x"), std::errc::invalid_argument,
       "Invalid argument"},
  };
  for (const auto& c : cases) {
    auto r = read_file(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().message(), "Failed to read " + quoted_path(c.path) + ": " + c.reason);
    EXPECT_EQ(file_error_code(r.error()), c.code);
  }
}

TEST_F(FileTest, OpenRegularFileRefusesLinksPipesAndDevicesWithoutWaiting) {
  fakes::write_file(dir_ / "data", "bytes");
  fs::create_symlink(dir_ / "data", dir_ / "link");
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder");
  auto opened = open_regular_file(dir_ / "data");
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(read_to_end(opened->get()).value(), "bytes");

  struct Case {
    fs::path path;
    std::errc code;
    std::string reason;
  };
  const Case cases[] = {
      {dir_ / "link", std::errc::too_many_symbolic_link_levels, "Too many levels of symbolic links"},
      // Nobody writes to the pipe: a blocking open would never return.
      {dir_ / "pipe", std::errc::invalid_argument, "not a regular file"},
      {"/dev/zero", std::errc::invalid_argument, "not a regular file"},
      {dir_ / "folder", std::errc::invalid_argument, "not a regular file"},
      {dir_ / "missing", std::errc::no_such_file_or_directory, "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = open_regular_file(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().message(), "Failed to open " + quoted_path(c.path) + ": " + c.reason);
    EXPECT_EQ(file_error_code(r.error()), c.code) << c.path;
  }
}

TEST_F(FileTest, ReadToEndReadsNoMoreThanTheLimit) {
  fakes::write_file(dir_ / "data", "0123456789");
  const Fd fd(::open((dir_ / "data").c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(read_to_end(fd.get(), 4).value(), "0123");
  EXPECT_EQ(read_to_end(fd.get()).value(), "456789");
}

// A bounded read takes input that fits whole and refuses the rest, whatever
// kind of file it comes from, having held no more than the bound.
TEST_F(FileTest, ReadWithinABoundTakesWhatFitsAndRefusesWhatDoesNot) {
  fakes::write_file(dir_ / "eight", "01234567");
  fakes::write_file(dir_ / "nine", "012345678");
  // A size the kit would never hold: refused from what the file says of
  // itself, without a read.
  fakes::write_file(dir_ / "sparse", "");
  fs::resize_file(dir_ / "sparse", std::uintmax_t{1} << 40);
  struct Case {
    fs::path path;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {dir_ / "eight", "01234567"},
      {dir_ / "nine", std::nullopt},
      {dir_ / "sparse", std::nullopt},
      // A device that never ends.
      {"/dev/zero", std::nullopt},
      {"/dev/null", ""},
  };
  for (const auto& c : cases) {
    auto read = read_file_within(c.path, 8);
    if (c.text) {
      ASSERT_TRUE(read) << c.path << ": " << read.error().message();
      EXPECT_EQ(*read, *c.text);
      continue;
    }
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().message(), "Failed to read " + quoted_path(c.path) + ": more than 8 bytes");
    EXPECT_TRUE(is_too_large(read.error())) << c.path;
    EXPECT_EQ(file_error_code(read.error()), std::errc::file_too_large);
  }
  auto missing = read_file_within(dir_ / "missing", 8);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(is_too_large(missing.error()));
  EXPECT_EQ(file_error_code(missing.error()), std::errc::no_such_file_or_directory);

  // From where a descriptor stands, not from the file's start.
  const Fd nine(::open((dir_ / "nine").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::lseek(nine.get(), 1, SEEK_SET), 1);
  EXPECT_EQ(read_to_end_within(nine.get(), 8).value(), "12345678");

  // A pipe tells no size: one byte past the bound is what refuses it, and
  // exactly the bound is taken.
  for (const std::size_t written : {std::size_t{8}, std::size_t{9}}) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const Fd reader(ends[0]);
    {
      const Fd writer(ends[1]);
      ASSERT_EQ(write_all(writer.get(), std::string(written, 'x')), 0);
    }
    auto read = read_to_end_within(reader.get(), 8);
    EXPECT_EQ(read.has_value(), written == 8) << written;
    if (!read) {
      EXPECT_EQ(read.error().message(), "more than 8 bytes");
    }
  }
}

TEST_F(FileTest, AtomicWriteReplacesTheFileInOneStep) {
  const fs::path target = dir_ / "settings.yaml";
  fakes::write_file(target, "old contents, longer than the new");
  // A reader that opened the old file keeps seeing it whole: the file is
  // replaced, never rewritten in place.
  std::ifstream reader(target, std::ios::binary);

  ASSERT_TRUE(write_file_atomically(target, "new", FileMode::UmaskDefault).has_value());

  EXPECT_EQ(fakes::read_file(target), "new");
  std::stringstream old;
  old << reader.rdbuf();
  EXPECT_EQ(old.str(), "old contents, longer than the new");
  EXPECT_EQ(fakes::list_dir(dir_), std::vector<std::string>{"settings.yaml"});
}

TEST_F(FileTest, AtomicWriteGivesTheModeAskedForWhateverTheOldFileHad) {
  struct Case {
    FileMode mode;
    mode_t umask;
    mode_t expected;
  };
  const Case cases[] = {
      {FileMode::OwnerOnly, 0, 0600},      {FileMode::OwnerOnly, 022, 0600}, {FileMode::OwnerOnly, 0277, 0600},
      {FileMode::UmaskDefault, 0, 0666}, {FileMode::UmaskDefault, 022, 0644},
      {FileMode::Executable, 0, 0755},   {FileMode::Executable, 077, 0755},  {FileMode::Executable, 0222, 0755},
  };
  const fs::path target = dir_ / "file";
  for (const auto& c : cases) {
    fakes::write_file(target, "old");
    fs::permissions(target, fs::perms(0604));
    const mode_t old_mask = ::umask(c.umask);
    auto r = write_file_atomically(target, "new", c.mode);
    ::umask(old_mask);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(fakes::mode_of(target), c.expected) << "umask " << std::oct << c.umask;
  }
}

TEST_F(FileTest, AtomicWriteCanKeepTheModeOfTheFileItReplaces) {
  const fs::path target = dir_ / "page.html";
  const mode_t old_mask = ::umask(022);
  auto fresh = write_file_atomically(target, "first", FileMode::KeepExisting);
  const mode_t fresh_mode = fakes::mode_of(target);
  fs::permissions(target, fs::perms(0640));
  auto replaced = write_file_atomically(target, "second", FileMode::KeepExisting);
  ::umask(old_mask);
  ASSERT_TRUE(fresh.has_value() && replaced.has_value());
  EXPECT_EQ(fakes::read_file(target), "second");
  EXPECT_EQ(fresh_mode, 0644u);
  EXPECT_EQ(fakes::mode_of(target), 0640u);
}

// A file size limit fails the write half-way through, for root as well.
TEST_F(FileTest, FailedWriteKeepsTheOldFileAndRemovesTheTemporary) {
  const fs::path target = dir_ / "token.json";
  fakes::write_file(target, "old");
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  struct rlimit small = limit;
  small.rlim_cur = 16;
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = write_file_atomically(target, std::string(4096, 'x'), FileMode::OwnerOnly);
  ::setrlimit(RLIMIT_FSIZE, &limit);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Failed to write " + quoted_path(target) + ": File too large");
  EXPECT_EQ(file_error_code(r.error()), std::errc::file_too_large);
  EXPECT_EQ(fakes::read_file(target), "old");
  EXPECT_EQ(fakes::list_dir(dir_), std::vector<std::string>{"token.json"});
}

TEST_F(FileTest, AtomicWriteFailuresLeaveTheFolderAsItWas) {
  fs::create_directories(dir_ / "occupied" / "inside");
  struct Case {
    fs::path target;
    std::errc code;
  };
  const Case cases[] = {
      {dir_ / "occupied", std::errc::is_a_directory},  // the final rename fails
      {dir_ / "missing" / "file", std::errc::no_such_file_or_directory},
  };
  for (const auto& c : cases) {
    auto r = write_file_atomically(c.target, "x", FileMode::OwnerOnly);
    ASSERT_FALSE(r.has_value()) << c.target;
    EXPECT_EQ(file_error_code(r.error()), c.code) << c.target;
    EXPECT_TRUE(r.error().message().starts_with("Failed to write " + quoted_path(c.target) + ": "));
    EXPECT_EQ(fakes::list_dir(dir_), std::vector<std::string>{"occupied"});
    EXPECT_TRUE(fs::is_directory(dir_ / "occupied" / "inside"));
  }
}

TEST_F(FileTest, ConcurrentWritersInSeveralProcessesNeverLeaveATornFile) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 25;
  constexpr std::size_t kSize = 256 * 1024;
  const fs::path target = dir_ / "shared";
  auto payload = [&](int writer) { return std::string(kSize, static_cast<char>('a' + writer)); };
  ASSERT_TRUE(write_file_atomically(target, payload(0), FileMode::OwnerOnly).has_value());

  std::vector<pid_t> writers;
  for (int w = 1; w <= kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int round = 0; round < kRounds; ++round)
        if (!write_file_atomically(target, payload(w), FileMode::OwnerOnly)) ::_exit(1);
      ::_exit(0);
    }
    writers.push_back(pid);
  }

  auto whole = [&](const std::string& bytes) {
    return bytes.size() == kSize && bytes[0] >= 'a' && bytes[0] <= 'a' + kWriters &&
           std::ranges::all_of(bytes, [&](char c) { return c == bytes[0]; });
  };
  std::size_t running = writers.size();
  while (running > 0) {
    auto bytes = read_file(target);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
    ASSERT_TRUE(whole(*bytes)) << "a reader saw a torn file";
    for (pid_t& pid : writers) {
      int status = 0;
      if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed";
        pid = 0;
        --running;
      }
    }
  }
  EXPECT_TRUE(whole(read_file(target).value()));
  EXPECT_EQ(fakes::list_dir(dir_), std::vector<std::string>{"shared"});
}

TEST_F(FileTest, FileLockHoldsAnFlockUntilItIsDestroyed) {
  const fs::path lock_path = dir_ / "config.yaml.lock";
  const mode_t old_mask = ::umask(022);
  auto acquired = FileLock::acquire(lock_path);
  ::umask(old_mask);
  ASSERT_TRUE(acquired.has_value()) << acquired.error().display();
  EXPECT_EQ(fakes::mode_of(lock_path), 0644);
  std::optional<FileLock> held(std::move(*acquired));

  // Another open file of the same lock file, as a second holder has.
  const Fd other(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(other.valid());
  const int rc = ::flock(other.get(), LOCK_EX | LOCK_NB);
  const int err = errno;
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, EWOULDBLOCK);
  held.reset();
  EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
}

TEST_F(FileTest, FileLockMakesASecondProcessWaitForIt) {
  const fs::path lock_path = dir_ / "secrets.yaml.lock";
  int go[2];
  int done[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
  // Forked before this process takes the lock, so the child holds no copy
  // of the locked descriptor (which would keep the lock alive).
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char c = 0;
    if (::read(go[0], &c, 1) != 1) ::_exit(2);
    auto lock = FileLock::acquire(lock_path);
    c = lock ? 'y' : 'n';
    ::_exit(::write(done[1], &c, 1) == 1 ? 0 : 3);
  }
  ::close(go[0]);
  ::close(done[1]);
  const Fd go_write(go[1]);
  const Fd done_read(done[0]);

  std::optional<FileLock> held;
  {
    auto acquired = FileLock::acquire(lock_path);
    ASSERT_TRUE(acquired.has_value()) << acquired.error().display();
    held.emplace(std::move(*acquired));
  }
  struct stat st {};
  ASSERT_EQ(::stat(lock_path.c_str(), &st), 0);
  ASSERT_EQ(::write(go_write.get(), "g", 1), 1);
  for (int i = 0; i < 60000 && !fakes::someone_waits_for_flock(st.st_ino); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fakes::someone_waits_for_flock(st.st_ino)) << "the child never waited for the lock";
  pollfd ready{done_read.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 0), 0) << "the child took the lock while this process held it";

  held.reset();
  char c = 0;
  EXPECT_EQ(::read(done_read.get(), &c, 1), 1);
  EXPECT_EQ(c, 'y');
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(FileTest, FileLockErrorsSayWhatFailed) {
  fs::create_directory(dir_ / "folder");
  struct Case {
    fs::path path;
    std::errc code;
    std::string display;
  };
  const Case cases[] = {
      {dir_ / "missing" / "x.lock", std::errc::no_such_file_or_directory,
       "Failed to open lock file " + quoted_path(dir_ / "missing" / "x.lock") + ": No such file or directory"},
      {dir_ / "folder", std::errc::is_a_directory,
       "Failed to open lock file " + quoted_path(dir_ / "folder") + ": Is a directory"},
  };
  for (const auto& c : cases) {
    auto lock = FileLock::acquire(c.path);
    ASSERT_FALSE(lock.has_value()) << c.path;
    EXPECT_EQ(lock.error().kind, FileLockError::Kind::Open);
    EXPECT_EQ(lock.error().code, c.code);
    EXPECT_EQ(lock.error().display(), c.display);
  }
  EXPECT_EQ(fakes::list_dir(dir_), std::vector<std::string>{"folder"});
}

}  // namespace
}  // namespace nuvex::base
