#include "providers/cli_child.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/file.hpp"
#include "jsonrpc/byte_stream.hpp"
#include "store/config/search_paths.hpp"

namespace nuvex::providers::cli {

namespace {

std::mutex source_lock;
SecretNamesSource& secret_names_source() {
  static SecretNamesSource* const source = new SecretNamesSource();
  return *source;
}

std::string os_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

base::Fd make_eventfd() { return base::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

void signal_eventfd(const base::Fd& fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd.get(), &one, sizeof one);
}

// Shared by the child and its drain thread, which may outlive it by a moment.
struct StderrTail {
  mutable std::mutex lock;
  std::string text;

  void append(std::string_view bytes) {
    std::lock_guard lk(lock);
    text.append(bytes);
    if (text.size() > 2 * kStderrTail) text.erase(0, text.size() - kStderrTail);
  }
  std::string tail() const {
    std::lock_guard lk(lock);
    return text.size() > kStderrTail ? text.substr(text.size() - kStderrTail) : text;
  }
};

// Reads standard error to its end, or until `stop` fires (the child was
// dropped while a descendant holds the pipe).
void drain_stderr(base::Fd fd, std::shared_ptr<base::Fd> stop, std::shared_ptr<StderrTail> tail,
                  std::function<void(std::string_view)> on_stderr) {
  char buf[8192];
  for (;;) {
    pollfd fds[2] = {{fd.get(), POLLIN, 0}, {stop->get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      if (on_stderr) on_stderr({});
      return;
    }
    if (fds[1].revents != 0) {
      if (on_stderr) on_stderr({});
      return;
    }
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      const std::string_view piece(buf, static_cast<std::size_t>(n));
      tail->append(piece);
      if (on_stderr) on_stderr(piece);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      if (on_stderr) on_stderr({});
      return;
    }
  }
}

}  // namespace

void install_secret_names_source(SecretNamesSource source) {
  std::lock_guard lk(source_lock);
  secret_names_source() = std::move(source);
}

std::optional<std::vector<std::string>> installed_secret_names() {
  SecretNamesSource source;
  {
    std::lock_guard lk(source_lock);
    source = secret_names_source();
  }
  if (!source) return std::nullopt;
  return source();
}

// "30 s", or "200 ms" for a part of a second.
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

std::string silence_text(std::chrono::milliseconds bound) {
  return fmt::format("sent nothing for {}", duration_text(bound));
}

std::string silent_program_text(std::string_view label, const std::filesystem::path& program, std::string_view silence) {
  return fmt::format("{} {} {} and was stopped", label, base::quoted_path(program), silence);
}

struct CliChild::State {
  base::Child child;
  std::filesystem::path program;
  std::optional<std::chrono::milliseconds> silence;
  std::unique_ptr<jsonrpc::ByteWriter> stdin_writer;
  base::Fd stdout_fd;
  std::optional<std::size_t> output_limit;
  std::chrono::milliseconds stdin_write_timeout = kStdinWriteTimeout;
  std::size_t output_read = 0;
  std::string buf;
  std::size_t start = 0;    // where the unread text begins
  std::size_t scanned = 0;  // buf[start, scanned) holds no line feed
  bool exited = false;      // the direct child has exited: read only what is buffered
  bool ended = false;
  std::shared_ptr<StderrTail> stderr_tail = std::make_shared<StderrTail>();
  std::shared_ptr<base::Fd> stderr_stop = std::make_shared<base::Fd>(make_eventfd());

  explicit State(base::Child c) : child(std::move(c)) {}
  ~State() {
    child.kill_group();
    signal_eventfd(*stderr_stop);
    if (stdin_writer) stdin_writer->close();
  }

  // The program is taken for hung: nothing it or its tools do is waited
  // for any more.
  ReadError silenced() {
    child.kill_group();
    ended = true;
    return ReadError{ReadStop::Silent, silence_text(*silence)};
  }

