#include "jsonrpc/byte_stream.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

namespace nuvex::jsonrpc {
namespace {

// Reads until the end of the stream.
std::string read_all(ByteReader& reader) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = reader.read(buf);
    EXPECT_TRUE(n.has_value()) << n.error().message();
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

struct FdPair {
  base::Fd read;
  base::Fd write;
};

FdPair os_pipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {base::Fd(fds[0]), base::Fd(fds[1])};
}

TEST(MemoryPipe, CarriesAMessageLargerThanItsCapacity) {
  auto pipe = memory_pipe(64 * 1024);
  std::string message(200 * 1024, '\0');
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>('a' + i % 26);
  std::thread writer([&] {
    EXPECT_TRUE(pipe.writer->write_all(message).has_value());
    pipe.writer.reset();
  });
  const std::string got = read_all(*pipe.reader);
  writer.join();
  EXPECT_EQ(got, message);
}

TEST(MemoryPipe, EndsAndBreaksWithItsEnds) {
  {
    auto pipe = memory_pipe();
    ASSERT_TRUE(pipe.writer->write_all("left over").has_value());
    pipe.writer.reset();
    EXPECT_EQ(read_all(*pipe.reader), "left over");
  }
  {
    auto pipe = memory_pipe(4);
    pipe.reader.reset();
    auto r = pipe.writer->write_all("x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "broken pipe");
  }
  {
    // A writer blocked on a full pipe fails once its reader goes.
    auto pipe = memory_pipe(4);
    auto blocked = std::async(std::launch::async, [&] { return pipe.writer->write_all("more than four"); });
    char buf[2];
    ASSERT_EQ(pipe.reader->read(buf).value(), 2u);
    pipe.reader.reset();
    EXPECT_FALSE(blocked.get().has_value());
  }
}

TEST(MemoryPipe, CloseAndInterruptWakeTheBlockedEnd) {
  auto pipe = memory_pipe(4);
  auto reading = std::async(std::launch::async, [&] {
    char buf[8];
    return pipe.reader->read(buf);
  });
  pipe.reader->interrupt();
  EXPECT_EQ(reading.get().value(), 0u);
  char buf[8];
  EXPECT_EQ(pipe.reader->read(buf).value(), 0u);

  auto other = memory_pipe(4);
  ASSERT_TRUE(other.writer->write_all("full").has_value());
  auto writing = std::async(std::launch::async, [&] { return other.writer->write_all("more"); });
  other.writer->close();
  EXPECT_FALSE(writing.get().has_value());
  EXPECT_EQ(read_all(*other.reader), "full");
}

TEST(FdReader, EndsWhenTheEndDescriptorFiresAfterDrainingWhatIsThere) {
  auto [r, w] = os_pipe();
  base::Fd exited(::eventfd(0, EFD_CLOEXEC));
  const int exited_fd = exited.get();
  auto reader = fd_reader(std::move(r), std::move(exited));
  ASSERT_EQ(::write(w.get(), "last words", 10), 10);
  const std::uint64_t one = 1;
  ASSERT_EQ(::write(exited_fd, &one, sizeof one), 8);
  // `w` stays open, as a descendant holding the pipe would keep it.
  EXPECT_EQ(read_all(*reader), "last words");
}

TEST(FdReader, EndsWhenARealChildExitsWhileThePipeStaysOpen) {
  auto [r, w] = os_pipe();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(0);
  base::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ASSERT_TRUE(pidfd.valid());
  auto reader = fd_reader_until(std::move(r), pidfd.get());
  EXPECT_EQ(read_all(*reader), "");
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST(FdReader, InterruptWakesABlockedRead) {
  auto [r, w] = os_pipe();
  auto reader = fd_reader(std::move(r));
  auto reading = std::async(std::launch::async, [&] {
    char buf[8];
    return reader->read(buf);
  });
  reader->interrupt();
  EXPECT_EQ(reading.get().value(), 0u);
}

TEST(FdWriter, ABrokenPipeIsAnErrorNotASignal) {
  auto [r, w] = os_pipe();
  auto writer = fd_writer(std::move(w));
  r.reset();
  auto written = writer->write_all("nobody reads this");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "broken pipe");
  // Nothing is left behind: no signal pending, none blocked.
  sigset_t pending, mask;
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_EQ(::sigismember(&pending, SIGPIPE), 0);
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
  EXPECT_EQ(::sigismember(&mask, SIGPIPE), 0);

  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto socket_writer = fd_writer(base::Fd(sv[0]));
  ::close(sv[1]);
  EXPECT_FALSE(socket_writer->write_all("nobody reads this either").has_value());
}

TEST(FdWriter, CloseWakesAWriteBlockedOnAFullPipeAndEndsTheStream) {
  auto [r, w] = os_pipe();
  auto writer = fd_writer(std::move(w));
  const std::string big(1 << 20, 'x');  // far more than a pipe holds
  auto writing = std::async(std::launch::async, [&] { return writer->write_all(big); });
  char buf[1];
  ASSERT_EQ(::read(r.get(), buf, 1), 1);  // the writer has started
  writer->close();
  auto written = writing.get();
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "stream closed");
  EXPECT_FALSE(writer->write_all("later").has_value());

  // The reader sees the end once it has taken what was written.
  auto reader = fd_reader(std::move(r));
  EXPECT_LT(read_all(*reader).size(), big.size());
}

TEST(FdStreams, CarryBytesBothWays) {
  auto [r, w] = os_pipe();
  auto reader = fd_reader(std::move(r));
  auto writer = fd_writer(std::move(w));
  const std::string message(300 * 1024, 'm');
  std::thread t([&] {
    EXPECT_TRUE(writer->write_all(message).has_value());
    writer->close();
  });
  EXPECT_EQ(read_all(*reader), message);
  t.join();
}

}  // namespace
}  // namespace nuvex::jsonrpc
