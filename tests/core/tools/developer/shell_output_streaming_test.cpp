#include "core/tools/developer/shell_output_streaming.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/channel.hpp"
#include "base/utf8.hpp"

namespace nuvex::tools::developer {
namespace {

using Stream = ShellOutputStream;
using Chunk = ShellOutputNotificationChunk;
using Params = ShellOutputNotificationParams;

constexpr auto kOut = ShellOutputStream::Stdout;
constexpr auto kErr = ShellOutputStream::Stderr;

struct Emitter {
  explicit Emitter(std::size_t capacity = 1024) : channel(base::channel<mcp::ServerNotification>(capacity)) {}

  // Everything sent so far, read back through the front ends' reader.
  std::vector<Params> received() {
    std::vector<Params> out;
    while (auto n = channel.receiver.try_recv()) {
      auto params = parse_shell_output_notification(*n);
      EXPECT_TRUE(params) << n->method;
      if (params) out.push_back(std::move(*params));
    }
    return out;
  }

  base::Channel<mcp::ServerNotification> channel;
};

TEST(ShellOutputBatcher, SendsTheFirstLineAtOnceThenBatchesRunsOfOneStream) {
  Emitter emitter;
  ShellOutputBatcher batcher(emitter.channel.sender);
  EXPECT_TRUE(batcher.push_line(kOut, "one"));
  EXPECT_FALSE(batcher.push_line(kOut, "two\r"));
  EXPECT_FALSE(batcher.push_line(kErr, "three\r\r"));
  EXPECT_FALSE(batcher.push_line(kErr, ""));
  EXPECT_FALSE(batcher.push_line(kOut, "five"));
  batcher.flush();
  batcher.flush();
  EXPECT_EQ(emitter.received(),
            (std::vector<Params>{{1, {{kOut, "one\n"}}, false},
                                 {2, {{kOut, "two\n"}, {kErr, "three\r\n\n"}, {kOut, "five\n"}}, false}}));

  // 16 KiB pending go out without waiting for a tick.
  EXPECT_FALSE(batcher.push_line(kOut, std::string(16000, 'a')));
  EXPECT_TRUE(batcher.push_line(kOut, std::string(400, 'b')));
  const auto sent = emitter.received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].sequence, 3u);
  EXPECT_EQ(sent[0].chunks[0].output.size(), 16402u);
}

TEST(ShellOutputBatcher, StopsStreamingAtTheCapWithOneTruncatedNotification) {
  Emitter emitter;
  ShellOutputBatcher batcher(emitter.channel.sender);
  const std::string line(999, 'x');
  int pushed = 0;
  while (!batcher.truncated()) {
    batcher.push_line(kOut, line);
    ++pushed;
  }
  // 262 lines of 1000 bytes fit, the 263rd does not.
  EXPECT_EQ(pushed, 263);
  EXPECT_FALSE(batcher.push_line(kOut, "later"));
  batcher.flush();
  const auto sent = emitter.received();
  ASSERT_GE(sent.size(), 2u);
  std::size_t streamed = 0;
  for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
    EXPECT_EQ(sent[i].sequence, i + 1);
    EXPECT_FALSE(sent[i].truncated);
    for (const auto& chunk : sent[i].chunks) streamed += chunk.output.size();
  }
  EXPECT_EQ(streamed, 262000u);
  EXPECT_EQ(sent.back(), (Params{sent.size(), {}, true}));

  // A line that can never fit ends the streaming before it has all arrived.
  Emitter other;
  ShellOutputBatcher pieces(other.channel.sender);
  EXPECT_TRUE(pieces.push_piece({kErr, "start", true, true}));
  EXPECT_FALSE(pieces.push_piece({kErr, std::string(200000, 'y'), true, false}));
  EXPECT_TRUE(pieces.push_piece({kErr, std::string(70000, 'y'), false, false}));
  EXPECT_FALSE(pieces.push_piece({kErr, "end", false, true}));
  EXPECT_EQ(other.received(), (std::vector<Params>{{1, {{kErr, "start\n"}}, false}, {2, {}, true}}));
}

TEST(ShellOutputBatcher, AFullChannelDropsNotificationsAndTheSequenceShowsTheGap) {
  Emitter emitter(1);
  ShellOutputBatcher batcher(emitter.channel.sender);
  batcher.push_line(kOut, "a");
  batcher.push_line(kOut, "b");
  batcher.flush();  // dropped: the channel still holds the first
  EXPECT_EQ(emitter.received(), (std::vector<Params>{{1, {{kOut, "a\n"}}, false}}));
  batcher.push_line(kOut, "c");
  batcher.flush();
  EXPECT_EQ(emitter.received(), (std::vector<Params>{{3, {{kOut, "c\n"}}, false}}));

  // A closed channel drops them too, without complaint.
  emitter.channel.receiver = base::channel<mcp::ServerNotification>(1).receiver;
  batcher.push_line(kOut, "d");
  batcher.flush();
  EXPECT_EQ(batcher.sequence(), 4u);
}

// ---- the collector ----

struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    read_end = base::Fd(fds[0]);
    write_end = base::Fd(fds[1]);
  }
  void write(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t n = ::write(write_end.get(), bytes.data(), bytes.size());
      if (n <= 0) throw std::runtime_error("write");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  base::Fd read_end;
  base::Fd write_end;
};

struct Line {
  Stream stream;
  std::string text;
  bool operator==(const Line&) const = default;
};

// Runs the collector over what the writer writes; the lines it handed on,
// with their pieces put back together.
struct Collected {
  std::vector<Line> lines;
  std::vector<std::string> pieces;
  base::Result<void> result;
};

template <class Writer>
Collected collect(Writer writer, std::optional<ToolCallNotificationEmitter> emitter = std::nullopt) {
  Pipe out;
  Pipe err;
  Collected collected{{}, {}, {}};
  std::thread writing([&, w = std::move(writer)]() mutable {
    w(out, err);
    out.write_end.reset();
    err.write_end.reset();
  });
  std::string open[2];
  const OutputSink sink = [&](Stream stream, std::string_view run) {
    collected.pieces.emplace_back(run);
    std::string& text = open[stream == kOut ? 0 : 1];
    text += run;
    for (std::size_t nl; (nl = text.find('\n')) != std::string::npos; text.erase(0, nl + 1))
      collected.lines.push_back({stream, text.substr(0, nl)});
  };
  collected.result = collect_tagged_lines(std::move(out.read_end), std::move(err.read_end), sink, std::move(emitter));
  writing.join();
  return collected;
}

TEST(CollectTaggedLines, SplitsBothStreamsIntoLinesAndRepairsInvalidText) {
  Emitter emitter;
  auto collected = collect(
      [](Pipe& out, Pipe& err) {
        out.write("first\nsec");
        out.write("ond\r\n\nbad \xFF\xC3 byte\n");
        err.write("oops\n");
        out.write("no newline");
      },
      emitter.channel.sender);
  ASSERT_TRUE(collected.result);
  // The order between the two pipes is the order of reading; within one it is fixed.
  auto of = [&](Stream stream) {
    std::vector<std::string> texts;
    for (const auto& line : collected.lines)
      if (line.stream == stream) texts.push_back(line.text);
    return texts;
  };
  const std::string replacement = "\xEF\xBF\xBD";
  EXPECT_EQ(of(kOut), (std::vector<std::string>{"first", "second\r", "", "bad " + replacement + replacement + " byte",
                                                "no newline"}));
  EXPECT_EQ(of(kErr), std::vector<std::string>{"oops"});
  // The streamed copy has the carriage return stripped and the same repairs.
  std::string streamed_out;
  std::string streamed_err;
  for (const auto& params : emitter.received())
    for (const auto& chunk : params.chunks) (chunk.stream == kOut ? streamed_out : streamed_err) += chunk.output;
  EXPECT_EQ(streamed_out, "first\nsecond\n\nbad " + replacement + replacement + " byte\nno newline\n");
  EXPECT_EQ(streamed_err, "oops\n");

  // A newline at the very end gives no empty last line; no output, no lines.
  EXPECT_EQ(collect([](Pipe& out, Pipe&) { out.write("a\n"); }).lines, (std::vector<Line>{{kOut, "a"}}));
  EXPECT_TRUE(collect([](Pipe&, Pipe&) {}).lines.empty());
}

TEST(CollectTaggedLines, HandsALongLineOnInPiecesThatNeverSplitACharacter) {
  // Three-byte characters after one ASCII byte: no piece boundary at 64 KiB
  // falls between characters by chance.
  std::string line = "a";
  while (line.size() < 2000000) line += "\xE2\x82\xAC";
  auto collected = collect([&](Pipe& out, Pipe&) {
    out.write(line);
    out.write("\nnext\n");
  });
  ASSERT_TRUE(collected.result);
  EXPECT_EQ(collected.lines, (std::vector<Line>{{kOut, line}, {kOut, "next"}}));
  EXPECT_GT(collected.pieces.size(), 3u);
  for (const auto& piece : collected.pieces) {
    // Runs end in a newline except the pieces of a long line.
    if (!piece.ends_with('\n')) {
      EXPECT_GE(piece.size(), kMaxLinePiece - 3);
    }
    EXPECT_LT(piece.size(), 2 * kMaxLinePiece);
    EXPECT_TRUE(base::is_valid_utf8(piece));
  }
}

TEST(CollectTaggedLines, ReturnsAsSoonAsItIsStoppedEvenWhileAPipeStaysOpen) {
  Pipe out;
  Pipe err;
  out.write("kept\n");
  const base::Fd stop(::eventfd(0, EFD_CLOEXEC));
  std::thread stopper([&] {
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(stop.get(), &one, sizeof one), 8);
  });
  auto result = collect_tagged_lines(
      std::move(out.read_end), std::move(err.read_end), [](Stream, std::string_view) {}, std::nullopt, stop.get());
  stopper.join();
  EXPECT_TRUE(result);
}

}  // namespace
}  // namespace nuvex::tools::developer
