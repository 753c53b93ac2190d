#pragma once

// The steps of `nuvex update` that need no network: hashing, the code-host
// token, reading attestation bundles, unpacking the release archive, finding
// the program in it and putting it in place of the running one.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace nuvex::cli::update {

inline constexpr std::uint64_t kMiB = 1024 * 1024;

// "404 Not Found": an HTTP status with its reason phrase, when it has one.
std::string status_text(int status);
// "1 GiB" or "256 MiB" for whole gibi- or mebibytes, else "<n> bytes": how
// the limits read.
std::string size_text(std::uint64_t bytes);
// The system's text for an errno value.
base::Error system_error(int err);

// SHA-256 of `bytes` as 64 lowercase hex digits.
std::string sha256_hex(std::string_view bytes);

// GITHUB_TOKEN, else GH_TOKEN, trimmed; a variable that is unset, not UTF-8
// or blank counts as absent.
std::optional<std::string> github_token();
std::optional<std::string> sanitized_token(const std::optional<std::string>& token);
// "Bearer <token>", or none when the token holds a control byte other than tab.
std::optional<std::string> authorization_header_value(std::string_view token);
bool should_retry_attestations_without_token(int status, const std::optional<std::string>& token);

// One downloaded bundle: JSON, or JSON compressed with raw Snappy. The
// decompressed text may not exceed `max_bytes`.
base::Result<base::Json> parse_bundle_bytes(std::string_view bytes, std::uint64_t max_bytes = 16 * kMiB);

base::Result<void> validate_entry_path(std::string_view path);

// Unpacks a tar.bz2 held in memory into `destination`, which must exist.
// Every entry's path and link target is checked before anything of it is
// written; only regular files, folders and symbolic links are accepted, and
// they get no owner and no special bits: 0755 for folders and for files with
// an execute bit, 0644 for other files. Unpacking more than `max_unpacked`
// bytes of file data fails.
base::Result<void> extract_tar_bz2(std::string_view archive, const std::filesystem::path& destination,
                                   std::uint64_t max_unpacked = 1024 * kMiB);

std::optional<std::filesystem::path> find_binary(const std::filesystem::path& folder, std::string_view name);

// The moments of `replace_binary` a test may make fail, to show that none of
// them leaves the program missing or partly written.
enum class ReplaceStep { backup_made, new_bytes_read, new_file_written };
using ReplaceFault = std::function<base::Result<void>(ReplaceStep)>;

// Puts the program at `replacement` in place of `current`. The old file stays
// at the backup path (`current` with the extension "old", a hard link or else
// a copy) until the new one, written whole to a temporary file and renamed
// over `current` with mode 0755, is in place; `current` is never missing or
// partly written. On any failure the old program is at `current` and neither
// backup nor temporary file is left.
base::Result<void> replace_binary(const std::filesystem::path& replacement, const std::filesystem::path& current,
                                  const ReplaceFault& fault = {});

}  // namespace nuvex::cli::update