  // Reads more bytes into `buf`. False at the end of output.
  base::Expected<bool, ReadError> fill(const base::CancellationToken& token, base::Deadline deadline) {
    base::Fd wake = make_eventfd();
    auto reg = token.on_cancel([&wake] { signal_eventfd(wake); });
    // Counted from the last byte: a long line that keeps coming is no silence.
    const base::Deadline quiet_until = silence ? base::deadline_after(*silence) : base::Deadline();
    char chunk[65536];
    for (;;) {
      if (token.is_cancelled()) return std::unexpected(ReadError{ReadStop::Cancelled, "cancelled"});
      int timeout = -1;
      if (exited) {
        timeout = 0;
      } else {
        const auto now = base::Clock::now();
        if (deadline && *deadline <= now) return std::unexpected(ReadError{ReadStop::TimedOut, "timed out"});
        if (quiet_until && *quiet_until <= now) return std::unexpected(silenced());
        base::Deadline first = deadline ? deadline : quiet_until;
        if (deadline && quiet_until) first = std::min(*deadline, *quiet_until);
        if (first) {
          const auto left = std::chrono::ceil<std::chrono::milliseconds>(*first - now).count();
          timeout = static_cast<int>(std::clamp<long long>(left, 1, 60'000));
        }
      }
      pollfd fds[3] = {{stdout_fd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}, {child.exit_fd(), POLLIN, 0}};
      const int rc = ::poll(fds, child.exit_fd() >= 0 ? 3 : 2, timeout);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(ReadError{ReadStop::Io, os_text(errno)});
      }
      if (fds[1].revents != 0) continue;  // the token check above reports it
      if (fds[0].revents != 0) {
        const ssize_t n = ::read(stdout_fd.get(), chunk, sizeof chunk);
        if (n > 0) {
          output_read += static_cast<std::size_t>(n);
          if (output_limit && output_read > *output_limit) {
            ended = true;
            return std::unexpected(ReadError{ReadStop::OutputTooLarge,
                                             fmt::format("output exceeds {} MiB", *output_limit >> 20)});
          }
          buf.append(chunk, static_cast<std::size_t>(n));
          return true;
        }
        if (n == 0) return false;
        if (errno == EINTR || errno == EAGAIN) continue;
        ended = true;
        return std::unexpected(ReadError{ReadStop::Io, os_text(errno)});
      }
      if (exited) return false;
      // A descendant may hold the pipe after the program is gone: from now on
      // only what the pipe already holds is read.
      if (child.exit_fd() >= 0 && fds[2].revents != 0) exited = true;
    }
  }
};

CliChild::CliChild(std::unique_ptr<State> state) : state_(std::move(state)) {}
CliChild::CliChild(CliChild&&) noexcept = default;
CliChild& CliChild::operator=(CliChild&&) noexcept = default;
CliChild::~CliChild() = default;

base::Result<CliChild> CliChild::spawn(const CliChildSpec& spec) {
  SecretNamesSource source;
  {
    std::lock_guard lk(source_lock);
    source = secret_names_source();
  }
  if (!source) return base::fail("the list of secret variables is not available");
  base::ChildSpec child_spec{.program = spec.program.string(), .args = spec.args, .cwd = spec.cwd};
  child_spec.env_remove = source();
  child_spec.env_remove.emplace_back("CLAUDECODE");
  child_spec.env_set.emplace_back("PATH", NUVEX_TRY(config::SearchPaths::builder().with_npm().path()));
  for (const auto& pair : spec.env_set) child_spec.env_set.push_back(pair);
  child_spec.stdin_io = spec.pipe_stdin ? base::ChildStdio::Pipe : base::ChildStdio::Null;
  child_spec.drop_grace = std::chrono::seconds(0);
  auto child = NUVEX_TRY(base::Child::spawn(child_spec));
  auto state = std::make_unique<State>(std::move(child));
  state->program = spec.program;
  state->silence = spec.silence;
  if (spec.pipe_stdin) state->stdin_writer = jsonrpc::fd_writer(state->child.take_stdin());
  state->stdout_fd = state->child.take_stdout();
  state->output_limit = spec.output_limit;
  state->stdin_write_timeout = spec.stdin_write_timeout;
  std::thread(drain_stderr, state->child.take_stderr(), state->stderr_stop, state->stderr_tail, spec.on_stderr).detach();
  return CliChild(std::move(state));
}

pid_t CliChild::pid() const { return state_->child.pid(); }

const std::filesystem::path& CliChild::program() const { return state_->program; }

base::Result<void> CliChild::write(std::string_view bytes, const base::CancellationToken& token) {
  if (!state_->stdin_writer) return base::fail("standard input is closed");
  const auto bound = token.child_with_deadline(base::deadline_after(state_->stdin_write_timeout));
  auto written = state_->stdin_writer->write_all(bytes, bound);
  if (!written && !token.is_cancelled()) {
    if (const auto* cut = written.error().find<jsonrpc::WriteCancelled>())
      return std::unexpected(base::Error::of(*cut, fmt::format("the program did not take its input within {}",
                                                               duration_text(state_->stdin_write_timeout))));
  }
  return written;
}

void CliChild::close_stdin() {
  if (state_->stdin_writer) state_->stdin_writer->close();
}

base::Expected<std::optional<std::string_view>, ReadError> CliChild::next_line(const base::CancellationToken& token,
                                                                              base::Deadline deadline) {
  auto& s = *state_;
  if (s.start > 0 && s.start == s.buf.size()) {
    s.buf.clear();
    s.start = s.scanned = 0;
  }
  for (;;) {
    const auto nl = s.buf.find('\n', s.scanned);
    if (nl != std::string::npos) {
      if (nl - s.start > kMaxLine) break;
      std::string_view line(s.buf.data() + s.start, nl - s.start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      s.start = s.scanned = nl + 1;
      return line;
    }
    s.scanned = s.buf.size();
    if (s.buf.size() - s.start > kMaxLine) break;
    if (s.ended) return std::optional<std::string_view>();
    // Keep the unread tail only, so the buffer does not grow with the output.
    if (s.start > 0 && s.start >= s.buf.size() / 2) {
      s.buf.erase(0, s.start);
      s.scanned -= s.start;
      s.start = 0;
    }
    auto more = s.fill(token, deadline);
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) {
      s.ended = true;
      if (s.start == s.buf.size()) return std::optional<std::string_view>();
      std::string_view line(s.buf.data() + s.start, s.buf.size() - s.start);
      s.start = s.scanned = s.buf.size();
      return line;
    }
  }
  s.ended = true;
  s.buf.clear();
  s.start = s.scanned = 0;
  return std::unexpected(ReadError{ReadStop::LineTooLong, fmt::format("line exceeds {} MiB", kMaxLine >> 20)});
}

base::Expected<base::ExitStatus, ReadError> CliChild::wait(const base::CancellationToken& token,
                                                           base::Deadline deadline) {
  auto& s = *state_;
  const base::Deadline quiet_until = s.silence ? base::deadline_after(*s.silence) : base::Deadline();
  const bool quiet_first = quiet_until && (!deadline || *quiet_until < *deadline);
  auto status = s.child.wait(token, quiet_first ? quiet_until : deadline);
  if (status) return *status;
  if (status.error() == base::WaitError::Cancelled) return std::unexpected(ReadError{ReadStop::Cancelled, "cancelled"});
  if (quiet_first) return std::unexpected(s.silenced());
  return std::unexpected(ReadError{ReadStop::TimedOut, "timed out"});
}

bool CliChild::output_ended() const { return state_->ended; }

bool CliChild::has_exited() { return state_->child.try_wait().has_value(); }

void CliChild::kill() { state_->child.kill_group(); }

std::string CliChild::stderr_tail() const { return state_->stderr_tail->tail(); }

}  // namespace nuvex::providers::cli
