#include "acp/client_capabilities.hpp"

#include "base/record_codec.hpp"

namespace nuvex::acp {

namespace codec = base::codec;

namespace {

constexpr auto kMcpHostFields = codec::record<NuvexMcpHostCapabilities>(
    "NuvexMcpHostCapabilities", codec::defaulted("extensions", &NuvexMcpHostCapabilities::extensions));

constexpr auto kClientFields = codec::record<NuvexClientCapabilities>(
    "NuvexClientCapabilities", codec::optional("mcpHostCapabilities", &NuvexClientCapabilities::mcp_host_capabilities),
    codec::optional("customNotifications", &NuvexClientCapabilities::custom_notifications),
    codec::optional("recipeParameterRequests", &NuvexClientCapabilities::recipe_parameter_requests),
    codec::optional("toolCallLabelEnrichment", &NuvexClientCapabilities::tool_call_label_enrichment));

constexpr auto kMetaFields = codec::record<ClientCapabilitiesMeta>(
    "ClientCapabilitiesMeta", codec::optional("nuvex", &ClientCapabilitiesMeta::nuvex));

}  // namespace

Json to_json(const NuvexMcpHostCapabilities& v) { return codec::write(kMcpHostFields, v); }
base::Result<NuvexMcpHostCapabilities> from_json(Json& v, base::Tag<NuvexMcpHostCapabilities>) {
  return codec::read(kMcpHostFields, v);
}
Json to_json(const NuvexClientCapabilities& v) { return codec::write(kClientFields, v); }
base::Result<NuvexClientCapabilities> from_json(Json& v, base::Tag<NuvexClientCapabilities>) {
  return codec::read(kClientFields, v);
}
Json to_json(const ClientCapabilitiesMeta& v) { return codec::write(kMetaFields, v); }
base::Result<ClientCapabilitiesMeta> from_json(Json& v, base::Tag<ClientCapabilitiesMeta>) {
  return codec::read(kMetaFields, v);
}

}  // namespace nuvex::acp
