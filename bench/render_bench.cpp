// Streaming Markdown rendering: the buffer alone (mixed Markdown and an
// adversarial long line after an unclosed "**", at three sizes to show the
// cost per byte stays flat), then the whole streaming render into a pty next
// to `cat` of the same bytes into the same kind of pty. Prints a table.

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli/session/output/markdown.hpp"
#include "cli/session/output/markdown_buffer.hpp"

namespace {

using nuvex::cli::output::CodeBlockLimits;
using nuvex::cli::output::MarkdownBuffer;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 16;

std::string mixed_markdown(std::size_t size) {
  std::string out;
  for (std::size_t i = 0; out.size() < size; ++i) {
    std::string n = std::to_string(i);
    switch (i % 7) {
      case 0: out += "## Section " + n + "\n\n"; break;
      case 1:
        out += "Paragraph " + n + " with **bold text**, *emphasis*, `inline_code(" + n +
               ")` and a [link](https://example.com/" + n + "). More words follow to make a longer line.\n\n";
        break;
      case 2: out += "- item " + n + " with ~~strike~~\n- another item with _underscores_\n\n"; break;
      case 3: out += "| col a | col b |\n|---|--:|\n| " + n + " | value |\n\n"; break;
      case 4: out += "```python\ndef f" + n + "(x):\n    return x * " + n + "  # comment\n```\n\n"; break;
      case 5: out += "> quoted " + n + " \\*escaped\\*\n\n"; break;
      default: out += "Unicode: caf\u00e9 \u65e5\u672c\u8a9e \u2192 \u2713 and a plain sentence to finish.\n\n"; break;
    }
  }
  out.resize(size);
  return out;
}

std::string adversarial_line(std::size_t size) {
  std::string out = "**";
  while (out.size() < size) out += "lorem ipsum dolor sit amet ";
  out.resize(size);
  return out;
}

// Seconds to push the text through a buffer in 16-byte chunks (best of runs).
double buffer_seconds(const std::string& text, int runs) {
  double best = 1e9;
  for (int r = 0; r < runs; ++r) {
    MarkdownBuffer buffer(CodeBlockLimits{std::nullopt, 20});
    std::size_t released = 0;
    auto start = Clock::now();
    for (std::size_t i = 0; i < text.size(); i += kChunk) {
      if (auto out = buffer.push_view(std::string_view(text).substr(i, kChunk))) released += out->size();
    }
    released += buffer.take_all().size();
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (released != text.size()) std::fprintf(stderr, "bytes lost: %zu of %zu\n", released, text.size());
    best = std::min(best, s);
  }
  return best;
}

// Reads the master side until `done` is set and nothing is left.
struct Drain {
  int master;
  std::atomic<bool> done{false};
  std::atomic<std::size_t> bytes{0};
  std::thread thread;

  explicit Drain(int fd) : master(fd) {
    thread = std::thread([this] {
      char buf[1 << 16];
      while (true) {
        pollfd p{master, POLLIN, 0};
        int ready = ::poll(&p, 1, 20);
        if (ready > 0) {
          ssize_t n = ::read(master, buf, sizeof buf);
          if (n > 0) {
            bytes += static_cast<std::size_t>(n);
            continue;
          }
          if (n < 0 && errno == EINTR) continue;
          break;  // EIO once the slave side is closed
        }
        if (ready == 0 && done) break;
      }
    });
  }
  void finish() {
    done = true;
    thread.join();
  }
};

struct Pty {
  int master = -1;
  int slave = -1;
  Pty() {
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
      std::perror("openpty");
      std::exit(1);
    }
  }
};

double cat_seconds(const std::filesystem::path& file) {
  Pty pty;
  Drain drain(pty.master);
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pty.slave, STDOUT_FILENO);
    ::execlp("cat", "cat", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(pty.slave);
  drain.finish();
  ::close(pty.master);
  return s;
}

