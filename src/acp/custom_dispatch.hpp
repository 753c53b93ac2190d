#pragma once

// The entry of the product's own ACP methods (`NuvexAcpAgent::dispatch_custom_request`
// and `handle_custom_request`, over the table of custom_methods.hpp) and the
// helpers its handlers share.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "acp/custom_methods.hpp"
#include "base/json.hpp"
#include "jsonrpc/peer.hpp"
#include "protocol_types/custom_requests/recipe.hpp"

namespace nuvex::acp {

// Every method name of the table, in table order.
std::span<const std::string_view> custom_method_names();

// "_nuvex/unstable/recipes/save": taken out before the table, so that a
// failing field is reported with its path.
inline constexpr std::string_view kSaveRecipeMethod = "_nuvex/unstable/recipes/save";

// Reads the params of "_nuvex/unstable/recipes/save". A failure is -32602
// with data "Save recipe validation failed: <message>" when the params
// themselves do not fit, else "save recipe validation failed at <path>:
// <message>" (recipe.parameters[0].key).
std::expected<protocol_types::SaveRecipeRequest, jsonrpc::ErrorObject> deserialize_save_recipe_request(
    base::Json params);

inline constexpr std::string_view kToolsListMethod = "_nuvex/unstable/tools/list";

// The answer of "_nuvex/unstable/tools/list", written as its record's table
// writes it but with the members moved into the tree rather than copied: a
// listing holds every schema of its tools, and it is written once.
base::Json tools_list_answer(custom_records::GetToolsResponse&& response);

inline constexpr std::string_view kExportSessionMethod = "_nuvex/unstable/session/export";

// The compact text of the answer of "_nuvex/unstable/session/export", as its
// record's table writes it: the export is one long string, written straight
// into the text instead of through a tree holding a copy of it.
std::string session_export_answer_text(const custom_records::ExportSessionResponse& response);

// Which turn engine a request asks for in its "_meta": "nuvex" ->
// "unrolledAgentLoop" when that is a boolean; anything else leaves it to the
// process-wide setting (NUVEX_STATE_MACHINE).
bool use_state_machine_from_meta(const std::optional<base::Json>& meta);

}  // namespace nuvex::acp
