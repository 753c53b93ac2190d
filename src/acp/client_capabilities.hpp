#pragma once

// What a client tells about itself under clientCapabilities._meta at
// "initialize": the product's own capability record under "nuvex".

#include <map>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/record.hpp"

namespace nuvex::acp {

using base::Json;

// The client's UI extensions it can host for MCP servers, by identifier.
struct NuvexMcpHostCapabilities {
  std::map<std::string, Json> extensions{};
  bool operator==(const NuvexMcpHostCapabilities&) const = default;
};

struct NuvexClientCapabilities {
  std::optional<NuvexMcpHostCapabilities> mcp_host_capabilities;  // "mcpHostCapabilities"
  std::optional<bool> custom_notifications;                       // "customNotifications"
  std::optional<bool> recipe_parameter_requests;                  // "recipeParameterRequests"
  std::optional<bool> tool_call_label_enrichment;                 // "toolCallLabelEnrichment"
  bool operator==(const NuvexClientCapabilities&) const = default;
};

struct ClientCapabilitiesMeta {
  std::optional<NuvexClientCapabilities> nuvex;
  bool operator==(const ClientCapabilitiesMeta&) const = default;
};

Json to_json(const NuvexMcpHostCapabilities& v);
base::Result<NuvexMcpHostCapabilities> from_json(Json& v, base::Tag<NuvexMcpHostCapabilities>);
Json to_json(const NuvexClientCapabilities& v);
base::Result<NuvexClientCapabilities> from_json(Json& v, base::Tag<NuvexClientCapabilities>);
Json to_json(const ClientCapabilitiesMeta& v);
base::Result<ClientCapabilitiesMeta> from_json(Json& v, base::Tag<ClientCapabilitiesMeta>);

}  // namespace nuvex::acp
