#include "core/agents/mcp_client/request_context.hpp"

#include <cctype>

#include "base/ascii.hpp"
#include "base/log.hpp"

namespace nuvex::agents::mcp_client {

using base::Json;

namespace {

bool is_context_key(std::string_view key) {
  return base::equal_ignoring_ascii_case(key, kSessionIdKey) || base::equal_ignoring_ascii_case(key, kWorkingDirKey) ||
         base::equal_ignoring_ascii_case(key, kToolCallRequestIdKey);
}

}  // namespace

Json inject_session_context_into_extensions(std::optional<Json> meta, const std::string& session_id,
                                            const std::optional<std::string>& working_dir,
                                            const std::optional<std::string>& tool_call_request_id) {
  Json out = Json::object();
  if (meta && meta->is_object()) {
    for (auto& [key, value] : meta->items())
      if (!is_context_key(key)) out[key] = std::move(value);
  }
  if (!session_id.empty()) out[std::string(kSessionIdKey)] = session_id;
  if (working_dir && !working_dir->empty()) out[std::string(kWorkingDirKey)] = *working_dir;
  if (tool_call_request_id && !tool_call_request_id->empty())
    out[std::string(kToolCallRequestIdKey)] = *tool_call_request_id;
  return out;
}

void inject_session_context_into_request(std::string_view method, Json& params, const std::string& session_id,
                                         const std::optional<std::string>& working_dir,
                                         const std::optional<std::string>& tool_call_request_id) {
  const bool is_call = method == "tools/call";
  const bool carries = is_call || method == "tools/list" || method == "resources/list" || method == "resources/read" ||
                       method == "prompts/list" || method == "prompts/get";
  if (!carries) return;
  if (!params.is_object()) params = Json::object();
  std::optional<Json> meta;
  if (auto it = params.find("_meta"); it != params.end()) meta = std::move(*it);
  params["_meta"] = inject_session_context_into_extensions(std::move(meta), session_id, working_dir,
                                                           is_call ? tool_call_request_id : std::nullopt);
}

std::optional<std::string> meta_value(const Json& meta, std::string_view key) {
  if (!meta.is_object()) return std::nullopt;
  for (const auto& [k, value] : meta.items()) {
    if (!base::equal_ignoring_ascii_case(k, key)) continue;
    if (value.is_string()) return value.get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

void fan_out_notification(std::vector<base::Sender<mcp::ServerNotification>>& subscribers,
                          const mcp::ServerNotification& notification) {
  std::erase_if(subscribers, [&](const base::Sender<mcp::ServerNotification>& tx) {
    auto sent = tx.try_send(notification);
    return !sent && sent.error().reason == base::TryError::Closed;
  });
}

Json working_dir_roots(const std::filesystem::path& directory) {
  // An absolute path becomes a file URL with its bytes percent-encoded where
  // a URL needs it; a relative one has no URL form and is shown as written.
  std::string uri = "file://";
  const std::string text = directory.string();
  if (directory.is_absolute()) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
      if (std::isalnum(c) ||
          std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
        uri += static_cast<char>(c);
      } else {
        uri += '%';
        uri += kHex[c >> 4];
        uri += kHex[c & 15];
      }
    }
  } else {
    uri += text;
  }
  Json root = Json::object();
  root["uri"] = std::move(uri);
  root["name"] = "working_directory";
  Json out = Json::object();
  out["roots"] = Json::array({std::move(root)});
  return out;
}

base::Expected<void, mcp::ServiceError> send_cancel_message(mcp::ClientService& service, const Json& request_id,
                                                            std::string_view reason) {
  return service.send_cancelled(request_id, reason);
}

base::Expected<Json, mcp::ServiceError> await_response(mcp::ClientService& service, mcp::PendingCall& call,
                                                       base::Deadline deadline, std::chrono::milliseconds timeout,
                                                       const base::CancellationToken& token) {
  auto waited = call.wait(token, deadline);
  if (waited) return std::move(*waited);
  const bool timed_out = waited.error() == base::WaitError::TimedOut;
  // The notice is a courtesy: a server that cannot take it (closed, or it
  // did not answer within the write's bound) changes nothing of why the
  // call ended.
  if (auto sent = send_cancel_message(service, call.id(), timed_out ? "timed out" : "operation cancelled"); !sent)
    base::log::debug("Could not tell the MCP server a request was given up", {{"error", sent.error().display()}});
  return std::unexpected(timed_out ? mcp::ServiceError::timed_out(timeout) : mcp::ServiceError::cancelled());
}

}  // namespace nuvex::agents::mcp_client
