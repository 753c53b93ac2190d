#include "media_tool/confine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace vestrel {

std::string system_error_text(int error) { return std::strerror(error); }

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

std::string join(const std::vector<std::string>& parts, std::size_t count) {
  if (count == 0) return "/";
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back('/');
    out.append(parts[i]);
  }
  return out;
}

std::string absolute(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  char cwd[PATH_MAX];
  std::string out(::getcwd(cwd, sizeof cwd) == nullptr ? "" : cwd);
  out.push_back('/');
  out.append(path);
  return out;
}

bool is_walk_link(int error) { return error == ELOOP || error == ENOTDIR; }

// `name` under `dir` as a link, when it is one.
bool is_link_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

std::string standardize(std::string_view path) {
  std::vector<std::string> out;
  for (auto& part : split(absolute(path))) {
    if (part == ".") continue;
    if (part == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(std::move(part));
  }
  return join(out, out.size());
}

std::string resolve(std::string_view path) {
  const std::vector<std::string> parts = split(absolute(path));
  // The deepest prefix the system can resolve; what lies past it does not
  // exist (yet) and is kept as written.
  for (std::size_t n = parts.size();; --n) {
    const std::string prefix = join(parts, n);
    char real[PATH_MAX];
    if (::realpath(prefix.c_str(), real) != nullptr) {
      std::string out(real);
      for (std::size_t i = n; i < parts.size(); ++i) {
        if (out.back() != '/') out.push_back('/');
        out.append(parts[i]);
      }
      return standardize(out);
    }
    if (n == 0) return standardize(prefix);
  }
}

bool inside(std::string_view root, std::string_view candidate) {
  const std::string r = resolve(root);
  const std::string c = resolve(candidate);
  const std::string prefix = r + "/";
  return c.size() > prefix.size() && c.compare(0, prefix.size(), prefix) == 0;
}

Root Root::open(std::string_view argument) {
  Root root;
  root.path_ = resolve(argument);
  root.fd_ = Fd(::open(root.path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return root;
}

std::optional<std::vector<std::string>> Root::below(std::string_view path) const {
  const std::string prefix = path_ + "/";
  if (!fd_.valid() || path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return split(path.substr(prefix.size()));
}

Walk<Fd> Root::open_below(std::string_view path, int flags) const {
  const auto parts = below(path);
  if (!parts || parts->empty()) return std::unexpected(WalkFailure{WalkError::NotBelow});
  Fd dir;
  int at = fd_.get();
  for (std::size_t i = 0; i < parts->size(); ++i) {
    const bool last = i + 1 == parts->size();
    const int f = last ? (flags | O_NOFOLLOW | O_CLOEXEC) : (O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    Fd next(::openat(at, (*parts)[i].c_str(), f));
    if (!next.valid()) {
      const int error = errno;
      if (is_walk_link(error) && is_link_at(at, (*parts)[i])) return std::unexpected(WalkFailure{WalkError::Link});
      return std::unexpected(WalkFailure{WalkError::System, error});
    }
    dir = std::move(next);
    at = dir.get();
  }
  return dir;
}

Walk<Fd> Root::make_folder(std::string_view folder) const {
  const auto parts = below(folder);
  if (!parts || parts->empty()) return std::unexpected(WalkFailure{WalkError::NotBelow});
  Fd dir;
  int at = fd_.get();
  for (const auto& part : *parts) {
    const bool made = ::mkdirat(at, part.c_str(), 0700) == 0;
    if (!made && errno != EEXIST) return std::unexpected(WalkFailure{WalkError::System, errno});
    Fd next(::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      const int error = errno;
      if (is_walk_link(error) && is_link_at(at, part)) return std::unexpected(WalkFailure{WalkError::Link});
      return std::unexpected(WalkFailure{WalkError::System, error});
    }
    // A folder made here is 0700 whatever the umask took away; one that was
    // already there keeps its mode.
    if (made && ::fchmod(next.get(), 0700) != 0) return std::unexpected(WalkFailure{WalkError::System, errno});
    dir = std::move(next);
    at = dir.get();
  }
  return dir;
}

Result<Fd> create_output(const Fd& folder, std::string_view name) {
  const std::string n(name);
  Fd fd(::openat(folder.get(), n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    if (errno == EEXIST) return fail("Output exists");
    return fail(system_error_text(errno));
  }
  // The creation mode passes through the umask; the file is the owner's alone
  // whatever that is, and never wider.
  if (::fchmod(fd.get(), 0600) != 0) return fail(system_error_text(errno));
  return fd;
}

}  // namespace vestrel
