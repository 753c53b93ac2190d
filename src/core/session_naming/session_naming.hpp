#pragma once

// Naming sessions with a model: when a session should get a generated name,
// what the model is shown, and how its reply becomes a title. It sits above
// the session store, which only stores the name it is given.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "core/session/session_manager.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::session_naming {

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

// The messages up to and with the first user message past those a title is
// made from: all `maybe_update_name` needs of a long conversation.
std::vector<conversation::Message> messages_for_naming(const std::vector<conversation::Message>& messages);

// Gives the session a generated name when it should have one: its recipe's
// title, else a short title the provider makes from the first user messages.
// The store and the model call wait on `token`; a cancel before the name is
// stored fails the call and leaves the name alone, even when the model has
// already answered. Nothing when the name was left alone.
// A title equal to the stored name is not written again.
base::Result<std::optional<session::SessionNameUpdate>> maybe_update_name(
    const session::SessionManager& manager, std::string_view session_id,
    const std::shared_ptr<provider_types::Provider>& provider, const base::CancellationToken& token);
// The same for the session as the caller holds it, with its messages as
// stored: it is not read again. Its messages may end after the first user
// message past those a title is made from (`messages_for_naming`): nothing
// later changes the answer.
base::Result<std::optional<session::SessionNameUpdate>> maybe_update_name(
    const session::SessionManager& manager, const session::Session& session,
    const std::shared_ptr<provider_types::Provider>& provider, const base::CancellationToken& token);

}  // namespace nuvex::session_naming
