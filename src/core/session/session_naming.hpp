#pragma once

// The text side of naming sessions with a model: what the model is shown and
// how its reply becomes a title. The naming itself is
// `SessionManager::maybe_update_name`.

#include <string>
#include <string_view>
#include <vector>

#include "provider_types/conversation/message.hpp"

namespace nuvex::session {

// Removes each element with its content (an opening tag up to the nearest
// closing tag of any name, across lines), then any tag left on its own. The
// text around them stays as it was, spaces included.
std::string strip_xml_tags(std::string_view text);

// A reply of at most 8 words as it is. A longer one is usually the model
// thinking aloud: its last quoted phrase of 2 to 8 words, else its last
// non-blank line, trimmed.
std::string extract_short_title(std::string_view text);

// The user-visible text of each of the first 3 user messages the user can
// see, one entry per message (empty when it has no such text).
std::vector<std::string> get_initial_user_messages(const std::vector<conversation::Message>& messages);

}  // namespace nuvex::session
