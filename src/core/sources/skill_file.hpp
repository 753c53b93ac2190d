#pragma once

// A skill is a folder holding a SKILL.md: front matter that names and
// describes it, and a body of instructions. These turn that text into a
// skill record, write one, and check names.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "core/sources/source_error.hpp"
#include "protocol_types/custom_requests/sources.hpp"

namespace nuvex::sources {

struct SkillFrontmatter {
  std::optional<std::string> name;
  std::string description;
  std::map<std::string, base::Json> metadata;
};

// The skill record of one SKILL.md text (`path` is the skill's folder), or
// nothing when the text is no valid skill; the reason is logged, except for a
// text without front matter.
std::optional<protocol_types::SourceEntry> parse_skill_content(std::string_view content,
                                                               const std::filesystem::path& path, bool global,
                                                               bool writable);

// The description and the body; a text without readable front matter is all
// body with no description.
struct SkillTextParts {
  std::string description;
  std::string body;
};
SkillTextParts parse_skill_frontmatter(std::string_view content);

// A SKILL.md: front matter of the name, the description and (when there is
// some) the metadata, written by the YAML writer, then an empty line and the
// body when there is one. Every text reads back as given, "---" and white
// space at its end included; invalid params should the front matter still
// not read back.
SourceResult<std::string> build_skill_md(std::string_view name, std::string_view description, std::string_view body,
                                         const std::map<std::string, base::Json>& metadata);

// The front matter's non-empty name; nothing when the text has no readable
// front matter or no name.
std::optional<std::string> skill_frontmatter_name(std::string_view content);

// The front matter's `metadata`; empty when the text has no readable front
// matter.
std::map<std::string, base::Json> skill_frontmatter_metadata(std::string_view content);

// The front matter's name, else the folder's own name ("unnamed" when that
// is not UTF-8).
std::string infer_skill_name(const std::filesystem::path& folder);

// Names the source operations accept: 1 to 64 of a-z, 0-9 and "-", no "-"
// at either end.
SourceResult<void> validate_skill_name(std::string_view name);

// The non-empty strings of the `arguments` metadata list, in order.
std::vector<std::string> skill_argument_names(const protocol_types::SourceEntry& skill);
// The `argument-hint` metadata when it is a non-empty string.
std::optional<std::string> skill_argument_hint(const protocol_types::SourceEntry& skill);

}  // namespace nuvex::sources
