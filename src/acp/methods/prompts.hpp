#pragma once

// The errors of the prompt template methods: a name the registry does not
// know, and a failure to write or remove a user's template file.

#include <string_view>

#include "base/error.hpp"
#include "jsonrpc/peer.hpp"

namespace nuvex::acp {

// Invalid params "Prompt template '<name>' not found".
jsonrpc::ErrorObject prompt_not_found(std::string_view name);
// A file that is not there reads as the unknown name; anything else is the
// internal error "Failed to update prompt '<name>': <error>".
jsonrpc::ErrorObject prompt_io_error(std::string_view name, const base::Error& error);

}  // namespace nuvex::acp
