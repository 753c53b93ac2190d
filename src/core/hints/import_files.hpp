#pragma once

// Expands the "@path" references of a hint file into the referenced files'
// texts, recursively and within fixed limits: only files inside an import
// boundary, nothing of git's metadata, nothing the gitignore matcher ignores,
// three levels deep, 64 references and 1 MiB of imported text per hint file,
// and no reference cycles. A reference that cannot or may not be imported
// stays in the text as written. Nothing fails outward: problems are logged.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "gitignore/gitignore.hpp"

namespace nuvex::hints::import_files {

// An "@" counts at the start of the text or after white space; the path is a
// name with extensions, a capitalised bare name, or any run holding "." or "/".
inline constexpr std::string_view FILE_REFERENCE_REGEX =
    R"((?:^|\s)@([a-zA-Z0-9_\-./]+(?:\.[a-zA-Z0-9]+)+|[A-Z][a-zA-Z0-9_\-]*|[a-zA-Z0-9_\-./]*[./][a-zA-Z0-9_\-./]*))";

// References are expanded in texts of depth 0 to MAX_IMPORT_DEPTH - 1.
inline constexpr std::size_t MAX_IMPORT_DEPTH = 3;
inline constexpr std::size_t MAX_REFERENCES = 64;
inline constexpr std::size_t MAX_IMPORT_BYTES = 1048576;
// Longer texts are not searched for references.
inline constexpr std::size_t MAX_PARSE_BYTES = 131072;
inline constexpr std::size_t MAX_GIT_POINTER_BYTES = 4096;

struct FileReference {
  std::filesystem::path path;  // the text after "@"
  std::size_t start;           // offset of the "@"
  std::size_t end;             // offset just after the path text
};

// The canonical boundary directory and the canonical git directories that
// belong to it: its own ".git" (or the one a pointer file names) and that
// directory's common directory.
struct ImportBoundary {
  std::filesystem::path dir;
  std::vector<std::filesystem::path> git_dirs;
};

// Shared by every import of one hint file; once exhausted, it stays so.
struct ImportBudget {
  std::size_t remaining_references = MAX_REFERENCES;
  std::size_t remaining_bytes = MAX_IMPORT_BYTES;
  bool exhausted = false;
};

// The references, as written, on the chain from the hint file to the text
// being expanded.
using VisitedSet = std::set<std::filesystem::path>;

// The hint file's text with its references expanded; empty when the file may
// not or cannot be read.
std::string read_referenced_files(const std::filesystem::path& hint_file, const std::filesystem::path& boundary_dir,
                                  VisitedSet& visited, std::size_t depth, const gitignore::Gitignore& ignore);

// `text`, read from `current_file`, with its references expanded; relative
// references are taken from the file's directory.
std::string expand_file_content(std::string_view text, const std::filesystem::path& current_file,
                                const ImportBoundary& boundary, VisitedSet& visited, std::size_t depth,
                                const gitignore::Gitignore& ignore, ImportBudget& budget);

std::vector<FileReference> find_file_references(std::string_view text);

// The boundary and its git directories, for a canonical directory.
ImportBoundary import_boundary(const std::filesystem::path& canonical_dir);

// `canonical` when it lies inside the boundary and outside git's metadata;
// `shown` is the path named in the error.
base::Result<std::filesystem::path> validate_canonical_path(const std::filesystem::path& canonical,
                                                            const ImportBoundary& boundary,
                                                            const std::filesystem::path& shown);

// The bytes an import adds: the wrapper around the reference plus
// `content_length`; nullopt on overflow.
std::optional<std::size_t> expanded_output_cost(const std::filesystem::path& reference, std::size_t content_length);

// Whether a component is ".git" in any ASCII case.
bool contains_git_metadata_component(const std::filesystem::path& path);

// The text of a small regular file (not a link) of valid UTF-8.
std::optional<std::string> read_git_pointer(const std::filesystem::path& path);

// The directory named by the first line of `text`, taken from `base` when
// relative, canonical; nullopt unless it is an existing directory.
std::optional<std::filesystem::path> resolve_git_path(const std::filesystem::path& base, std::string_view text);
std::optional<std::filesystem::path> canonical_git_directory(const std::filesystem::path& path);

// Whether `path` is `dir` or below it, compared component by component.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& dir);

}  // namespace nuvex::hints::import_files
