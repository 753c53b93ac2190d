#include "providers/cli_temp_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "base/fd.hpp"

namespace nuvex::providers::cli {

namespace fs = std::filesystem;

namespace {

std::string random_part() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out(6, ' ');
  for (auto& c : out) c = kAlphabet[pick(rng)];
  return out;
}

base::Error fs_error(std::string_view what, const fs::path& path, std::error_code ec) {
  return base::Error(fmt::format("{} {}: {} (os error {})", what, path.string(), ec.message(), ec.value()));
}

}  // namespace

CliTempFile& CliTempFile::operator=(CliTempFile&& other) noexcept {
  if (this != &other) {
    CliTempFile old(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

CliTempFile::~CliTempFile() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
}

base::Result<CliTempFile> create_cli_temp_file(const fs::path& dir, std::string_view prefix, std::string_view suffix,
                                               std::string_view content) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::fail(fs_error("Failed to create", dir, ec).message());
  // The folder may predate this program's care for it.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return base::fail(fs_error("Failed to restrict", dir, ec).message());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path path = dir / fmt::format("{}{}{}", prefix, random_part(), suffix);
    base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return base::fail(fs_error("Failed to create", path, std::error_code(errno, std::generic_category())).message());
    }
    CliTempFile file(path);
    // The umask may have taken more away, never less; set exactly 0600.
    int err = ::fchmod(fd.get(), 0600) == 0 ? 0 : errno;
    if (err == 0) err = base::write_all(fd.get(), content);
    if (err != 0) return base::fail(fs_error("Failed to write", path, std::error_code(err, std::generic_category())).message());
    if (auto closed = fd.close(); !closed) return std::unexpected(std::move(closed).error());
    return file;
  }
  return base::fail(fmt::format("Failed to create a file in {}: too many names taken", dir.string()));
}

void remove_stale_cli_temp_files(const fs::path& dir, std::chrono::seconds age) {
  std::error_code ec;
  const auto cutoff = fs::file_time_type::clock::now() - age;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    const auto changed = it->last_write_time(entry_ec);
    if (!entry_ec && changed < cutoff) fs::remove(it->path(), entry_ec);
  }
}

}  // namespace nuvex::providers::cli
