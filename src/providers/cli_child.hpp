#pragma once

// A local agent program (claude, codex, cursor-agent, gemini) run as a child
// of a provider. Every such program is started here, so each gets the same
// treatment: its own process group, ended whole when the provider lets go of
// it (the program's shells and tools go with it); PATH made of the search
// paths with the npm folder; the environment without this program's secrets
// and without CLAUDECODE (a program started from inside another would
// otherwise take itself for a nested run); standard error drained into a
// bounded tail kept for the log; standard output read in capped lines; and
// a program that shows no sign of life while it is waited on (no byte on
// either stream, no real share of a processor used by its group) is taken
// for hung.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancellation.hpp"
#include "base/child.hpp"
#include "base/deadline.hpp"
#include "base/error.hpp"
#include "base/expected.hpp"

namespace nuvex::providers::cli {

// A longer line is refused rather than buffered without end.
inline constexpr std::size_t kMaxLine = std::size_t{16} << 20;
// What one run of a program may write in all, for the providers that keep a
// whole run's output.
inline constexpr std::size_t kMaxRunOutput = std::size_t{64} << 20;
// The end of standard error kept for the log.
inline constexpr std::size_t kStderrTail = std::size_t{64} << 10;
// How long one write to standard input may take: a program that stops
// reading its input fails the write then rather than holding its writer.
inline constexpr std::chrono::milliseconds kStdinWriteTimeout{30000};
// How long a program waited on may send nothing before it counts as hung:
// as long as a provider's default request time-out, so a program thinking
// or running a long tool quietly is given what a remote model is given.
inline constexpr std::chrono::milliseconds kSilenceBound{600'000};

// The names of the environment variables this program treats as secrets.
// The list is kept above the providers (it reads the provider registry), so
// the registry installs its reader here when it is first built. Until then
// no program is started: a child must never inherit a key by accident.
using SecretNamesSource = std::function<std::vector<std::string>()>;
void install_secret_names_source(SecretNamesSource source);
// The installed reader's names; none before the registry installs it.
std::optional<std::vector<std::string>> installed_secret_names();

struct CliChildSpec {
  // Resolved already (an absolute path).
  std::filesystem::path program;
  std::vector<std::string> args{};
  std::optional<std::filesystem::path> cwd{};
  // Set after the secrets are removed: values the provider hands the program
  // on purpose (MCP server environments), never on its command line.
  std::vector<std::pair<std::string, std::string>> env_set{};
  // False gives the child /dev/null as standard input.
  bool pipe_stdin = true;
  // None for a long-lived program, whose output over its life has no bound.
  std::optional<std::size_t> output_limit = kMaxRunOutput;
  // Handed every piece of standard error as it is read, on the thread that
  // drains it (the tail is kept all the same); an empty piece says it ended.
  std::function<void(std::string_view)> on_stderr{};
  std::chrono::milliseconds stdin_write_timeout = kStdinWriteTimeout;
  // How long one read, or the wait for the exit once the output has ended,
  // may go without a sign of life from the program (a byte on either stream,
  // or more than a tenth of a processor used by its group between two looks:
  // a program running a long build of its own may write nothing, while a
  // hung one's heartbeat timer uses a few milliseconds a second) before its
  // group is ended and the call fails with `Silent`. None for a program that may rightly say
  // nothing between requests while its output is read all along (an ACP
  // agent, whose own requests carry their bounds).
  std::optional<std::chrono::milliseconds> silence = kSilenceBound;
};

// Why no line, or no exit, came.
enum class ReadStop { Cancelled, TimedOut, Silent, LineTooLong, OutputTooLarge, Io };

struct ReadError {
  ReadStop stop;
  // "line exceeds 16 MiB", "output exceeds 64 MiB", the operating system's
  // text, "cancelled", "timed out" or "sent nothing for 600 s".
  std::string message;
};

// How often the group of a program waited on under `bound` is looked at
// for CPU time: a tenth of the bound, at most 5 s, so that a program that
// stops is found silent close to the bound.
std::chrono::milliseconds life_check_period(std::chrono::milliseconds bound);

// The `Silent` text: "sent nothing for 600 s".
std::string silence_text(std::chrono::milliseconds bound);
// The error of a turn whose program went quiet, from the `Silent` text:
// "<label> "<program>" sent nothing for 600 s and was stopped".
std::string silent_program_text(std::string_view label, const std::filesystem::path& program, std::string_view silence);

class CliChild {
 public:
  // Fails with the operating system's text ("No such file or directory (os
  // error 2)") when the program cannot be started, or with why its
  // environment cannot be made.
  static base::Result<CliChild> spawn(const CliChildSpec& spec);

  CliChild(CliChild&&) noexcept;
  CliChild& operator=(CliChild&&) noexcept;
  // Kills the whole group at once and leaves the reaping to the reaper.
  ~CliChild();

  pid_t pid() const;
  const std::filesystem::path& program() const;

  // Writes every byte to standard input; a cancel gives up the write, and
  // so does `CliChildSpec::stdin_write_timeout` ("the program did not take its
  // input within 30 s"; both carry `jsonrpc::WriteCancelled`). Else the error
  // is the operating system's text.
  base::Result<void> write(std::string_view bytes, const base::CancellationToken& token = {});
  // The program sees the end of its input.
  void close_stdin();

  // The next line of standard output without its line feed (and carriage
  // return), valid until the next call; none at the end of output. The end
  // also comes once the program has exited and nothing more is buffered,
  // even while a descendant still holds the pipe. After a `Silent` (the
  // group is ended then), `LineTooLong`, `OutputTooLarge` or `Io` error the
  // output counts as ended.
  base::Expected<std::optional<std::string_view>, ReadError> next_line(const base::CancellationToken& token,
                                                                      base::Deadline deadline = {});

  // Waits for the program to exit. A program that has closed its output
  // but stays is quiet too: after the silence bound its group is ended and
  // the wait fails with `Silent`.
  base::Expected<base::ExitStatus, ReadError> wait(const base::CancellationToken& token = {},
                                                   base::Deadline deadline = {});
  // The output has ended (its end was read, or a read error ended it).
  bool output_ended() const;
  // Whether the program has exited (reaping it when it has).
  bool has_exited();
  // The group gets SIGKILL now.
  void kill();

  // When the program last gave a sign of life other than its standard
  // output (which its reader sees): a byte on standard error, or more than a
  // tenth of a processor used by its group since the look before. The group
  // is looked at when the last look is at least `look_every` old, so a
  // caller asks that often; a look more than four times that late only
  // starts the count again. Work is dated to the look that found it. The
  // start before any sign.
  base::Clock::time_point last_sign_of_life(std::chrono::milliseconds look_every);

  // The last `kStderrTail` bytes the program wrote to standard error so far.
  std::string stderr_tail() const;

 private:
  struct State;
  explicit CliChild(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace nuvex::providers::cli
