#pragma once

// "session/new" and the readers of its `_meta`. The operation stores the row,
// settles provider, model and extensions, activates the session and answers
// with its modes, options and metadata; a failure after the row was stored
// deletes it again.

#include <optional>
#include <string>
#include <vector>

#include "acp/activation.hpp"
#include "acp/result_ext.hpp"
#include "acp/session_table.hpp"
#include "acp_sdk/types/session.hpp"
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

namespace nuvex::acp {

struct NewSessionRecipe {
  recipe::Recipe recipe;
  // Where the template's includes are looked up.
  std::filesystem::path dir;
};

struct RenderedRecipe {
  recipe::Recipe recipe;
  // Only what the client submitted.
  std::optional<std::map<std::string, std::string>> values;
};

// Connection tasks: each answers its request with what it returns.
AcpResult<acp_sdk::NewSessionResponse> create_session(const MethodContext& ctx, SessionTable& table, Connection& client,
                                                      const acp_sdk::NewSessionRequest& request,
                                                      const acp_sdk::ClientConnection& connection,
                                                      const base::CancellationToken& token);

// Everything after the row was stored; a failure here makes the caller
// run `cleanup_failed_new_session`. A given recipe is applied to the
// session's agent once it is activated.
AcpResult<acp_sdk::NewSessionResponse> finish_new_session_setup(const MethodContext& ctx, SessionTable& table,
                                                                const acp_sdk::ClientConnection& connection,
                                                                const session::Session& created,
                                                                const base::CancellationToken& token,
                                                                const recipe::Recipe* recipe = nullptr);

// Deletes the row, the table entry and the cached agent; never fails.
void cleanup_failed_new_session(const MethodContext& ctx, SessionTable& table, const std::string& session_id,
                                std::string_view failure_log = "Failed to delete session during new-session cleanup");

// The recipe of "recipeDeeplink", else of "recipeId", validated; none
// when neither is given.
AcpResult<std::optional<NewSessionRecipe>> resolve_recipe_from_meta(const MethodContext& ctx,
                                                                    const std::optional<Json>& meta);

// Renders the recipe, asking the client for the values when it declares
// parameters and the client takes such requests.
AcpResult<RenderedRecipe> request_recipe_params(Connection& client, const acp_sdk::ClientConnection& connection,
                                                const std::string& session_id, const NewSessionRecipe& recipe,
                                                const std::optional<Json>& meta, const base::CancellationToken& token);

// For a new row of a recipe session: values, provider and model,
// extensions and the recipe stored in one update, then the common set-up.
AcpResult<acp_sdk::NewSessionResponse> finish_recipe_session_setup(
    const MethodContext& ctx, SessionTable& table, Connection& client, const acp_sdk::ClientConnection& connection,
    const session::Session& created, const acp_sdk::NewSessionRequest& request, NewSessionRecipe recipe,
    const new_session::MetaFields& fields, const base::CancellationToken& token);

}  // namespace nuvex::acp