// The streaming render with standard output on a pty.
double render_seconds(const std::string& text, int saved_stdout) {
  Pty pty;
  Drain drain(pty.master);
  ::dup2(pty.slave, STDOUT_FILENO);
  auto start = Clock::now();
  MarkdownBuffer buffer(CodeBlockLimits{std::nullopt, 20});
  auto theme = nuvex::cli::output::Theme::Ansi;
  for (std::size_t i = 0; i < text.size(); i += kChunk)
    nuvex::cli::output::print_markdown_streamed(buffer, std::string_view(text).substr(i, kChunk), theme);
  nuvex::cli::output::flush_markdown_buffer_current_theme(buffer);
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  ::dup2(saved_stdout, STDOUT_FILENO);
  ::close(pty.slave);
  drain.finish();
  ::close(pty.master);
  return s;
}

}  // namespace

int main() {
  // Keep freed memory in the heap, so that every size runs on memory that is
  // already mapped; otherwise the larger inputs alone pay the page faults of
  // fresh mappings at every repetition, which says nothing about the scan.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
  // Nothing here may read the user's settings.
  auto root = std::filesystem::temp_directory_path() / ("nuvex-render-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  ::setenv("NUVEX_PATH_ROOT", root.c_str(), 1);
  ::unsetenv("NO_COLOR");
  ::unsetenv("NUVEX_CLI_THEME");

  // Sizes take turns, so that a change of clock speed on a shared machine
  // touches every size alike; the best run of each counts.
  constexpr int kRuns = 9;
  const std::size_t sizes[] = {std::size_t{256} << 10, std::size_t{1} << 20, std::size_t{4} << 20};
  std::printf("MarkdownBuffer alone, %zu-byte chunks (best of %d, sizes interleaved)\n", kChunk, kRuns);
  std::printf("%-12s %10s %12s %10s\n", "input", "size", "ns/byte", "MB/s");
  for (auto [name, make] : {std::pair{"mixed", &mixed_markdown}, std::pair{"adversarial", &adversarial_line}}) {
    std::vector<std::string> texts;
    for (std::size_t size : sizes) texts.push_back(make(size));
    std::vector<double> best(texts.size(), 1e9);
    for (int r = 0; r < kRuns; ++r) {
      for (std::size_t k = 0; k < texts.size(); ++k) best[k] = std::min(best[k], buffer_seconds(texts[k], 1));
    }
    std::vector<double> per_byte;
    for (std::size_t k = 0; k < texts.size(); ++k) {
      per_byte.push_back(best[k] * 1e9 / static_cast<double>(sizes[k]));
      std::printf("%-12s %9zuK %12.2f %10.1f\n", name, sizes[k] >> 10, per_byte.back(), sizes[k] / best[k] / 1e6);
    }
    auto [lo, hi] = std::ranges::minmax(per_byte);
    std::printf("%-12s per-byte spread across sizes: %.1f%%\n", name, (hi - lo) / lo * 100.0);
  }

  std::string answer = mixed_markdown(std::size_t{1} << 20);
  auto file = root / "answer.md";
  {
    FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(answer.data(), 1, answer.size(), f);
    std::fclose(f);
  }
  int saved_stdout = ::dup(STDOUT_FILENO);
  std::vector<double> render, cat;
  for (int r = 0; r < 5; ++r) {
    render.push_back(render_seconds(answer, saved_stdout));
    cat.push_back(cat_seconds(file));
  }
  std::ranges::sort(render);
  std::ranges::sort(cat);
  double mb = static_cast<double>(answer.size()) / 1e6;
  std::printf("\nStreaming render into a pty, 1 MB answer in %zu-byte chunks (median of 5)\n", kChunk);
  std::printf("%-28s %10.1f MB/s\n", "buffer + print_markdown", mb / render[2]);
  std::printf("%-28s %10.1f MB/s\n", "cat", mb / cat[2]);
  std::printf("%-28s %10.2f\n", "render / cat", cat[2] / render[2]);
  std::filesystem::remove_all(root);
  return 0;
}
