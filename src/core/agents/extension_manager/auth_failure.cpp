#include "core/agents/extension_manager/auth_failure.hpp"

#include <string_view>

#include "mcp_sdk/streamable_http/error.hpp"

namespace nuvex::agents::extension_manager::streamable_http {

namespace {

using mcp::StreamableHttpError;

const StreamableHttpError* transport_cause(const mcp::InitError& error) {
  if (error.kind != mcp::InitError::Kind::Transport || !error.cause) return nullptr;
  return error.cause->find<StreamableHttpError>();
}

std::optional<std::string> challenge_of(const StreamableHttpError* e) {
  if (!e) return std::nullopt;
  if (e->kind != StreamableHttpError::Kind::AuthorizationRequired &&
      e->kind != StreamableHttpError::Kind::InsufficientScope)
    return std::nullopt;
  return e->challenge;
}

}  // namespace

bool is_oauth_auth_failure(const mcp::InitError& error) {
  if (error.kind != mcp::InitError::Kind::Transport) return false;
  if (const auto* e = transport_cause(error)) {
    switch (e->kind) {
      case StreamableHttpError::Kind::AuthorizationRequired:
      case StreamableHttpError::Kind::InsufficientScope: return true;
      case StreamableHttpError::Kind::UnexpectedResponse:
        return e->detail.starts_with("HTTP 401") || e->detail.starts_with("HTTP 403");
      default: return false;
    }
  }
  const std::string text = error.cause ? error.cause->full_message() : error.detail;
  for (std::string_view needle : {"unexpected server response: HTTP 401", "unexpected server response: HTTP 403",
                                  "Auth required", "Authorization required"})
    if (text.find(needle) != std::string::npos) return true;
  return false;
}

std::optional<std::string> auth_challenge_from_error(const mcp::InitError& error) {
  return challenge_of(transport_cause(error));
}

std::optional<std::string> auth_challenge_from_service_error(const mcp::ServiceError& error) {
  if (error.kind != mcp::ServiceError::Kind::TransportSend || !error.cause) return std::nullopt;
  return challenge_of(error.cause->find<StreamableHttpError>());
}

}  // namespace nuvex::agents::extension_manager::streamable_http
