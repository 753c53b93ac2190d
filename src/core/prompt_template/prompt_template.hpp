#pragma once

// The fixed prompts the agent sends a model, each a named template in the
// Jinja syntax with a built-in text that the user may replace with a file of
// the same name in the "prompts" folder of the configuration directory.
// Every render reads the override again, so a saved or reset override takes
// effect on the next render; only parsed texts are kept, by their exact text.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace nuvex::prompt_template {

struct RegisteredTemplate {
  std::string_view name;
  std::string_view description;
};

// The nine templates, in the order of every listing.
std::span<const RegisteredTemplate> registered_templates();

// Exact, case-sensitive, ".md" included.
bool is_registered(std::string_view name);
// The text compiled into the program; none for a name that has none.
std::optional<std::string> builtin_content(std::string_view name);
// <configuration directory>/prompts
std::filesystem::path user_prompts_dir();

// The text to render: the override when something stands at its path (an
// unreadable one is an error, never replaced by the built-in text), else the
// built-in text.
base::Result<std::string> template_source(std::string_view name);

struct Template {
  std::string name;
  std::string description;
  std::string default_content;
  std::optional<std::string> user_content;
  bool is_customized = false;
  bool operator==(const Template&) const = default;
};

// None for a name that is not registered. An unreadable override shows as
// not customised.
std::optional<Template> get_template(std::string_view name);
std::vector<Template> list_templates();

// Writes the override (through a symbolic link to its target), creating the
// folder. A name that is not registered fails with
// std::errc::no_such_file_or_directory as its code.
base::Result<void> save_template(std::string_view name, std::string_view content);
// Removes the override when there is one.
base::Result<void> reset_template(std::string_view name);

// Renders the registered template `name` with the context's members as
// variables; the output is trimmed of surrounding white space.
base::Result<std::string> render_template(std::string_view name, const base::Json::object_t& context);
// Renders `text` the same way, as a template named "template".
base::Result<std::string> render_string(std::string_view text, const base::Json::object_t& context);

// The text inside a Markdown code fence longer than any backtick run in it
// (at least three), trailing line feeds dropped. Also the template filter
// "code_fence".
std::string code_fence(std::string_view text);

}  // namespace nuvex::prompt_template
