#include "core/gateway/telegram/voice_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "base/ascii.hpp"
#include "base/folder.hpp"

namespace nuvex::gateway::telegram {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

constexpr std::string_view kPrefix = "nuvex_voice_";
constexpr std::string_view kLegacyFolder = "nuvex_voice";
constexpr std::string_view kLegacyPrefix = "voice_";
constexpr std::string_view kNotOwned = "not an owned Telegram voice tempfile";
constexpr std::string_view kNoun = "voice file";

bool is_hex(char c) { return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9'); }

base::Result<base::Fd> open_owned(int dir_fd, const char* name) {
  auto fd = base::open_owned_temp_file_at(dir_fd, name);
  if (!fd) return base::fail(std::string(kNotOwned));
  return fd;
}

}  // namespace

VoiceTempFiles::VoiceTempFiles(fs::path dir)
    : files_(std::move(dir), base::TempFileKind{std::string(kPrefix), std::string(kNoun),
                                                 "Telegram voice file registry"}) {}

base::Result<fs::path> VoiceTempFiles::save(std::string_view bytes, std::optional<std::string_view> mime_type) {
  return files_.save(bytes, voice_file_extension(mime_type));
}

base::Result<std::size_t> VoiceTempFiles::cleanup(std::chrono::seconds max_age) {
  std::size_t removed = NUVEX_TRY(files_.remove_expired(max_age));

  // The older layout: a private folder of ours holding the files.
  auto dir = base::open_folder(files_.dir(), base::LinkAtEnd::Follow);
  if (!dir) return removed;
  auto legacy = base::open_folder_at(dir->get(), kLegacyFolder);
  struct stat st{};
  if (legacy && ::fstat(legacy->get(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 0777) == 0700) {
    const auto cutoff = Clock::now() - max_age;
    removed += NUVEX_TRY(base::remove_expired_owned_files(legacy->get(), is_legacy_voice_file_name, cutoff, 1, kNoun));
  }
  return removed;
}

base::Result<base::Fd> open_owned_voice_file(const fs::path& path) { return open_owned(AT_FDCWD, path.c_str()); }

base::Result<base::Fd> open_owned_voice_file_at(int dir_fd, std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return base::fail("Telegram voice filename contains a NUL byte");
  return open_owned(dir_fd, std::string(name).c_str());
}

std::string voice_file_extension(std::optional<std::string_view> mime_type) {
  if (!mime_type) return "ogg";
  std::string_view essence = mime_type->substr(0, mime_type->find(';'));
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = essence.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return "ogg";
  essence = essence.substr(first, essence.find_last_not_of(kBlank) - first + 1);
  const std::string lower = base::ascii_lower(essence);
  constexpr std::string_view kAudio = "audio/";
  if (!lower.starts_with(kAudio)) return "ogg";
  const std::string rest = lower.substr(kAudio.size());
  if (rest == "mp4" || rest == "x-m4a") return "m4a";
  if (rest == "ogg") return "ogg";
  if (rest == "wav" || rest == "x-wav" || rest == "vnd.wave") return "wav";
  if (rest == "mpeg") return "mp3";
  return base::is_temp_file_extension(rest) ? rest : "ogg";
}

bool is_voice_file_name(std::string_view name) { return base::is_temp_file_name(kPrefix, name); }

bool is_legacy_voice_file_name(std::string_view name) {
  if (!name.starts_with(kLegacyPrefix)) return false;
  name.remove_prefix(kLegacyPrefix.size());
  if (name.size() < 38 || name[36] != '.') return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? name[i] != '-' : !is_hex(name[i])) return false;
  }
  return base::is_temp_file_extension(name.substr(37));
}

}  // namespace nuvex::gateway::telegram
