#pragma once

// The refusal of a prompt the model cannot take at all: one that alone is
// estimated to fill more than the model's whole context window. A compaction
// keeps the latest prompt word for word, so none can make room for it, and
// once stored it would leave its session unable to answer again.

#include <cstddef>
#include <optional>
#include <string>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "core/context_management/compaction.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/prompt_read_limit.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::context_management {

// Carried by the error that refuses such a prompt: nothing was sent or
// stored, so whoever typed it can go on with a shorter one.
struct PromptRefused {};

// The refusal as the error a turn's start returns.
base::Error prompt_refused_error(std::string refusal);

// The refusal of a prompt found longer than `limit` bytes before it was
// read whole: no model can take it.
base::Error unread_prompt_refused_error(std::size_t limit = provider_types::kPromptReadLimit);

// The text that refuses `prompt` when it alone is estimated above the
// model's context limit; none when it fits. A provider that manages its own
// context takes any. Fails when the limit cannot be found.
base::Result<std::optional<std::string>> oversized_prompt_refusal(const provider_types::Provider& provider,
                                                                  const SessionTokenState& session,
                                                                  const conversation::Message& prompt,
                                                                  const base::CancellationToken& token = {});

}  // namespace nuvex::context_management
