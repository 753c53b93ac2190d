#pragma once

// Turning the model's answer to a compaction request into the summary the
// agent keeps.

#include <string_view>

#include "provider_types/conversation/message.hpp"

namespace nuvex::context_management::summarize {

// Replaces the response's content by one text block holding the structured
// summary found in its text, laid out by `summary_template`. The raw answer
// stays when it holds no structured summary, and also (with a warning in the
// log) when the template fails or renders nothing. Role, id, time and
// metadata are never touched.
void apply_structured_summary(conversation::Message& response, std::string_view summary_template);

}  // namespace nuvex::context_management::summarize
