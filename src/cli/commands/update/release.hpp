#pragma once

// Where `nuvex update` gets its release and whom it trusts. Everything here
// is fixed when the program is built; at run time only the two hosts may be
// moved, and only to this machine, so that a test can stand in for the code
// host without letting the environment point the update anywhere else.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/commands/update/support.hpp"

namespace nuvex::cli::update {

struct ReleaseSettings {
  // Origins without a trailing "/": where releases are downloaded from and
  // where the attestation API answers.
  std::string release_host{};
  std::string api_host{};
  // The origin the signing identity must name; never moved by the environment.
  std::string identity_host{};
  // "owner/name"; empty when the build names none.
  std::string repository{};
  std::string oidc_issuer{};
  std::string archive_name{};
  // The Sigstore trusted-root document, as JSON text.
  std::string trusted_root{};
  // Set when a host was moved to this machine: every connection, redirects
  // and bundle URLs included, must then go to a loopback address, and no
  // proxy is used.
  bool loopback_only = false;
};

struct UpdateLimits {
  std::uint64_t archive_bytes = 256 * kMiB;
  std::uint64_t answer_bytes = 16 * kMiB;  // each attestation answer or bundle
  std::uint64_t unpacked_bytes = 1024 * kMiB;
  std::chrono::milliseconds archive_timeout = std::chrono::minutes(10);
  std::chrono::milliseconds request_timeout = std::chrono::seconds(60);
};

// What the build was configured with (the NUVEX_RELEASE_* cache variables).
ReleaseSettings built_in_release_settings();

// An origin of this machine ("http(s)://" + 127.x.y.z, [::1] or localhost,
// an optional port, at most a "/" after it) without its trailing "/", or
// none for anything else.
std::optional<std::string> loopback_origin(std::string_view url);

// `settings` with NUVEX_UPDATE_HOST and NUVEX_UPDATE_API_HOST applied (an
// empty one counts as unset); a value that is not a loopback origin is
// refused.
base::Result<ReleaseSettings> with_host_overrides(ReleaseSettings settings);

// Whether a numeric address (IPv4 dotted, IPv6 without brackets) is one of
// this machine's loopback addresses.
bool is_loopback_address(std::string_view address);

}  // namespace nuvex::cli::update
