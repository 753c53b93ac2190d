#pragma once

// Confinement of every path to the project root. A path is first judged by
// its text once its symbolic links are resolved (`inside`); it is then opened
// or made relative to the root's one descriptor, a component at a time and
// never following a link, so a link swapped in after the check cannot lead
// the job out of the root.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media_tool/failure.hpp"

namespace vestrel {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// `path` made absolute against the current directory, with "." components
// dropped and ".." folded into their parent, purely by its text.
std::string standardize(std::string_view path);

// `path` made absolute with its symbolic links resolved as far as the path
// exists; the part below the deepest existing folder (or past a link that
// leads nowhere) is kept as written. Standardised.
std::string resolve(std::string_view path);

// Whether `candidate` lies strictly below `root`, both resolved first.
bool inside(std::string_view root, std::string_view candidate);

// How a walk under the root ended when it did not end in a descriptor.
enum class WalkError {
  NotBelow,  // the path is not strictly below the root
  Link,      // a symbolic link was met on the way
  System,    // any other refusal of the system; see `error`
};

struct WalkFailure {
  WalkError kind;
  int error = 0;  // errno for System
};

template <class T>
using Walk = std::expected<T, WalkFailure>;

class Root {
 public:
  // The root named by a command-line argument, resolved and opened once. A
  // root that cannot be opened as a folder is kept without a descriptor:
  // nothing is then below it.
  static Root open(std::string_view argument);

  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // The components below the root of `path`, a path already resolved and
  // judged by its text alone; none when it is not strictly below.
  std::optional<std::vector<std::string>> below(std::string_view path) const;

  // Resolved `path` opened with `flags` relative to the root. The links it
  // had were resolved when it was checked; one met now was put there since.
  Walk<Fd> open_below(std::string_view path, int flags) const;

  // Resolved `folder` and its missing parents made with mode 0700, relative
  // to the root; existing folders are left as they are. The result is the
  // folder's descriptor.
  Walk<Fd> make_folder(std::string_view folder) const;

 private:
  std::string path_;
  Fd fd_;
};

// A new file `name` in `folder`, created exclusively with mode 0600 and
// without following a link. "Output exists" when the name is taken.
Result<Fd> create_output(const Fd& folder, std::string_view name);

}  // namespace vestrel
