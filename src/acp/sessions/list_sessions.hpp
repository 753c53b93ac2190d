#pragma once

// "session/list": its `_meta` filters and its cursor. A cursor is the
// position after a page's last session plus a hash of the filters it was
// made for, in URL-safe base64 without padding, so it only continues the
// listing it came from (on any connection, after a restart too). The
// operation is `NuvexAcpAgent::on_list_sessions` (list_sessions.cpp).

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "acp/result_ext.hpp"
#include "acp/session_table.hpp"
#include "acp_sdk/types/session.hpp"
#include "base/json.hpp"
#include "core/session/session.hpp"
#include "core/session/session_manager.hpp"

namespace nuvex::acp::list_sessions {

inline constexpr std::size_t kPageSize = 50;

// "query", trimmed; blanks only mean no search.
AcpResult<std::optional<std::string>> session_keyword_from_meta(const std::optional<base::Json>& meta);
AcpResult<bool> include_empty_from_meta(const std::optional<base::Json>& meta);
// user, scheduled, gateway and acp when absent, null or empty.
AcpResult<std::vector<session::SessionType>> session_types_from_meta(const std::optional<base::Json>& meta);
AcpResult<bool> include_last_message_snippet_from_meta(const std::optional<base::Json>& meta);

struct Filters {
  std::optional<std::string> cwd;
  std::vector<session::SessionType> types;
  std::optional<std::string> keyword;
  bool include_empty = false;
};

// SHA-256 of the filters' compact JSON (types sorted), URL-safe base64
// without padding.
AcpResult<std::string> session_list_filter_hash(const Filters& filters);
// No cursor: nothing. Invalid params "malformed session list cursor" or
// "session list cursor does not match filters".
AcpResult<std::optional<session::SessionPageCursor>> decode_session_list_cursor(
    const std::optional<std::string>& cursor, const Filters& filters);
AcpResult<std::string> encode_session_list_cursor(const session::SessionPageCursor& key, const Filters& filters);

}  // namespace nuvex::acp::list_sessions

namespace nuvex::acp {

AcpResult<acp_sdk::ListSessionsResponse> list_acp_sessions(const MethodContext& ctx,
                                                           const acp_sdk::ListSessionsRequest& request,
                                                           const base::CancellationToken& token);

}  // namespace nuvex::acp
