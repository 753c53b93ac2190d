#include "mcp_sdk/streamable_http/error.hpp"

namespace nuvex::mcp {

namespace {

std::string with_challenge(std::string text, const std::string& challenge) {
  if (!challenge.empty()) text += ": " + challenge;
  return text;
}

}  // namespace

std::string StreamableHttpError::display() const {
  switch (kind) {
    case Kind::AuthorizationRequired: return with_challenge("Auth required", challenge);
    case Kind::InsufficientScope: return with_challenge("insufficient scope", challenge);
    case Kind::UnexpectedResponse: return "unexpected server response: " + detail;
    case Kind::EmptyStream: return "empty sse stream";
    case Kind::Io: break;
  }
  return "io error";
}

base::Error streamable_http_error(StreamableHttpError value) {
  std::string text = value.display();
  return base::Error::of(std::move(value), std::move(text));
}

base::Error streamable_http_io_error(base::Error cause) {
  return streamable_http_error({StreamableHttpError::Kind::Io}).caused_by(std::move(cause));
}

}  // namespace nuvex::mcp
