#pragma once

// The review's child runs: every check and every changed file is reviewed by
// a headless `run` of this program in a child process of its own, at most
// four checks and four files at a time. A child gets its prompt on standard
// input and answers with JSON findings on standard output; a child that
// fails, hangs past its time limit or answers nonsense costs only its own
// findings.
//
// A review often runs over someone else's change, and every child is an
// agent that reads it. So children load no extension at all (`--no-profile`
// and nothing added), run in the configured mode, never a looser one, and
// fail closed at any confirmation; and they are all killed when the review
// ends early.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "cli/commands/review/findings.hpp"
#include "cli/commands/review/selection.hpp"
#include "cli/tree/records.hpp"
#include "core/checks/checks.hpp"

namespace nuvex::cli::review {

// The parsed command line of `nuvex review`.
using ReviewOptions = Command::Review;

// At most this many children of one pool run at once.
inline constexpr std::size_t kChildrenPerPool = 4;
// How much of a failed child's standard error its failure line quotes.
inline constexpr std::size_t kQuotedStderrLimit = 500;
inline constexpr std::chrono::seconds kDefaultChildTimeout{600};

// How every child of one review is started.
struct ChildLaunch {
  // This program itself.
  std::filesystem::path program = "/proc/self/exe";
  // NUVEX_MODE in the child's environment.
  std::string mode = "approve";
  // Wall-clock limit of one child; its process group is killed at the limit.
  std::chrono::seconds timeout = kDefaultChildTimeout;
  // Cancelled when the review ends early: every running child is killed
  // and no further one starts.
  base::CancellationToken cancel{};
  // Suppresses the per-child completion lines (failures are always shown).
  bool quiet = false;
};

// The launch settings of this process: its own executable, the configured
// mode (approve when the setting cannot be read) and
// NUVEX_REVIEW_CHILD_TIMEOUT_SECS (600 when unset). Fails when the
// executable cannot be found or the time limit is not a positive number.
base::Result<ChildLaunch> child_launch_from_settings(bool quiet, base::CancellationToken cancel);

// The arguments after the program: the `run` command's child contract.
std::vector<std::string> child_arguments(const std::optional<std::string>& provider,
                                         const std::optional<std::string>& model, std::uint64_t max_turns);

// Runs one child to its end and reads its findings.
base::Result<std::vector<RawFinding>> run_subprocess_for_findings(const ChildLaunch& launch, std::string_view label,
                                                                  std::string_view prompt,
                                                                  const std::optional<std::string>& provider,
                                                                  const std::optional<std::string>& model,
                                                                  std::uint64_t turn_limit);

// The findings of one pool's children, one list per child in their order;
// a child that failed (or never started) has none, which tells it apart from
// one that completed and found nothing.
using PassFindings = std::vector<std::optional<std::vector<Finding>>>;

// One entry per check, in check order.
PassFindings run_checks_in_parallel(const ChildLaunch& launch, const std::vector<checks::Check>& checks,
                                    std::string_view diff, const ReviewOptions& options);

// One entry per changed file, in file order.
PassFindings run_main_pass_in_parallel(const ChildLaunch& launch, std::string_view diff, std::string_view base_prompt,
                                       const ReviewOptions& options);

}  // namespace nuvex::cli::review
