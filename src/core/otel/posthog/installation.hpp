#pragma once

// The installation record: the identity under which every analytics event of
// this installation is sent, when it was first seen, and how many sessions it
// has reported. It lives in "telemetry_installation.json" in the state
// directory and is only read or written once analytics are allowed.
//
// Every change is made under an flock on "telemetry_installation.json.lock"
// beside it and written whole through a temporary file, so processes that
// count at once neither lose a count nor leave a part-written file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/record.hpp"

namespace nuvex::otel::posthog {

inline constexpr std::string_view kInstallationFileName = "telemetry_installation.json";

struct InstallationData {
  std::string installation_id;
  std::chrono::system_clock::time_point first_seen{};
  std::uint32_t session_count = 0;

  // A fresh random identity, first seen now, with no session counted.
  static InstallationData create();
  bool operator==(const InstallationData&) const = default;
};

// "first_seen" is RFC 3339 in UTC ending in "Z", with 0, 3, 6 or 9 fraction
// digits; all three keys are required when read.
base::Json to_json(const InstallationData& data);
base::Result<InstallationData> from_json(base::Json& value, base::Tag<InstallationData>);

// The record a file's text holds, or why it holds none.
base::Result<InstallationData> parse_installation(std::string_view text);
// The file's text: pretty-printed with two spaces, keys in record order.
std::string installation_text(const InstallationData& data);

// The file in the state directory.
std::filesystem::path installation_path();

// The stored record; when the file is missing or does not read, a new record
// saved in its place. A record that was read is not written back.
InstallationData load_or_create_installation(const std::filesystem::path& path);
// Writes the file whole, owner-only, creating its folders. Telemetry never
// stops a run, so a failure is ignored: the caller goes on with its record.
void save_installation(const std::filesystem::path& path, const InstallationData& data);
// Loads or creates the record, counts one more session and saves it, and
// returns the counted record.
InstallationData count_session(const std::filesystem::path& path);

}  // namespace nuvex::otel::posthog
