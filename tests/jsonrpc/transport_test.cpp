#include "jsonrpc/transport.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "fakes/memory_transport.hpp"

namespace nuvex::jsonrpc {
namespace {

// Hands out a text in chunks of a fixed size, then its end.
class ChunkReader final : public ByteReader {
 public:
  ChunkReader(std::string text, std::size_t chunk) : text_(std::move(text)), chunk_(chunk) {}
  base::Result<std::size_t> read(std::span<char> buffer) override {
    const std::size_t n = std::min({chunk_, buffer.size(), text_.size() - pos_});
    std::memcpy(buffer.data(), text_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void interrupt() override { pos_ = text_.size(); }

 private:
  std::string text_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

std::unique_ptr<Transport> reading(std::string text, std::size_t chunk, std::size_t max = kMaxMessageBytes) {
  return line_transport(std::make_unique<ChunkReader>(std::move(text), chunk), memory_pipe().writer, max);
}

struct Received {
  std::vector<std::string> messages;
  std::optional<std::string> error;
};

Received receive_all(Transport& t) {
  Received out;
  for (;;) {
    auto m = t.receive();
    if (!m) {
      out.error = m.error().message();
      EXPECT_FALSE(t.receive().value().has_value()) << "the connection is over after an error";
      return out;
    }
    if (!*m) return out;
    out.messages.push_back(std::get<std::string>(std::move(**m)));
  }
}

TEST(LineTransport, SplitsLinesWhereverTheStreamIsCut) {
  const std::string big(100 * 1024, 'b');  // longer than one read
  const std::string text = "{\"a\":1}\n\n\r\n{\"b\":2}\r\n" + big + "\nlast\nunterminated";
  const std::vector<std::string> expected = {"{\"a\":1}", "{\"b\":2}", big, "last"};
  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{8},
                            std::size_t{64 * 1024}, text.size()}) {
    auto t = reading(text, chunk);
    auto got = receive_all(*t);
    EXPECT_EQ(got.messages, expected) << "chunk " << chunk;
    EXPECT_FALSE(got.error) << "chunk " << chunk;
  }
  for (std::size_t chunk = 1; chunk <= 24; ++chunk) {
    auto t = reading("{\"a\":1}\r\n\n{\"b\":2}\n", chunk);
    EXPECT_EQ(receive_all(*t).messages, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"})) << chunk;
  }
}

// A line of megabytes grows its buffer in large steps and is handed over
// with the buffer, wherever it starts and whatever follows it.
TEST(LineTransport, LongLinesArriveWholeWithTheirNeighbours) {
  std::string huge(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < huge.size(); ++i) huge[i] = static_cast<char>('a' + i % 26);
  const std::string text = "{\"a\":1}\n" + huge + "\r\n" + huge.substr(5) + "\nnext\n";
  const std::vector<std::string> expected = {"{\"a\":1}", huge, huge.substr(5), "next"};
  for (std::size_t chunk : {std::size_t{7}, std::size_t{64 * 1024}, std::size_t{1024 * 1024 + 3}, text.size()}) {
    auto t = reading(text, chunk);
    auto got = receive_all(*t);
    EXPECT_TRUE(got.messages == expected) << "chunk " << chunk;
    EXPECT_FALSE(got.error) << "chunk " << chunk;
  }
  const std::size_t limit = 2 * 1024 * 1024;
  for (std::size_t chunk : {std::size_t{64 * 1024}, text.size()}) {
    auto fits = reading(huge.substr(0, limit) + "\n", chunk, limit);
    EXPECT_EQ(receive_all(*fits).messages.size(), 1u);
    auto over = reading("{\"a\":1}\n" + huge + "\n", chunk, limit);
    auto got = receive_all(*over);
    EXPECT_EQ(got.messages, std::vector<std::string>{"{\"a\":1}"});
    EXPECT_EQ(got.error, "message longer than 2097152 bytes");
  }
  // A long line cut off by the end of the stream is no message; the
  // transport goes while its buffer is still being grown for it.
  for (std::size_t chunk : {std::size_t{64 * 1024}, text.size()}) {
    auto cut = reading("{\"a\":1}\n" + huge, chunk);
    auto got = receive_all(*cut);
    EXPECT_EQ(got.messages, std::vector<std::string>{"{\"a\":1}"});
    EXPECT_FALSE(got.error);
  }
}

TEST(LineTransport, AMessageOverTheLimitEndsTheConnection) {
  struct Case {
    std::string text;
    std::vector<std::string> messages;
    bool fails;
  };
  const Case cases[] = {
      {"0123456789\n0123456789\r\n", {"0123456789", "0123456789"}, false},
      {"ok\n01234567890\nnever\n", {"ok"}, true},
      {"ok\n01234567890\r\nnever\n", {"ok"}, true},
      {"ok\n" + std::string(100, 'x'), {"ok"}, true},  // no newline in sight
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, c.text.size()}) {
      auto t = reading(c.text, chunk, 10);
      auto got = receive_all(*t);
      EXPECT_EQ(got.messages, c.messages) << c.text << " chunk " << chunk;
      EXPECT_EQ(got.error, c.fails ? std::optional<std::string>("message longer than 10 bytes") : std::nullopt)
          << c.text;
    }
  }
}

TEST(LineTransport, ConcurrentSendsArriveAsWholeLines) {
  auto [a, b] = fakes::connected_transports(512);
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i) {
    senders.emplace_back([&, i] {
      for (int j = 0; j < 50; ++j)
        EXPECT_TRUE(a->send(std::to_string(i) + std::string(100 + j, static_cast<char>('a' + i))).has_value());
    });
  }
  std::set<std::string> got;
  for (int n = 0; n < 8 * 50; ++n) {
    auto m = b->receive();
    ASSERT_TRUE(m.has_value() && m->has_value());
    const std::string& line = std::get<std::string>(**m);
    const char c = static_cast<char>('a' + (line[0] - '0'));
    EXPECT_EQ(line.find_first_not_of(c, 1), std::string::npos) << "interleaved: " << line;
    got.insert(line);
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(got.size(), 8u * 50u);
}

TEST(LineTransport, CloseWakesTheReceiverAndEndsThePeersStream) {
  auto [a, b] = fakes::connected_transports();
  auto waiting = std::async(std::launch::async, [&] { return a->receive(); });
  a->close();
  auto got = waiting.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_FALSE(a->send("{}").has_value());
  EXPECT_FALSE(b->receive().value().has_value());
}

// A peer that never reads: the first message fills the pipe and waits; the
// callers' tokens end their waits.
TEST(LineTransportCancel, WritesToAPeerThatDoesNotReadEndWithTheCallersToken) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  base::Fd unread(fds[0]);
  auto in = memory_pipe();
  auto t = line_transport(std::move(in.reader), fd_writer(base::Fd(fds[1])));

