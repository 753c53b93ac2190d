#pragma once

// The `_meta` readers of "session/new". The operation itself is
// `NuvexAcpAgent::on_new_session` (new_session.cpp): it stores the row,
// settles provider, model and extensions, activates the session and answers
// with its modes, options and metadata; a failure after the row was stored
// deletes it again.

#include <optional>
#include <string>
#include <vector>

#include "acp/activation.hpp"
#include "acp/result_ext.hpp"
#include "base/json.hpp"
#include "core/recipe/recipe.hpp"
#include "core/session/session.hpp"
#include "protocol_types/custom_requests/config.hpp"

namespace nuvex::acp::new_session {

// "hidden" true: hidden; else "client" given: user; else acp. "hidden" that
// is neither a boolean nor null: invalid params "hidden must be a boolean".
AcpResult<session::SessionType> session_type_from_meta(const std::optional<base::Json>& meta);

struct MetaFields {
  std::optional<std::string> project_id;
  // Trimmed; absent when only blanks remain, and when a recipe title wins.
  std::optional<std::string> session_title;
};
AcpResult<MetaFields> new_session_meta_fields(const std::optional<base::Json>& meta,
                                              const std::optional<std::string>& recipe_title);

// "enabledExtensions": absent or null means not given; anything that does
// not read as a list of extensions is invalid params "enabledExtensions: ...".
AcpResult<std::optional<std::vector<protocol_types::NuvexExtension>>> meta_nuvex_extensions(
    const std::optional<base::Json>& meta);

// The recipe's title trimmed, when that leaves something.
std::optional<std::string> recipe_title(const recipe::Recipe* recipe);

// The name of the new row: the recipe title, else the session title, else
// "New Chat".
std::string session_name(const MetaFields& fields, const std::optional<std::string>& recipe_title);

// The provider with its registry default model: invalid params "Unknown
// provider '<name>': ..." when the registry has no such provider.
AcpResult<ProviderAndModel> provider_with_default_model(std::string provider);
// The `_meta` "provider" with its default model, else the configured
// default provider and model.
AcpResult<ProviderAndModel> resolve_provider_and_model(const std::optional<base::Json>& meta);

}  // namespace nuvex::acp::new_session
