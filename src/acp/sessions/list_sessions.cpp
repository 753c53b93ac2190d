#include "acp/sessions/list_sessions.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "acp/response_builder.hpp"
#include "acp/session_table.hpp"
#include "base/base64.hpp"
#include "base/sha256.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"

namespace nuvex::acp {

namespace list_sessions {

namespace {

using session::SessionType;

jsonrpc::ErrorObject malformed() { return invalid_params_with_data("malformed session list cursor"); }

const base::Json* meta_value(const std::optional<base::Json>& meta, std::string_view key) {
  if (!meta || !meta->is_object()) return nullptr;
  auto it = meta->find(key);
  if (it == meta->end() || it->is_null()) return nullptr;
  return &*it;
}

bool listable(SessionType type) {
  return type == SessionType::User || type == SessionType::Scheduled || type == SessionType::Gateway ||
         type == SessionType::Acp;
}

}  // namespace

AcpResult<std::optional<std::string>> session_keyword_from_meta(const std::optional<base::Json>& meta) {
  auto query = NUVEX_TRY(meta_string(meta, "query"));
  if (!query) return std::nullopt;
  auto trimmed = base::trim_white_space(*query);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

AcpResult<bool> include_empty_from_meta(const std::optional<base::Json>& meta) {
  const auto* value = meta_value(meta, "includeEmpty");
  if (!value) return false;
  if (!value->is_boolean()) return std::unexpected(invalid_params_with_data("includeEmpty must be a boolean"));
  return value->get<bool>();
}

AcpResult<std::vector<SessionType>> session_types_from_meta(const std::optional<base::Json>& meta) {
  const std::vector<SessionType> defaults{SessionType::User, SessionType::Scheduled, SessionType::Gateway,
                                          SessionType::Acp};
  const auto* value = meta_value(meta, "types");
  if (!value) return defaults;
  auto not_types = [] { return invalid_params_with_data("types must be an array of session type strings"); };
  if (!value->is_array()) return std::unexpected(not_types());
  if (value->empty()) return defaults;
  std::vector<SessionType> types;
  for (const auto& element : *value) {
    if (!element.is_string()) return std::unexpected(not_types());
    auto type = session::parse_session_type(element.get<std::string>());
    if (!type) return std::unexpected(not_types());
    types.push_back(*type);
  }
  if (!std::all_of(types.begin(), types.end(), listable)) {
    return std::unexpected(invalid_params_with_data("types may only include user, scheduled, gateway, or acp"));
  }
  return types;
}

AcpResult<bool> include_last_message_snippet_from_meta(const std::optional<base::Json>& meta) {
  const auto* nuvex = meta_value(meta, "nuvex");
  if (!nuvex) return false;
  if (!nuvex->is_object()) return std::unexpected(invalid_params_with_data("nuvex must be an object"));
  auto it = nuvex->find("includeLastMessageSnippet");
  if (it == nuvex->end() || it->is_null()) return false;
  if (!it->is_boolean()) {
    return std::unexpected(invalid_params_with_data("nuvex.includeLastMessageSnippet must be a boolean"));
  }
  return it->get<bool>();
}

AcpResult<std::string> session_list_filter_hash(const Filters& filters) {
  std::vector<std::string> names;
  for (auto type : filters.types) names.emplace_back(session::to_string(type));
  std::sort(names.begin(), names.end());
  base::Json record = base::Json::object();
  record["cwd"] = filters.cwd ? base::Json(base::to_valid_utf8(*filters.cwd)) : base::Json(nullptr);
  record["sessionTypes"] = names;
  record["keyword"] = filters.keyword ? base::Json(*filters.keyword) : base::Json(nullptr);
  record["onlySessionsWithMessages"] = !filters.include_empty;
  auto text = base::to_compact_strict(record);
  if (!text) {
    return std::unexpected(
        internal_error_with_data("Failed to encode session list filters: " + text.error().message()));
  }
  const auto digest = base::sha256(*text);
  return base::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
                             base::Base64Variant::url_safe_no_pad);
}

AcpResult<std::optional<session::SessionPageCursor>> decode_session_list_cursor(
    const std::optional<std::string>& cursor, const Filters& filters) {
  if (!cursor) return std::nullopt;
  auto bytes = base::base64_decode(*cursor, base::Base64Variant::url_safe_no_pad);
  if (!bytes) return std::unexpected(malformed());
  auto token = base::parse_json(*bytes);  // a repeated key is refused here
  if (!token || !token->is_object()) return std::unexpected(malformed());
  auto text_of = [&](std::string_view key) -> const std::string* {
    auto it = token->find(key);
    if (it == token->end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
  };
  const auto* sort_at = text_of("sort_at");
  const auto* session_id = text_of("session_id");
  const auto* filter_hash = text_of("filter_hash");
  if (!sort_at || !session_id || !filter_hash || session_id->empty() || filter_hash->empty()) {
    return std::unexpected(malformed());
  }
  auto at = base::parse_rfc3339(*sort_at);
  if (!at) return std::unexpected(malformed());
  auto expected = NUVEX_TRY(session_list_filter_hash(filters));
  if (expected != *filter_hash) {
    return std::unexpected(invalid_params_with_data("session list cursor does not match filters"));
  }
  return session::SessionPageCursor{*session_id, std::chrono::floor<std::chrono::seconds>(*at)};
}

AcpResult<std::string> encode_session_list_cursor(const session::SessionPageCursor& key, const Filters& filters) {
  auto hash = NUVEX_TRY(session_list_filter_hash(filters));
  base::Json token = base::Json::object();
  token["sort_at"] = response_builder::format_utc_z(key.sort_at);
  token["session_id"] = key.session_id;
  token["filter_hash"] = std::move(hash);
  auto text = base::to_compact_strict(token);
  if (!text) {
    return std::unexpected(internal_error_with_data("Failed to encode session list cursor: " + text.error().message()));
  }
  return base::base64_encode(*text, base::Base64Variant::url_safe_no_pad);
}

}  // namespace list_sessions

AcpResult<acp_sdk::ListSessionsResponse> list_acp_sessions(const MethodContext& ctx,
                                                           const acp_sdk::ListSessionsRequest& request,
                                                           const base::CancellationToken& token) {
  // Only absoluteness matters here: the folder need not exist any more.
  if (request.cwd && !std::filesystem::path(*request.cwd).is_absolute()) {
    return std::unexpected(invalid_params_with_data("cwd must be an absolute path"));
  }
  list_sessions::Filters filters;
  filters.cwd = request.cwd;
  filters.keyword = NUVEX_TRY(list_sessions::session_keyword_from_meta(request.meta));
  filters.include_empty = NUVEX_TRY(list_sessions::include_empty_from_meta(request.meta));
  filters.types = NUVEX_TRY(list_sessions::session_types_from_meta(request.meta));
  const bool snippet = NUVEX_TRY(list_sessions::include_last_message_snippet_from_meta(request.meta));
  auto after = NUVEX_TRY(list_sessions::decode_session_list_cursor(request.cursor, filters));

  if (!ctx.session_storage) return std::unexpected(internal_error_with_data("no session store"));
  session::SessionPageQuery query;
  query.cursor = std::move(after);
  query.page_size = list_sessions::kPageSize;
  query.session_types = filters.types;
  query.working_dir = filters.cwd;
  query.keyword = filters.keyword;
  query.only_sessions_with_messages = !filters.include_empty;
  query.include_last_message_snippet = snippet;
  auto page = NUVEX_TRY(internal_err(ctx.session_storage->list_sessions_paged(query, token)));

  acp_sdk::ListSessionsResponse response;
  for (const auto& session : page.sessions) response.sessions.push_back(response_builder::build_session_info(session));
  if (page.next_cursor) {
    response.next_cursor = NUVEX_TRY(list_sessions::encode_session_list_cursor(*page.next_cursor, filters));
  }
  return response;
}

}  // namespace nuvex::acp
