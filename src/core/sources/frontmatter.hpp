#pragma once

// Markdown source files (skills, agents, projects, checks) open with YAML
// between two "---" markers. One splitter serves them all; each reader turns
// the YAML tree into its own record.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/sources/source_error.hpp"

namespace nuvex::sources {

struct Frontmatter {
  // The YAML document, as a JSON tree in the written key order.
  nlohmann::ordered_json yaml;
  std::string body;
};
struct NoFrontmatter {};
// The YAML reader's complaint.
struct FrontmatterError {
  std::string message;
};
using FrontmatterParse = std::variant<FrontmatterError, NoFrontmatter, Frontmatter>;

// Cuts `text` at every "---" (anywhere, not only at line starts): fewer than
// two markers is no front matter; the YAML is the piece between the first two,
// the body every later piece joined back with "---", both trimmed. An empty or
// unreadable YAML is an error.
FrontmatterParse parse_frontmatter(std::string_view text);

// The front matter of agent and project files: name, description and every
// other key kept as it was.
struct MarkdownSourceFrontmatter {
  std::string name;
  std::string description;
  std::map<std::string, base::Json> properties;
};
struct MarkdownSource {
  MarkdownSourceFrontmatter frontmatter;
  std::string body;
};

// The YAML tree read as that record: a mapping (null counts as empty), text
// values for the two named keys.
base::Result<MarkdownSourceFrontmatter> read_markdown_source_frontmatter(const nlohmann::ordered_json& yaml);

// An agent file must have readable front matter (invalid params otherwise).
SourceResult<MarkdownSource> parse_agent_frontmatter(std::string_view text);
// A project file never fails: without usable front matter it is all body.
MarkdownSource parse_project_frontmatter(std::string_view text);

// An agent or project file: "---", the YAML of name, description and the
// properties, "---", then an empty line and the content when there is some.
SourceResult<std::string> build_source_markdown(std::string_view name, std::string_view description,
                                                std::string_view content,
                                                const std::map<std::string, base::Json>& properties);

// The text of a source file, read without following a link below its
// (canonical) folder and within the source-file size.
base::Result<std::string> read_source_path(const std::filesystem::path& path);

}  // namespace nuvex::sources
