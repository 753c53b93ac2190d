#include "cli/session/cancellable_stdin.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "fakes/temp_dir.hpp"

namespace nuvex::cli::cancellable_stdin {
namespace {

// A pipe standing in for standard input; the test writes into `write_end`.
struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  void send(std::string_view bytes) const { ASSERT_EQ(::write(write_end, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  void close_writer() {
    ::close(write_end);
    write_end = -1;
  }
  int flags() const { return ::fcntl(read_end, F_GETFL); }
  int read_end = -1;
  int write_end = -1;
};

TEST(CancellableStdin, ReadsLinesAndRestoresTheFlagsAfterData) {
  Pipe in;
  const int before = in.flags();
  in.send("first\nsecond\nrest");
  in.close_writer();
  {
    auto input = Input::open(base::CancellationToken{}, in.read_end);
    ASSERT_TRUE(input) << input.error().message();
    EXPECT_NE(in.flags() & O_NONBLOCK, 0);
    EXPECT_EQ(input->read_line().value(), "first\n");
    EXPECT_EQ(input->read_line().value(), "second\n");
    EXPECT_EQ(input->read_line().value(), "rest");
    EXPECT_EQ(input->read_line().value(), "");
  }
  EXPECT_EQ(in.flags(), before);
}

TEST(CancellableStdin, CancellationEndsAPendingReadAndRestoresTheFlags) {
  Pipe in;
  const int before = in.flags();
  base::CancellationToken token;
  {
    auto input = Input::open(token, in.read_end);
    ASSERT_TRUE(input);
    std::thread canceller([&] { token.cancel(); });
    auto line = input->read_line();
    canceller.join();
    ASSERT_FALSE(line);
    EXPECT_TRUE(is_interrupted(line.error()));
    // Once cancelled, data that arrives later is left unread.
    in.send("late\n");
    EXPECT_TRUE(is_interrupted(input->fill_buf().error()));
  }
  EXPECT_EQ(in.flags(), before);
}

TEST(CancellableStdin, ReadErrorsAreReturnedAndTheFlagsStillRestored) {
  fakes::TempDir dir;
  int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  const int before = ::fcntl(folder, F_GETFL);
  {
    auto input = Input::open(base::CancellationToken{}, folder);
    ASSERT_TRUE(input);
    auto data = input->fill_buf();
    ASSERT_FALSE(data);
    EXPECT_FALSE(is_interrupted(data.error()));
    ASSERT_TRUE(data.error().find<std::error_code>());
    EXPECT_EQ(data.error().find<std::error_code>()->value(), EISDIR);
  }
  EXPECT_EQ(::fcntl(folder, F_GETFL), before);
  ::close(folder);
}

TEST(CancellableStdin, AFailedOpenReleasesTheInputForTheNextReader) {
  auto bad = Input::open(base::CancellationToken{}, 987654);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().find<std::error_code>()->value(), EBADF);

  Pipe in;
  in.send("x\n");
  auto good = Input::open(base::CancellationToken{}, in.read_end);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->read_line().value(), "x\n");
}

TEST(CancellableStdin, AnInputThatWasAlreadyNonBlockingStaysSo) {
  Pipe in;
  ::fcntl(in.read_end, F_SETFL, in.flags() | O_NONBLOCK);
  const int before = in.flags();
  { auto input = Input::open(base::CancellationToken{}, in.read_end); }
  EXPECT_EQ(in.flags(), before);
}

}  // namespace
}  // namespace nuvex::cli::cancellable_stdin
