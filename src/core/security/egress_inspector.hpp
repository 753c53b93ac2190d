#pragma once

// Makes network egress visible: the destinations that shell commands and
// URL-fetching tool calls name (URLs, git remotes, cloud buckets, copy and
// login targets, package registries, hosts given to network tools) are logged
// with security fields and listed in one `Allow` verdict per request. The
// inspector never blocks nor asks.
//
// Threading: no state; the patterns are compiled once per process on first
// use and then only read, so any number of turns may inspect at once.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/tool_inspection/tool_inspection.hpp"

namespace nuvex::base {
class Regex;
}

namespace nuvex::security {

// The fixed hosts that destinations without a host of their own reach. From
// the services' own documentation: npm publishes to its public registry,
// cargo to crates.io; S3 and Cloud Storage serve a bucket as a virtual host,
// the bucket name followed by these suffixes.
inline constexpr std::string_view kNpmRegistryHost = "registry.npmjs.org";
inline constexpr std::string_view kCargoRegistryHost = "crates.io";
inline constexpr std::string_view kS3HostSuffix = ".s3.amazonaws.com";
inline constexpr std::string_view kGcsHostSuffix = ".storage.googleapis.com";

struct EgressDestination {
  // "url", "git_remote", "s3_bucket", "gcs_bucket", "scp_target",
  // "ssh_target", "docker_registry", "generic_network", "package_publish".
  std::string kind;
  // As written; the key under which a batch drops repeats.
  std::string destination;
  // The host or registry reached.
  std::string domain;
  bool operator==(const EgressDestination&) const = default;
};

enum class EgressDirection { Outbound, Inbound, Unknown };

// "outbound", "inbound", "unknown".
std::string_view log_text(EgressDirection direction);

// Every destination `text` names, grouped by kind in a fixed order; repeats
// are kept. The kind of each pattern whose search gave up on the text (its
// backtracking budget or stack ran out) is added to `unfinished` when given;
// that pattern's destinations found before it gave up are kept.
std::vector<EgressDestination> extract_destinations(std::string_view text,
                                                    std::vector<std::string>* unfinished = nullptr);

// Whether the command in `text` sends data out or brings it in, judged from
// the commands and options it uses.
EgressDirection detect_direction(std::string_view text);

// The twelve compiled expressions the two functions above run, for
// measuring them apart from the inspector; compiles them if needed.
std::span<const base::Regex* const> egress_patterns();

class EgressInspector : public tool_inspection::ToolInspector {
 public:
  std::string_view name() const override { return "egress"; }
  // One `Allow` with confidence 0 for each shell or network request that
  // names a destination not yet named earlier in the batch; never fails. A
  // request whose text a destination pattern could not finish on is logged
  // as a warning.
  base::Result<std::vector<tool_inspection::InspectionResult>> inspect(
      std::string_view session_id, std::span<const conversation::ToolRequest> requests,
      std::span<const conversation::Message> messages, conversation::NuvexMode mode) override;
};

}  // namespace nuvex::security
