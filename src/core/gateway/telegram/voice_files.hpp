#pragma once

// The voice notes the Telegram gateway saves for the agent, and their
// removal: a registry of temporary files (base/temp_file_registry.hpp)
// named "nuvex_voice_XXXXXX.<ext>" in the system temporary directory, whose
// files are removed once an hour old or when the registry goes. Files an
// earlier run left behind are removed by the same ownership test once their
// modification time is an hour old, as are those of the older layout
// ("nuvex_voice/voice_<uuid>.<ext>").

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/temp_file_registry.hpp"

namespace nuvex::gateway::telegram {

// Larger voice notes are never downloaded.
inline constexpr std::int64_t kMaxVoiceBytes = 20 * 1024 * 1024;

class VoiceTempFiles {
 public:
  // Over `dir`, by default the system temporary directory.
  explicit VoiceTempFiles(std::filesystem::path dir = std::filesystem::temp_directory_path());

  // Writes `bytes` to a new registered file named after `mime_type` (see
  // `voice_file_extension`) and returns its path.
  base::Result<std::filesystem::path> save(std::string_view bytes, std::optional<std::string_view> mime_type);

  // Removes the voice files at least `max_age` old (registered ones by their
  // record's time, others by modification time) and returns how many.
  base::Result<std::size_t> cleanup(std::chrono::seconds max_age);

  const std::filesystem::path& dir() const { return files_.dir(); }
  // The paths still registered, oldest first.
  std::vector<std::filesystem::path> registered() const { return files_.registered(); }

 private:
  base::TempFileRegistry files_;
};

// Opens a voice file read-only without following a symbolic link and
// accepts it only when it is a regular file owned by the effective user,
// with permission bits exactly 0600 and exactly one link; otherwise fails
// with "not an owned Telegram voice tempfile".
base::Result<base::Fd> open_owned_voice_file(const std::filesystem::path& path);
// The same for `name` in the open directory `dir_fd`.
base::Result<base::Fd> open_owned_voice_file_at(int dir_fd, std::string_view name);

// The file extension for a voice note of `mime_type`: "ogg" when there is
// none or it is not audio; the usual ones for MP4, WAV and MPEG audio; any
// other subtype that is a valid extension as it stands.
std::string voice_file_extension(std::optional<std::string_view> mime_type);

// "nuvex_voice_" + six ASCII letters or digits + "." + extension.
bool is_voice_file_name(std::string_view name);
// "voice_" + a UUID text + "." + extension (the older layout).
bool is_legacy_voice_file_name(std::string_view name);

}  // namespace nuvex::gateway::telegram
