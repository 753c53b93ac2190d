#include "providers/cli_child.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/file.hpp"
#include "base/process_cpu.hpp"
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
  // When the last piece came: a program talking on standard error is alive.
  std::atomic<base::Clock::rep> heard{base::Clock::now().time_since_epoch().count()};

  void append(std::string_view bytes) {
    heard.store(base::Clock::now().time_since_epoch().count());
    std::lock_guard lk(lock);
    text.append(bytes);
    if (text.size() > 2 * kStderrTail) text.erase(0, text.size() - kStderrTail);
  }
  std::string tail() const {
    std::lock_guard lk(lock);
    return text.size() > kStderrTail ? text.substr(text.size() - kStderrTail) : text;
  }
  base::Clock::time_point last_heard() const { return base::Clock::time_point(base::Clock::duration(heard.load())); }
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

std::chrono::milliseconds life_check_period(std::chrono::milliseconds bound) {
  return std::clamp<std::chrono::milliseconds>(bound / 10, std::chrono::milliseconds(1), std::chrono::seconds(5));
}

namespace {

// A heartbeat timer, or a runtime's idle housekeeping, takes a few
// milliseconds a second; a build, a test run or a model's own work take a
// good part of a processor. More than a tenth of one counts as work.
bool at_work(std::chrono::nanoseconds used, base::Clock::duration over) {
  return used * 10 > std::chrono::duration_cast<std::chrono::nanoseconds>(over);
}

}  // namespace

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
  // The group's CPU time at the last look, when that was, and the last look
  // that found it at work.
  std::mutex life_lock;
  base::GroupCpuClock cpu_clock;
  std::optional<std::chrono::nanoseconds> cpu_used;
  base::Clock::time_point looked{};
  base::Clock::time_point cpu_stirred = base::Clock::now();

  explicit State(base::Child c) : child(std::move(c)), cpu_clock(child.pid()) {}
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

  base::Clock::time_point last_sign_of_life(std::chrono::milliseconds look_every) {
    std::lock_guard lk(life_lock);
    const auto now = base::Clock::now();
    if (now - looked >= look_every) {
      const auto used = cpu_clock.used();
      // A look long after the one before (no one waited on the program
      // meanwhile) starts the count afresh: what the group did while its
      // output flowed says little of it now.
      const bool fresh = now - looked <= 4 * look_every;
      if (used && cpu_used && fresh && at_work(*used - *cpu_used, now - looked)) cpu_stirred = now;
      cpu_used = used;
      looked = now;
    }
    return std::max(cpu_stirred, stderr_tail->last_heard());
  }

  // When a program waited on since `since` counts as silent if it gives no
  // further sign of life, looking at its group when a look is due.
  base::Clock::time_point quiet_until(base::Clock::time_point since) {
    return std::max(since, last_sign_of_life(life_check_period(*silence))) + *silence;
  }

  // Reads more bytes into `buf`. False at the end of output.
  base::Expected<bool, ReadError> fill(const base::CancellationToken& token, base::Deadline deadline) {
    base::Fd wake = make_eventfd();
    auto reg = token.on_cancel([&wake] { signal_eventfd(wake); });
    // Counted from the last byte: a long line that keeps coming is no silence.
    const auto since = base::Clock::now();
    char chunk[65536];
    for (;;) {
      if (token.is_cancelled()) return std::unexpected(ReadError{ReadStop::Cancelled, "cancelled"});
      int timeout = -1;
      if (exited) {
        timeout = 0;
      } else {
        const auto now = base::Clock::now();
        if (deadline && *deadline <= now) return std::unexpected(ReadError{ReadStop::TimedOut, "timed out"});
        base::Deadline first = deadline;
        if (silence) {
          const auto quiet = quiet_until(since);
          if (quiet <= now) return std::unexpected(silenced());
          // Woken for the next look at the group as well.
          const auto wake_at = std::min(quiet, now + life_check_period(*silence));
          first = deadline ? std::min(*deadline, wake_at) : wake_at;
        }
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
  const auto since = base::Clock::now();
  for (;;) {
    base::Deadline until = deadline;
    if (s.silence) {
      const auto quiet = s.quiet_until(since);
      const auto now = base::Clock::now();
      if (quiet <= now && (!deadline || quiet < *deadline)) return std::unexpected(s.silenced());
      const auto wake_at = std::min(quiet, now + life_check_period(*s.silence));
      if (!deadline || wake_at < *deadline) until = wake_at;
    }
    auto status = s.child.wait(token, until);
    if (status) return *status;
    if (status.error() == base::WaitError::Cancelled)
      return std::unexpected(ReadError{ReadStop::Cancelled, "cancelled"});
    if (status.error() != base::WaitError::TimedOut || until == deadline)
      return std::unexpected(ReadError{ReadStop::TimedOut, "timed out"});
  }
}

bool CliChild::output_ended() const { return state_->ended; }

bool CliChild::has_exited() { return state_->child.try_wait().has_value(); }

void CliChild::kill() { state_->child.kill_group(); }

base::Clock::time_point CliChild::last_sign_of_life(std::chrono::milliseconds look_every) {
  return state_->last_sign_of_life(look_every);
}

std::string CliChild::stderr_tail() const { return state_->stderr_tail->tail(); }

}  // namespace nuvex::providers::cli