  base::CancellationToken first_token, second_token;
  // Whatever fails below, no sender is left blocked when the futures go.
  base::CancelOnDrop stop_first(first_token), stop_second(second_token);
  auto first = std::async(std::launch::async, [&] { return t->send(std::string(1 << 20, 'x'), first_token); });
  // Once the pipe is full the first sender is stuck in its write.
  const int capacity = ::fcntl(unread.get(), F_GETPIPE_SZ);
  int queued = 0;
  for (int i = 0; i < 5000 && queued < capacity; ++i) {
    ::ioctl(unread.get(), FIONREAD, &queued);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(queued, capacity);
  // The second sender waits behind the first and has written nothing.
  auto second = std::async(std::launch::async, [&] { return t->send("small", second_token); });
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  second_token.cancel();
  auto refused = second.get();
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().find<WriteCancelled>(), nullptr);
  EXPECT_FALSE(refused.error().find<WriteCancelled>()->partial);

  first_token.cancel();
  auto cut = first.get();
  ASSERT_FALSE(cut);
  ASSERT_NE(cut.error().find<WriteCancelled>(), nullptr);
  EXPECT_TRUE(cut.error().find<WriteCancelled>()->partial);
  // Half a message garbles the stream: the connection is over.
  EXPECT_FALSE(t->send("after"));
}

TEST(LineTransportCancel, AMessageWithRoomIsWrittenEvenWithACancelledToken) {
  auto out = memory_pipe();
  auto in = memory_pipe();
  auto t = line_transport(std::move(in.reader), std::move(out.writer));
  base::CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_TRUE(t->send("fits", cancelled));
  char buf[16];
  auto n = out.reader->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(buf, *n), "fits\n");
}

}  // namespace
}  // namespace nuvex::jsonrpc
