#pragma once

// The compaction templates compiled into the program, and how every
// compaction template is rendered: a fresh environment per call with block
// trimming and the "code_fence" filter, output trimmed at both ends.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "jinja/error.hpp"

namespace nuvex::context_management::templates {

struct BuiltinTemplateFile {
  std::string_view name;
  std::string_view text;
};

// Every embedded file ("compaction.md", "compaction_summary.md") in
// ascending byte order of its name; the files are valid UTF-8 (the tests
// check), so their text is used where it lies.
std::span<const BuiltinTemplateFile> builtin_template_files();

// The embedded file of that name; none for any other name.
std::optional<std::string_view> builtin_template(std::string_view name);

// Renders `text` as the template "template" with the context's members as
// variables; a syntax or rendering error is returned as it is.
jinja::Result<std::string> render(std::string_view text, const base::Json::object_t& context);

// The text inside a Markdown code fence one backtick longer than the
// longest backtick run in it (at least three), trailing line feeds dropped,
// so nothing inside can close the block. The template filter "code_fence".
std::string code_fence(std::string_view text);

}  // namespace nuvex::context_management::templates
