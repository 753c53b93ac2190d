#include "providers/cli_run.hpp"

#include <thread>

#include "base/utf8.hpp"
#include "providers/cli_child.hpp"

namespace nuvex::providers::cli_run {

namespace {

// A stop the caller asked for, the run's own time running out, or a program
// gone quiet.
Failure stopped(const cli::ReadError& error, const base::CancellationToken& caller) {
  if (error.stop == cli::ReadStop::Silent) return {Failure::Kind::Silent, error.message};
  if (caller.is_cancelled()) return {Failure::Kind::Cancelled, "cancelled"};
  return {Failure::Kind::TimedOut, "timed out"};
}

}  // namespace

base::Expected<Output, Failure> run_lines(const Command& command, std::string input,
                                          const base::CancellationToken& token) {
  const auto run =
      command.timeout ? token.child_with_deadline(base::Clock::now() + *command.timeout) : token.child_token();
  auto child = cli::CliChild::spawn(
      {.program = command.program, .args = command.args, .env_set = command.env, .silence = command.silence});
  if (!child) return std::unexpected(Failure{Failure::Kind::Spawn, child.error().message()});

  // Written beside the reading, so a program that answers before it has read
  // all of a long prompt cannot wedge both ends on full pipes.
  std::string write_error;
  const auto writer_stop = run.child_token();
  std::thread writer([&] {
    if (!input.empty()) {
      if (auto written = child->write(input, writer_stop); !written) write_error = written.error().message();
    }
    child->close_stdin();
  });
  struct Join {
    std::thread& thread;
    const base::CancellationToken& stop;
    bool active = true;
    ~Join() {
      if (!active) return;
      stop.cancel();
      thread.join();
    }
  } join{writer, writer_stop};

  Output output;
  for (;;) {
    auto line = child->next_line(run);
    if (!line) {
      const auto& error = line.error();
      if (error.stop == cli::ReadStop::Cancelled || error.stop == cli::ReadStop::TimedOut ||
          error.stop == cli::ReadStop::Silent)
        return std::unexpected(stopped(error, token));
      return std::unexpected(Failure{Failure::Kind::Read, error.message});
    }
    if (!*line) break;
    const auto trimmed = base::trim_white_space(**line);
    if (!trimmed.empty()) output.lines.emplace_back(trimmed);
  }
  auto status = child->wait(run);
  if (!status) return std::unexpected(stopped(status.error(), token));
  // The program is gone: what it did not read is of no use to it.
  writer_stop.cancel();
  writer.join();
  join.active = false;
  output.status = *status;
  output.write_error = std::move(write_error);
  output.stderr_tail = child->stderr_tail();
  return output;
}

}  // namespace nuvex::providers::cli_run
