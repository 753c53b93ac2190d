#pragma once

// Creating, updating and deleting the sources clients may change.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"
#include "core/sources/listing.hpp"
#include "core/sources/source_error.hpp"

namespace nuvex::sources {

// Trimmed, a name must be non-empty, at most 80 characters and free of "/"
// and "\".
SourceResult<void> validate_agent_name(std::string_view name);

// The file stem of a new agent: lower-case ASCII letters, digits and single
// inner hyphens, at most 64 characters, "agent" when nothing is left.
std::string slugify_agent_name(std::string_view name);

// Writes a new agent file, "<slug>.md" or the first free "<slug>-N.md", in
// the shared agents folder (global) or "<project>/.agents/agents", and
// returns its entry as read back.
SourceResult<SourceEntry> create_agent_source(std::string_view name, std::string_view description,
                                              std::string_view content,
                                              const std::map<std::string, base::Json>& properties, bool global,
                                              const std::optional<std::string>& project_dir);

// The front matter keys of an agent file other than name and description;
// empty when the file does not read or has no front matter. Front matter
// that does not parse fails: its keys are the user's, and cannot be kept.
SourceResult<std::map<std::string, base::Json>> read_existing_agent_properties(const std::filesystem::path& file);

// Rewrites an agent file (its file name stays), keeping the stored
// properties when none are given. A file under a read-only extra root is
// "Source is read-only".
SourceResult<SourceEntry> update_agent_source(std::string_view path, std::string_view name,
                                              std::string_view description, std::string_view content,
                                              const std::optional<std::map<std::string, base::Json>>& properties,
                                              const std::vector<SourceRoot>& extra);

// Removes an agent file from its folder, refusing one under a read-only
// extra root.
SourceResult<void> delete_agent_source(std::string_view path, const std::vector<SourceRoot>& extra);

// The metadata stored in the SKILL.md of `folder`; empty when the file does
// not read or has no readable front matter.
std::map<std::string, base::Json> read_existing_skill_properties(const std::filesystem::path& folder);

// Whether a write refused the name it was to replace because a link, a
// folder or some other file that is no plain single-named regular file
// stands there.
bool is_refused_write_target(const base::Error& error);

// Unlinks `name` in `folder`, opened without following a link, and only when
// it is a regular file there. The error text names the path and the cause.
base::Expected<void, std::string> unlink_regular_file(const std::filesystem::path& folder,
                                                      const std::filesystem::path& name);

// Writes `skill_md` as the SKILL.md of `folder` (an existing skill folder,
// canonical) and then, when `new_name` differs from the folder's name,
// renames the folder beside itself. The file goes first so that a failure
// leaves the skill as it was: a rename that fails puts the old text back.
// A SKILL.md that is a link or no regular file is "Source \"<folder>\" not
// found". Answers the folder the skill now lives in.
SourceResult<std::filesystem::path> rewrite_skill_folder(const std::filesystem::path& folder, std::string_view new_name,
                                                         std::string_view skill_md);

// Removes a skill folder with everything in it, only when it holds a regular
// "SKILL.md". Every folder is opened from its parent without following a
// link, and a link met inside is removed itself, never followed. A folder
// that is a link or gone, or whose SKILL.md is a link or no regular file, is
// "Source \"<folder>\" not found" and stays as it is; any other failure is
// "Failed to delete source: " with the path and the cause.
SourceResult<void> remove_skill_folder(const std::filesystem::path& folder);

}  // namespace nuvex::sources
