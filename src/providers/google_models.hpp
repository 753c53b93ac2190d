#pragma once

// What the Gemini API's models endpoint answers, read into model ids. Kept
// apart from the request so every reply shape can be tried without a server.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider_types/provider_error.hpp"

namespace nuvex::providers {

// For a 2xx reply, the part after the last "/" of each text "name" of its
// "models", sorted byte-wise with duplicates kept; for any other, the
// provider error of the status and the error body. `body` is the whole body
// or why it could not be read, `content_type` the reply's header (its
// charset decodes an error body) and `url` the request's address, shown
// without credentials or query.
provider_types::ProviderResult<std::vector<std::string>> google_models_from_reply(
    int status, std::optional<std::string_view> content_type, const provider_types::ProviderResult<std::string>& body,
    std::string_view url);

}  // namespace nuvex::providers
