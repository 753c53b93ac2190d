#include "acp_sdk/types/initialize.hpp"

#include <limits>

#include "acp_sdk/types/tagging.hpp"
#include "base/record_codec.hpp"

namespace nuvex::acp_sdk {

namespace codec = base::codec;

Json to_json(ProtocolVersion v) { return Json(static_cast<std::uint16_t>(v)); }

Result<ProtocolVersion> from_json(Json& v, Tag<ProtocolVersion>) {
  if (v.is_number_unsigned() || v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (v.is_number_integer() && !v.is_number_unsigned() && n < 0)
      return std::unexpected(base::invalid_value(v, "u16"));
    if (v.get<std::uint64_t>() > std::numeric_limits<std::uint16_t>::max())
      return std::unexpected(base::invalid_value(v, "u16"));
    return static_cast<ProtocolVersion>(v.get<std::uint64_t>());
  }
  return std::unexpected(base::invalid_type(v, "u16"));
}

namespace {

constexpr auto kImplementation = codec::record<Implementation>(
    "Implementation", codec::required("name", &Implementation::name), codec::optional("title", &Implementation::title),
    codec::required("version", &Implementation::version), codec::optional("_meta", &Implementation::meta));

constexpr auto kAuthMethodAgent = codec::record<AuthMethodAgent>(
    "AuthMethodAgent", codec::required("id", &AuthMethodAgent::id), codec::required("name", &AuthMethodAgent::name),
    codec::optional("description", &AuthMethodAgent::description), codec::optional("_meta", &AuthMethodAgent::meta));

constexpr auto kAuthMethodTerminal = codec::record<AuthMethodTerminal>(
    "AuthMethodTerminal", codec::required("id", &AuthMethodTerminal::id),
    codec::required("name", &AuthMethodTerminal::name),
    codec::optional("description", &AuthMethodTerminal::description),
    codec::omitted_when_empty("args", &AuthMethodTerminal::args),
    codec::omitted_when_empty("env", &AuthMethodTerminal::env), codec::optional("_meta", &AuthMethodTerminal::meta));

constexpr auto kInitializeRequest = codec::record<InitializeRequest>(
    "InitializeRequest", codec::required("protocolVersion", &InitializeRequest::protocol_version),
    codec::defaulted("clientCapabilities", &InitializeRequest::client_capabilities),
    codec::optional("clientInfo", &InitializeRequest::client_info), codec::optional("_meta", &InitializeRequest::meta));

constexpr auto kInitializeResponse = codec::record<InitializeResponse>(
    "InitializeResponse", codec::required("protocolVersion", &InitializeResponse::protocol_version),
    codec::defaulted("agentCapabilities", &InitializeResponse::agent_capabilities),
    codec::defaulted("authMethods", &InitializeResponse::auth_methods),
    codec::optional("agentInfo", &InitializeResponse::agent_info), codec::optional("_meta", &InitializeResponse::meta));

}  // namespace

Json to_json(const Implementation& v) { return codec::write(kImplementation, v); }
Result<Implementation> from_json(Json& v, Tag<Implementation>) { return codec::read(kImplementation, v); }

Json to_json(const AuthMethod& v) {
  if (const auto* terminal = std::get_if<AuthMethodTerminal>(&v))
    return detail::with_tag("type", "terminal", codec::write(kAuthMethodTerminal, *terminal));
  return codec::write(kAuthMethodAgent, std::get<AuthMethodAgent>(v));
}

// Only the terminal kind is tagged; any other object is the agent kind.
Result<AuthMethod> from_json(Json& v, Tag<AuthMethod>) {
  const std::string* type = detail::tag_text(v, "type");
  if (type && *type == "terminal") return AuthMethod(NUVEX_TRY(codec::read(kAuthMethodTerminal, v)));
  return AuthMethod(NUVEX_TRY(codec::read(kAuthMethodAgent, v)));
}

Json to_json(const InitializeRequest& v) { return codec::write(kInitializeRequest, v); }
Result<InitializeRequest> from_json(Json& v, Tag<InitializeRequest>) { return codec::read(kInitializeRequest, v); }
Json to_json(const InitializeResponse& v) { return codec::write(kInitializeResponse, v); }
Result<InitializeResponse> from_json(Json& v, Tag<InitializeResponse>) { return codec::read(kInitializeResponse, v); }

}  // namespace nuvex::acp_sdk
