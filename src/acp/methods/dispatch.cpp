#include "acp/methods/dispatch.hpp"

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>

#include "acp/custom_methods.hpp"
#include "acp/result_ext.hpp"
#include "acp/session_table.hpp"
#include "acp/sessions/session_recipe.hpp"
#include "acp_sdk/errors.hpp"
#include "base/json_string.hpp"
#include "base/log.hpp"
#include "base/record_codec.hpp"

namespace nuvex::acp {

namespace {

using Thunk = AcpResult<Json> (*)(const MethodContext&, SessionTable&, Connection&, Json&,
                                  const acp_sdk::ClientConnection&, const base::CancellationToken&);

template <class Request>
AcpResult<Request> read_request(Json& params) {
  if constexpr (std::is_same_v<Request, custom_records::UnreadParams>) {
    (void)params;
    return Request{};
  } else {
    auto read = from_json(params, base::Tag<Request>{});
    if (!read) return std::unexpected(acp_sdk::invalid_params(Json(read.error().full_message())));
    return std::move(*read);
  }
}

template <class Response>
Json answer_json(Response& response) {
  if constexpr (std::is_same_v<Response, custom_records::GetToolsResponse>) {
    return tools_list_answer(std::move(response));
  } else {
    return base::to_json_value(response);
  }
}

// Reads the params into the row's request, runs its handler and writes what
// it answers. The writers of the records cannot fail, and text that is not
// UTF-8 is replaced when the answer goes out, so there is no encoding error
// to report here.
template <class Request, class Response, auto Handler>
AcpResult<Json> run_row(const MethodContext& ctx, SessionTable& table, Connection& client, Json& params,
                        const acp_sdk::ClientConnection& connection, const base::CancellationToken& token) {
  auto request = read_request<Request>(params);
  if (!request) return std::unexpected(std::move(request).error());
  AcpResult<Response> response = Handler(ctx, table, client, std::move(*request), connection, token);
  if (!response) return std::unexpected(std::move(response).error());
  return answer_json(*response);
}

struct Method {
  std::string_view name;
  Thunk run;
};

#define NUVEX_METHOD_ENTRY(state, name, Request, Response, handler) \
  Method{name, &run_row<custom_records::Request, custom_records::Response, &handler>},
constexpr std::array kMethods{NUVEX_ACP_CUSTOM_METHODS(NUVEX_METHOD_ENTRY)};
#undef NUVEX_METHOD_ENTRY

#define NUVEX_METHOD_NAME(state, name, Request, Response, handler) std::string_view(name),
constexpr std::array kNames{NUVEX_ACP_CUSTOM_METHODS(NUVEX_METHOD_NAME)};
#undef NUVEX_METHOD_NAME

constexpr auto kByName = [] {
  auto sorted = kMethods;
  std::ranges::sort(sorted, {}, &Method::name);
  return sorted;
}();

static_assert(kMethods.size() == kCustomMethodCount);
static_assert(std::ranges::find(kNames, kToolsListMethod) != kNames.end(), "the shared tools listing has no row");
static_assert(std::ranges::find(kNames, kExportSessionMethod) != kNames.end(), "the session export has no row");
static_assert(std::ranges::adjacent_find(kByName, {}, &Method::name) == kByName.end(), "a method name is repeated");

const Method* find_method(std::string_view name) {
  const auto* it = std::ranges::lower_bound(kByName, name, {}, &Method::name);
  if (it == kByName.end() || it->name != name) return nullptr;
  return it;
}

}  // namespace

std::span<const std::string_view> custom_method_names() { return kNames; }

std::string session_export_answer_text(const custom_records::ExportSessionResponse& response) {
  constexpr std::string_view kHead = R"({"data":)";
  std::string text;
  text.reserve(kHead.size() + response.data.size() + response.data.size() / 8 + 3);
  text += kHead;
  base::append_json_string(text, response.data);
  text += '}';
  return text;
}

base::Expected<protocol_types::SaveRecipeRequest, jsonrpc::ErrorObject> deserialize_save_recipe_request(
    base::Json params) {
  auto read = base::read_with_path<protocol_types::SaveRecipeRequest>(params);
  if (read) return std::move(*read);
  std::string message = read.error().error.full_message();
  // Params read from a value, not a text: a position would point nowhere.
  if (const auto at = message.find(" at line"); at != std::string::npos) message.resize(at);
  std::string_view path = read.error().path;
  if (path == ".") return std::unexpected(acp_sdk::invalid_params(Json("Save recipe validation failed: " + message)));
  while (path.starts_with('.')) path.remove_prefix(1);
  return std::unexpected(
      acp_sdk::invalid_params(Json("save recipe validation failed at " + std::string(path) + ": " + message)));
}

AcpResult<Json> handle_custom_request(const MethodContext& ctx, SessionTable& table, Connection& client,
                                      std::string_view method, Json params, const acp_sdk::ClientConnection& connection,
                                      const base::CancellationToken& token) {
  const Method* row = find_method(method);
  if (!row) return std::unexpected(acp_sdk::method_not_found());
  return row->run(ctx, table, client, params, connection, token);
}

void dispatch_custom_request(const MethodContext& ctx, SessionTable& table, Connection& client, std::string method,
                             Json params, jsonrpc::Responder responder, acp_sdk::ClientConnection connection,
                             base::CancellationToken token) {
  AcpResult<Json> outcome;
  // A tools listing is sent as the text written for it, maybe the one given
  // before, shared rather than copied; a session export as the text written
  // straight from its string.
  std::shared_ptr<const std::string> written;
  if (method == kToolsListMethod) {
    auto request = read_request<custom_records::GetToolsRequest>(params);
    auto answer = request ? shared_tools_list_answer(ctx, table, std::move(*request), token)
                          : std::unexpected(std::move(request).error());
    if (answer) {
      written = std::move(*answer);
    } else {
      outcome = std::unexpected(std::move(answer).error());
    }
  } else if (method == kExportSessionMethod) {
    auto request = read_request<custom_records::ExportSessionRequest>(params);
    auto exported = request ? dispatch_export_session(ctx, table, client, std::move(*request), connection, token)
                            : std::unexpected(std::move(request).error());
    if (exported) {
      written = std::make_shared<const std::string>(session_export_answer_text(*exported));
    } else {
      outcome = std::unexpected(std::move(exported).error());
    }
  } else if (method == kSaveRecipeMethod) {
    auto request = deserialize_save_recipe_request(std::move(params));
    if (!request) {
      outcome = std::unexpected(std::move(request).error());
    } else {
      auto saved = save_recipe(ctx, std::move(*request), connection, token);
      if (saved) {
        outcome = base::to_json_value(*saved);
      } else {
        outcome = std::unexpected(std::move(saved).error());
      }
    }
  } else {
    outcome = handle_custom_request(ctx, table, client, method, std::move(params), connection, token);
  }
  if (written) {
    responder.respond_with_text(*written);
    return;
  }
  if (!outcome) {
    const std::string error = base::to_compact(jsonrpc::to_json(outcome.error()));
    base::log::error("ACP custom request failed", {{"method", method}, {"error", error}});
  }
  responder.respond(outcome);
}

// The handlers still to be built: their record is read (bad params keep
// their -32602), then they answer that the method is not available yet.
#define NUVEX_PENDING_HANDLER_real(name, Request, Response, handler)
#define NUVEX_PENDING_HANDLER_seam(name, Request, Response, handler)                                     \
  AcpResult<custom_records::Response> handler(const MethodContext&, SessionTable&, Connection&,          \
                                              custom_records::Request, const acp_sdk::ClientConnection&, \
                                              const base::CancellationToken&) {                          \
    return std::unexpected(not_available_yet(name));                                                     \
  }
#define NUVEX_PENDING_HANDLER(state, name, Request, Response, handler) \
  NUVEX_PENDING_HANDLER_##state(name, Request, Response, handler)
NUVEX_ACP_CUSTOM_METHODS(NUVEX_PENDING_HANDLER)
#undef NUVEX_PENDING_HANDLER
#undef NUVEX_PENDING_HANDLER_seam
#undef NUVEX_PENDING_HANDLER_real

AcpResult<protocol_types::SaveRecipeResponse> dispatch_save_recipe(const MethodContext& ctx, SessionTable&, Connection&,
                                                                   protocol_types::SaveRecipeRequest request,
                                                                   const acp_sdk::ClientConnection& connection,
                                                                   const base::CancellationToken& token) {
  return save_recipe(ctx, std::move(request), connection, token);
}

}  // namespace nuvex::acp
