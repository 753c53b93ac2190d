#pragma once

// The probe script of `nuvex mcp-probe`: the MCP requests to make, in order,
// and how to answer the server's elicitation requests. Read from JSON with
// the record codec's rules (an object, or an array of its four values in
// key order); tags and keys match exactly.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/record.hpp"

namespace nuvex::cli::mcp_probe {

using base::Json;

namespace step {
struct ListTools {};
struct ListPrompts {};
struct ListResources {};
struct CallTool {
  std::string name;
  // Handed to the tool as they are; absent when left out or null.
  std::optional<Json> arguments;
};
}  // namespace step

// Tagged by "action": "listTools", "listPrompts", "listResources", "callTool".
struct McpProbeStep {
  std::variant<step::ListTools, step::ListPrompts, step::ListResources, step::CallTool> value;
};

namespace elicitation {
struct Accept {
  Json content;
};
struct AcceptSchemaDefaults {};
struct Decline {};
struct Cancel {};
}  // namespace elicitation

// Tagged by "action": "accept", "acceptSchemaDefaults", "decline", "cancel".
struct McpProbeElicitation {
  std::variant<elicitation::Accept, elicitation::AcceptSchemaDefaults, elicitation::Decline, elicitation::Cancel> value;
};

struct OAuthFlowConfig {
  std::optional<std::string> client_id;            // "clientId"
  std::optional<std::string> client_secret;        // "clientSecret"
  std::optional<std::string> client_metadata_url;  // "clientMetadataUrl"
};

struct McpProbeScript {
  std::vector<McpProbeStep> steps;  // required
  std::optional<McpProbeElicitation> elicitation;
  std::optional<OAuthFlowConfig> oauth;
  std::optional<std::string> protocol_version;  // "protocolVersion"
};

// listTools, listPrompts, listResources, and nothing else.
McpProbeScript default_script();

base::Result<McpProbeScript> from_json(Json& v, base::Tag<McpProbeScript>);
base::Result<McpProbeStep> from_json(Json& v, base::Tag<McpProbeStep>);
base::Result<McpProbeElicitation> from_json(Json& v, base::Tag<McpProbeElicitation>);
base::Result<OAuthFlowConfig> from_json(Json& v, base::Tag<OAuthFlowConfig>);

// For each property of the request's `requestedSchema` that has a "default",
// the property's name mapped to that default, in schema order; an empty
// object without a schema or properties.
Json schema_defaults(const Json& request_params);

// The elicitation result sent back for one request: {"action": ...} with
// "content" for the two accepting answers.
Json elicitation_answer(const McpProbeElicitation& answer, const Json& request_params);

}  // namespace nuvex::cli::mcp_probe
