#include "cli/commands/update/support.hpp"

#include <snappy-c.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/file.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "net/http_status.hpp"

namespace nuvex::cli::update {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> token_from(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !base::is_valid_utf8(value)) return std::nullopt;
  return sanitized_token(std::string(value));
}

}  // namespace

std::string status_text(int status) {
  const std::string_view reason = net::reason_phrase(status);
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + std::string(reason);
}

base::Error system_error(int err) { return base::Error(std::error_code(err, std::generic_category()).message()); }

std::string size_text(std::uint64_t bytes) {
  if (bytes % (1024 * kMiB) == 0) return std::to_string(bytes / (1024 * kMiB)) + " GiB";
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

std::string sha256_hex(std::string_view bytes) { return base::sha256_hex(bytes); }

std::optional<std::string> github_token() {
  if (auto token = token_from("GITHUB_TOKEN")) return token;
  return token_from("GH_TOKEN");
}

std::optional<std::string> sanitized_token(const std::optional<std::string>& token) {
  if (!token) return std::nullopt;
  const std::string_view trimmed = base::trim_white_space(*token);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> authorization_header_value(std::string_view token) {
  for (const char c : token) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 32 && byte != '\t') || byte == 127) return std::nullopt;
  }
  return "Bearer " + std::string(token);
}

bool should_retry_attestations_without_token(int status, const std::optional<std::string>& token) {
  const auto usable = sanitized_token(token);
  if (!usable || !authorization_header_value(*usable)) return false;
  return status == 401 || status == 403;
}

base::Result<base::Json> parse_bundle_bytes(std::string_view bytes, std::uint64_t max_bytes) {
  if (auto json = base::parse_json(bytes)) return json;
  std::size_t length = 0;
  if (snappy_uncompressed_length(bytes.data(), bytes.size(), &length) != SNAPPY_OK)
    return std::unexpected(
        base::Error("Failed to decompress attestation bundle").caused_by(base::Error("not raw Snappy data")));
  // The length is the sender's claim; a bundle is never this large.
  if (length > max_bytes)
    return std::unexpected(
        base::Error("Failed to decompress attestation bundle")
            .caused_by(base::Error("the bundle would be larger than " + std::to_string(max_bytes / kMiB) + " MiB")));
  std::string text(length, '\0');
  if (snappy_uncompress(bytes.data(), bytes.size(), text.data(), &length) != SNAPPY_OK)
    return std::unexpected(
        base::Error("Failed to decompress attestation bundle").caused_by(base::Error("corrupt Snappy data")));
  text.resize(length);
  auto json = base::parse_json(text);
  if (!json) return std::unexpected(base::Error("Failed to parse attestation bundle").caused_by(json.error()));
  return json;
}

base::Result<void> validate_entry_path(std::string_view path) {
  if (path.starts_with('/')) return base::fail("Tar entry has absolute path: " + std::string(path));
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..")
      return base::fail("Tar entry contains path traversal: " + std::string(path));
    start = end + 1;
  }
  return {};
}

std::optional<fs::path> find_binary(const fs::path& folder, std::string_view name) {
  std::error_code ec;
  auto exists = [&](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  };
  const fs::path package = folder / "nuvex-package";
  if (fs::is_directory(package, ec) && exists(package / name)) return package / name;
  if (exists(folder / name)) return folder / name;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || type_ec) continue;
    if (exists(it->path() / name)) return it->path() / name;
  }
  return std::nullopt;
}

base::Result<void> replace_binary(const fs::path& replacement, const fs::path& current, const ReplaceFault& fault) {
  fs::path backup = current;
  backup.replace_extension("old");
  if (backup == current) backup += ".old";
  const auto copy_failed = [&](base::Error cause) {
    return std::unexpected(base::Error("Failed to copy new binary to " + current.string()).caused_by(std::move(cause)));
  };

  struct stat st {};
  const bool had_current = ::lstat(current.c_str(), &st) == 0;
  bool backed_up = false;
  if (had_current) {
    // A backup left by an interrupted update would stop the link.
    if (::unlink(backup.c_str()) != 0 && errno != ENOENT)
      return std::unexpected(
          base::Error("Failed to rename " + current.string() + " before update").caused_by(system_error(errno)));
    if (::link(current.c_str(), backup.c_str()) != 0) {
      // Some file systems have no hard links; a copy keeps the old program as well.
      std::error_code ec;
      fs::copy_file(current, backup, fs::copy_options::overwrite_existing, ec);
      if (ec) {
        std::error_code ignored;
        fs::remove(backup, ignored);
        return std::unexpected(base::Error("Failed to rename " + current.string() + " before update")
                                   .caused_by(base::Error(ec.message())));
      }
    }
    backed_up = true;
  }
  const auto drop_backup = [&] {
    std::error_code ignored;
    if (backed_up) fs::remove(backup, ignored);
  };
  const auto step = [&](ReplaceStep s) -> base::Result<void> { return fault ? fault(s) : base::Result<void>{}; };

  if (auto ok = step(ReplaceStep::backup_made); !ok) {
    drop_backup();
    return copy_failed(std::move(ok).error());
  }
  auto bytes = base::read_file(replacement);
  if (bytes) {
    if (auto ok = step(ReplaceStep::new_bytes_read); !ok) bytes = std::unexpected(std::move(ok).error());
  }
  if (!bytes) {
    drop_backup();
    return copy_failed(std::move(bytes).error());
  }
  // The old program stays at `current` until the rename inside puts the
  // whole new one there.
  if (auto written = base::write_file_atomically(current, *bytes, base::FileMode::Executable); !written) {
    drop_backup();
    return copy_failed(std::move(written).error());
  }
  if (auto ok = step(ReplaceStep::new_file_written); !ok) {
    // Put the old program back in one rename; the backup goes with it.
    if (backed_up) ::rename(backup.c_str(), current.c_str());
    return copy_failed(std::move(ok).error());
  }
  drop_backup();
  return {};
}

}  // namespace nuvex::cli::update
