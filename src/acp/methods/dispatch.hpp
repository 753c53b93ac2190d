#pragma once

// The entry of the product's own ACP methods (`dispatch_custom_request` and
// `handle_custom_request`, over the table of custom_methods.hpp) and the
// helpers its handlers share.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "acp/custom_methods.hpp"
#include "acp/session_table.hpp"
#include "base/expected.hpp"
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
base::Expected<protocol_types::SaveRecipeRequest, jsonrpc::ErrorObject> deserialize_save_recipe_request(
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

// The method table (custom_methods.hpp): the name matched exactly, the
// params read into the row's request record (-32602 with the reader's
// message), the handler's answer written as JSON. A name not in the table:
// -32601 without data.
AcpResult<Json> handle_custom_request(const MethodContext& ctx, SessionTable& table, Connection& client,
                                      std::string_view method, Json params, const acp_sdk::ClientConnection& connection,
                                      const base::CancellationToken& token);

// Answers one request that no standard row took, as a connection task,
// with exactly one reply; a failure is logged ("ACP custom request
// failed", fields method and error) before it is sent.
// "_nuvex/unstable/recipes/save" is read here with the path-naming reader
// and goes to `on_save_recipe`; "_nuvex/unstable/tools/list" to
// `shared_tools_list_answer`; every other name to `handle_custom_request`.
void dispatch_custom_request(const MethodContext& ctx, SessionTable& table, Connection& client, std::string method,
                             Json params, jsonrpc::Responder responder, acp_sdk::ClientConnection connection,
                             base::CancellationToken token = {});

// "_nuvex/unstable/tools/list" as its row answers it, as the compact text
// of the result, shared: while a listing reads the same records with the
// same levels as the one before, the text written then is given again
// instead of a new tree and a new text (tools.cpp).
AcpResult<std::shared_ptr<const std::string>> shared_tools_list_answer(const MethodContext& ctx, SessionTable& table,
                                                                       custom_records::GetToolsRequest request,
                                                                       const base::CancellationToken& token);

// Stores a recipe the client sends.
AcpResult<protocol_types::SaveRecipeResponse> save_recipe(const MethodContext& ctx,
                                                          protocol_types::SaveRecipeRequest request,
                                                          const acp_sdk::ClientConnection& connection,
                                                          const base::CancellationToken& token);

// -32601 with data "Scheduled recipe execution is not enabled" without one.
AcpResult<std::shared_ptr<scheduler::SchedulerTrait>> require_scheduler(const MethodContext& ctx);

// The stored session a live-voice method names; whatever keeps it from
// being read is -32002 with data "Session is not accessible".
AcpResult<session::Session> load_live_voice_session(const MethodContext& ctx, std::string_view session_id,
                                                    const base::CancellationToken& token);

}  // namespace nuvex::acp
