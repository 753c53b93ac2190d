#pragma once

// The fixed prompts the agent sends a model, each a named template with a
// built-in text that the user may replace with a file of the same name in
// the "prompts" folder of the configuration directory.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace nuvex::prompt_template {

// The text of the template `name` (the user's copy when there is one, else
// the built-in one), rendered with `context` and trimmed of surrounding white
// space. Fails for a name that is not registered, an override that cannot be
// read as UTF-8 text, and any context variables: no template needs them yet.
base::Result<std::string> render_template(std::string_view name, const base::Json::object_t& context);

}  // namespace nuvex::prompt_template
