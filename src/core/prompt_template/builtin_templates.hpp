#pragma once

// The template files compiled into the program, by file name.

#include <optional>
#include <span>
#include <string_view>

#include "context_management/templates.hpp"

namespace nuvex::prompt_template {

struct BuiltinTemplateFile {
  std::string_view name;
  std::string_view text;
};

// Every embedded file in ascending byte order of its name.
std::span<const BuiltinTemplateFile> builtin_template_files();
// The embedded file of that name.
std::optional<std::string_view> find_builtin_file(std::string_view name);

}  // namespace nuvex::prompt_template

namespace nuvex::templates {

// Context management's own templates ("compaction.md",
// "compaction_summary.md") are compiled into that component.
using context_management::templates::builtin_template;

}  // namespace nuvex::templates
