#include "core/plugins/install_records.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/file.hpp"
#include "base/folder.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace nuvex::plugins {
namespace {

namespace fs = std::filesystem;

base::Error fs_error(std::string what, const std::error_code& ec) {
  return base::Error::of(ec, std::move(what) + ": " + ec.message());
}

base::Error errno_error(std::string what) {
  return fs_error(std::move(what), std::error_code(errno, std::generic_category()));
}

// Writes bytes [from, to) of `in` (or up to its end, when it is shorter
// now) to the same place in `out`; 0 or the errno.
int copy_range(int in, int out, off_t from, off_t to) {
  char buffer[1 << 16];
  while (from < to) {
    const auto want = static_cast<std::size_t>(std::min<off_t>(to - from, static_cast<off_t>(sizeof buffer)));
    const ssize_t n = ::pread(in, buffer, want, from);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::pwrite(out, buffer + done, static_cast<std::size_t>(n - done), from + done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      done += w;
    }
    from += n;
  }
  return 0;
}

// Copies the first `size` bytes of `in` to `out`, keeping the holes of a
// sparse file holes: a repository's file of a gigabyte of nothing must not
// take a gigabyte once installed. Only the stretches with data are written
// and the length is set at the end. Where the file system cannot tell data
// from holes, everything is written.
int copy_keeping_holes(int in, int out, off_t size) {
  for (off_t at = 0; at < size;) {
    const off_t data = ::lseek(in, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // nothing but a hole to the end
    if (data < 0) {
      if (errno != EINVAL && errno != EOPNOTSUPP) return errno;
      if (const int err = copy_range(in, out, at, size); err != 0) return err;
      break;
    }
    if (data >= size) break;
    off_t hole = ::lseek(in, data, SEEK_HOLE);
    if (hole < 0) return errno;
    hole = std::min(hole, size);
    if (const int err = copy_range(in, out, data, hole); err != 0) return err;
    at = hole;
  }
  return ::ftruncate(out, size) == 0 ? 0 : errno;
}

// Copies one regular file without following a link at either end; the new
// file is created exclusively with the source's permission bits. The copy
// holds as many bytes as the file had when opened.
base::Result<void> copy_regular_file(const fs::path& from, const fs::path& to) {
  const std::string pair = base::quoted_path(from) + " to " + base::quoted_path(to);
  auto in = base::open_file(from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!in) return std::unexpected(std::move(in).error().context("Failed to copy " + pair));
  struct stat st {};
  if (::fstat(in->get(), &st) != 0) return std::unexpected(errno_error("Failed to copy " + pair));
  if (!S_ISREG(st.st_mode)) return {};  // changed under us into something that is not copied
  const mode_t mode = st.st_mode & 07777;
  auto out = base::open_file(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (!out) return std::unexpected(std::move(out).error().context("Failed to copy " + pair));
  if (const int err = copy_keeping_holes(in->get(), out->get(), st.st_size); err != 0) {
    errno = err;
    return std::unexpected(errno_error("Failed to copy " + pair));
  }
  // The umask took bits away at creation; the copy keeps the source's.
  if (::fchmod(out->get(), mode) != 0) return std::unexpected(errno_error("Failed to copy " + pair));
  return {};
}

}  // namespace

std::string_view format_text(PluginFormat format) { return format == PluginFormat::Gemini ? "gemini" : "open-plugins"; }

base::Error format_not_supported() { return base::Error::of(FormatNotSupported{}, "format not supported"); }

bool is_format_not_supported(const base::Error& error) { return error.find<FormatNotSupported>() != nullptr; }

std::string format_update_time(UpdateTime time) {
  std::string text = base::format_rfc3339_utc_offset(time);
  if (text.ends_with("+00:00")) text.replace(text.size() - 6, 6, "Z");
  return text;
}

base::Result<void> write_install_metadata(const fs::path& plugin_dir, std::string_view source, std::string_view format,
                                          bool auto_update, std::optional<UpdateTime> last_update_check) {
  base::Json doc = base::Json::object();
  doc["source"] = std::string(source);
  doc["source_type"] = "git";
  doc["format"] = std::string(format);
  doc["auto_update"] = auto_update;
  doc["last_update_check"] = last_update_check ? base::Json(format_update_time(*last_update_check)) : base::Json();
  return base::write_file_atomically(plugin_dir / kInstallMetadataFile, base::to_pretty(doc),
                                     base::FileMode::UmaskDefault);
}

base::Result<InstallMetadata> read_install_metadata(const fs::path& plugin_dir) {
  const fs::path file = plugin_dir / kInstallMetadataFile;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec)))
    return base::fail("Plugin at " + plugin_dir.string() + " does not contain install metadata and cannot be updated");
  const std::string text = NUVEX_TRY(base::read_file(file));
  base::Json doc = NUVEX_TRY(base::parse_json(text));
  if (!doc.is_object()) return std::unexpected(base::invalid_type(doc, "struct InstallMetadata"));
  InstallMetadata out;
  out.source = NUVEX_TRY(base::take_required_string(base::find_member(doc, "source"), "source"));
  out.source_type = NUVEX_TRY(base::take_required_string(base::find_member(doc, "source_type"), "source_type"));
  out.format = NUVEX_TRY(base::take_required_string(base::find_member(doc, "format"), "format"));
  out.auto_update = NUVEX_TRY(base::read_flag(base::find_member(doc, "auto_update")));
  if (auto when = NUVEX_TRY(base::take_optional_string(base::find_member(doc, "last_update_check"))))
    out.last_update_check = NUVEX_TRY(base::parse_rfc3339(*when));
  return out;
}

