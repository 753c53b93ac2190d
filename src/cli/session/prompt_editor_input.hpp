#pragma once

// Where `get_input` gets a message from the external prompt editor when one
// is configured for every input. The reader is the external editor itself
// unless another one is installed (tests install their own).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace nuvex::cli {

// Opens `command` on a prompt file that shows `conversation` for context and
// returns what the user wrote (possibly empty).
using PromptEditorReader =
    std::function<base::Result<std::string>(std::string_view command, const std::vector<std::string>& conversation)>;

// Returns the previous reader.
PromptEditorReader set_prompt_editor_reader(PromptEditorReader reader);

// With no reader installed, `editor::get_editor_input` without a pre-fill.
base::Result<std::string> read_prompt_editor(std::string_view command, const std::vector<std::string>& conversation);

}  // namespace nuvex::cli
