#pragma once

// A test's own folder under the system temp folder, and the few file helpers
// tests use to lay out and inspect what is in it. The helpers stand apart
// from the file code under test on purpose: a fault there must not hide
// itself by also writing the fixture.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace nuvex::fakes {

namespace detail {

// Tests take permissions away from folders they make; give them back so that
// everything below `dir` can be removed.
inline void make_removable(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) make_removable(it->path());
  }
}

}  // namespace detail

// A fresh, uniquely named folder, removed with everything in it when the
// object goes. A forked child that exits normally leaves it to the process
// that made it.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "nuvex-test") : owner_(::getpid()) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    path_ = pattern;
  }
  ~TempDir() {
    if (::getpid() != owner_) return;
    clear();
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

  // Removes what the folder holds and keeps the folder.
  void clear() const {
    detail::make_removable(path_);
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(path_, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      std::error_code ignored;
      std::filesystem::remove_all(it->path(), ignored);
    }
  }

 private:
  std::filesystem::path path_;
  pid_t owner_;
};

// Replaces `path` with `bytes`, making missing parent folders.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << bytes;
}

// A shell script with `body` after the "#!/bin/sh" line, executable by its owner.
inline std::filesystem::path write_script(const std::filesystem::path& path, std::string_view body) {
  write_file(path, "#!/bin/sh\n" + std::string(body) + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// The whole file; empty when there is none.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The permission bits, set-id and sticky bits included.
inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "stat " + path.string());
  return st.st_mode & 07777;
}

inline void set_mode(const std::filesystem::path& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0)
    throw std::system_error(errno, std::generic_category(), "chmod " + path.string());
}

// The names in `dir`, sorted.
inline std::vector<std::string> list_dir(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

}  // namespace nuvex::fakes
