#pragma once

// `nuvex update`: downloads the channel's release archive, installs it only
// once a Sigstore provenance attestation for exactly those bytes verifies,
// and with --reconfigure runs `nuvex configure` from the new program.

#include <filesystem>
#include <iosfwd>
#include <optional>

#include "base/error.hpp"
#include "cli/commands/update/provenance.hpp"
#include "cli/commands/update/release.hpp"
#include "cli/commands/update/support.hpp"

namespace nuvex::cli::update {

struct UpdateRun {
  bool canary = false;
  bool reconfigure = false;
  ReleaseSettings settings{};
  UpdateLimits limits{};
  // None: the Sigstore verifier.
  ProvenanceChecker* checker = nullptr;
  // None: the running program (/proc/self/exe).
  std::optional<std::filesystem::path> current_executable{};
  std::ostream* out = nullptr;  // none: standard output
  std::ostream* err = nullptr;  // none: standard error
  ReplaceFault replace_fault{};
};

base::Result<void> update(const UpdateRun& run);

// The command: the built-in settings with the environment's host overrides,
// which are refused before anything is printed or sent, as is a build that
// names no release repository.
base::Result<void> update_command(bool canary, bool reconfigure);

}  // namespace nuvex::cli::update
