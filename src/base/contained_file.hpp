#pragma once

// Files below a base folder, reached by a relative path that may come from a
// model, a client or a recipe: every component is opened relative to the
// folder opened before it and never through a symbolic link, so the path can
// neither leave the base folder nor be redirected while a call runs. Reads
// are bounded before anything grows.
//
// Errors carry a std::error_code (`file_error_code`): the system's own for a
// failing call (a link met on the way is ELOOP, a taken name EEXIST), EINVAL
// for a path or a file this kit refuses, EILSEQ for contents that are too
// large or not UTF-8.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace nuvex::base {

// The most a source file (a recipe, a check, an agent or skill file) may hold.
inline constexpr std::uint64_t kSourceFileMaxBytes = 1048576;

enum class ContainedOpen {
  Read,    // an existing file, read-only; a named pipe does not hold the call
  Write,   // an existing or a new file
  Create,  // a new file only (EEXIST otherwise)
};

// Opens `relative` below `base` with the flags of `how`. `base` must be an
// absolute path of plain names (no ".."), each a folder; `relative` must be
// plain names only, at least one. The opened object is not checked further.
Result<Fd> open_contained(const std::filesystem::path& base, const std::filesystem::path& relative, ContainedOpen how);

// Opens `relative` below `base` for reading, as above, and checks that it is
// a regular file.
Result<Fd> open_contained_regular_file(const std::filesystem::path& base, const std::filesystem::path& relative);

enum class ReadLimit {
  Bytes,       // at most `limit` bytes
  Characters,  // at most `limit` characters (and 4 x `limit` bytes)
};

// Reads the rest of `fd` as UTF-8 text within `limit`; the size the file
// reports is checked before any read, and no more than one byte past the
// budget is ever read, so a file that grows meanwhile is caught as well.
Result<std::string> read_opened_file(Fd fd, ReadLimit mode, std::uint64_t limit);

// The text of the regular file `relative` below `base`, at most
// kSourceFileMaxBytes bytes.
Result<std::string> read_source_file(const std::filesystem::path& base, const std::filesystem::path& relative);

// A base folder opened once (its components as above), for reading many
// files below it without opening those components again for each. A file
// is reached from the folder as it was when opened.
class ContainedBase {
 public:
  static Result<ContainedBase> open(const std::filesystem::path& base);
  // `read_source_file(base, relative)`, from the opened folder.
  Result<std::string> read_source_file(const std::filesystem::path& relative) const;

 private:
  Fd folder_;
};

// Replaces the contents of `relative` below `base` (creating it when
// missing) so that a reader, or a crash, sees the old contents or the new,
// never a part: the bytes go to a temporary file in the same folder that is
// renamed over the name. An existing file must be a regular file with one
// link; its permission bits carry over to the new contents.
Result<void> write_source_file(const std::filesystem::path& base, const std::filesystem::path& relative,
                               std::string_view contents);

// Creates `relative` below `base`, which must not exist yet (EEXIST), with
// `contents`, so that it appears whole or not at all (base::create_file_at).
Result<void> create_source_file(const std::filesystem::path& base, const std::filesystem::path& relative,
                                std::string_view contents);

}  // namespace nuvex::base