base::Result<void> copy_dir_all(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return std::unexpected(fs_error("Failed to create " + base::quoted_path(to), ec));
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(fs_error("Failed to read directory " + base::quoted_path(from), ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(fs_error("Failed to read directory " + base::quoted_path(from), ec));
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return std::unexpected(fs_error("Failed to read " + base::quoted_path(it->path()), ec));
    const fs::path target = to / it->path().filename();
    if (fs::is_directory(status)) {
      NUVEX_TRY(copy_dir_all(it->path(), target));
    } else if (fs::is_regular_file(status)) {
      NUVEX_TRY(copy_regular_file(it->path(), target));
    }
  }
  if (ec) return std::unexpected(fs_error("Failed to read directory " + base::quoted_path(from), ec));
  return {};
}

base::Result<StagingDir> StagingDir::create(const fs::path& parent) {
  return StagingDir(NUVEX_TRY(base::StagedFolder::create(parent / ".tmpXXXXXX")));
}

void remove_stale_staging(const fs::path& plugins_dir) {
  auto dir = base::open_folder(plugins_dir, base::LinkAtEnd::Follow);
  if (!dir) return;
  const int plugins = dir->get();
  // A complete plugin (one with its install metadata) whose place is empty
  // is the only copy there is: the old one a swap by two renames had moved
  // aside, or a new one whose final move did not happen. It goes back to
  // its place rather than with the folder. The old swap's aside copy was
  // named "plugin", which does not say whose it is: such a folder is kept
  // for the user to look at.
  const auto salvage = [plugins](int folder, std::string_view) {
    auto names = base::list_folder(folder);
    if (!names) return false;
    bool removable = true;
    for (const auto& name : *names) {
      const auto st = base::status_at(folder, name);
      if (!st || !S_ISDIR(st->st_mode) || name == "checkout") continue;
      auto plugin = base::open_folder_at(folder, name);
      if (!plugin || !base::status_at(plugin->get(), kInstallMetadataFile)) continue;
      if (base::status_at(plugins, name)) continue;
      if (name == "plugin" || ::renameat(folder, name.c_str(), plugins, name.c_str()) != 0) removable = false;
    }
    return removable;
  };
  (void)base::remove_stale_staged_folders(plugins, ".tmp", salvage);
}

base::Result<StagingDir> StagingDir::create_in_system_temp() {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(fs_error("Failed to find the temporary folder", ec));
  return StagingDir(NUVEX_TRY(base::StagedFolder::create(temp / "nuvex-plugin-XXXXXX")));
}

base::Result<StagedPlugin> stage_checkout(const fs::path& checkout, const fs::path& plugins_dir,
                                          const std::string& name) {
  StagingDir staging = NUVEX_TRY(StagingDir::create(plugins_dir));
  fs::path copy = staging.path() / name;
  {
    // An interrupt removes the staging folder after the copy, not under it.
    const auto step = NUVEX_TRY(base::StagedStep::begin());
    NUVEX_TRY(copy_dir_all(checkout, copy));
  }
  return StagedPlugin{std::move(staging), std::move(copy)};
}

base::Result<fs::path> finish_staged_install(StagedPlugin staged, const fs::path& plugins_dir, const std::string& name,
                                             std::string_view source, PluginFormat format, bool auto_update,
                                             std::optional<UpdateTime> last_update_check) {
  // An interrupt's removal of the staging folder must not empty the copy
  // while it moves into place.
  const auto step = NUVEX_TRY(base::StagedStep::begin());
  NUVEX_TRY(write_install_metadata(staged.copy, source, format_text(format), auto_update, last_update_check));
  const fs::path destination = plugins_dir / name;
  std::error_code ec;
  fs::rename(staged.copy, destination, ec);
  if (ec)
    return std::unexpected(
        fs_error("Failed to move " + base::quoted_path(staged.copy) + " to " + base::quoted_path(destination), ec));
  return destination;
}

base::Result<fs::path> prepare_plugin_destination(const fs::path& plugins_dir, const std::string& name) {
  std::error_code ec;
  fs::create_directories(plugins_dir, ec);
  if (ec) return std::unexpected(fs_error("Failed to create " + base::quoted_path(plugins_dir), ec));
  remove_stale_staging(plugins_dir);
  const fs::path destination = plugins_dir / name;
  if (fs::exists(fs::symlink_status(destination, ec)))
    return base::fail("Plugin '" + name + "' is already installed at " + destination.string());
  return destination;
}

}  // namespace nuvex::plugins
