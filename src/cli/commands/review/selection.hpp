#pragma once

// Which discovered checks a review runs and how: the touched paths as the
// check scope sees them, the name filter, the discovery summary, the legacy
// mode's refusal of tool allowlists, and each child run's model and turn
// limit.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "cli/tree/records.hpp"
#include "core/checks/checks.hpp"

namespace nuvex::cli::review {

inline constexpr std::uint64_t kDefaultTurnLimit = 25;

// `touched` (relative to `root`) made relative to `scope`, dropping the
// paths outside it; unchanged when the scope is the root or not inside it.
std::vector<std::string> rebase_touched_to_scope(const std::filesystem::path& root, const std::filesystem::path& scope,
                                                 const std::vector<std::string>& touched);

// The checks named exactly in `filter`, in their order; all of them when the
// filter is empty.
std::vector<checks::Check> filter_checks(std::vector<checks::Check> checks, const std::vector<std::string>& filter);

// "nuvex review: discovered N check(s):" and a line per check, or the
// no-checks notice.
void print_discovered_summary(const std::vector<checks::Check>& checks, std::ostream& err);

// The single-prompt mode cannot hold a check to its tool allowlist, so any
// check that lists tools refuses it.
base::Result<void> ensure_legacy_check_tools_are_unrestricted(const std::vector<checks::Check>& checks);

// --override-model, else --model when a provider is forced or the check names
// no model, else the check's own model.
std::optional<std::string> resolve_check_model(const checks::Check& check, const Command::Review& options);

// The check's own limit, else --turn-limit, else the default.
std::uint64_t check_turn_limit(const checks::Check& check, const Command::Review& options);
// --turn-limit, else the default.
std::uint64_t main_pass_turn_limit(const Command::Review& options);

}  // namespace nuvex::cli::review
