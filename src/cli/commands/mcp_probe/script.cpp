#include "cli/commands/mcp_probe/script.hpp"

#include "base/overloaded.hpp"
#include "base/record_codec.hpp"

namespace nuvex::cli::mcp_probe {

namespace {

namespace codec = base::codec;

using base::Result;

constexpr auto kCallToolFields =
    codec::record<step::CallTool>("CallTool", codec::required("name", &step::CallTool::name),
                                  codec::optional("arguments", &step::CallTool::arguments))
        .objects_only()
        .in_table_order();

// A null content is a value like any other; only a missing one is refused.
constexpr auto kAcceptFields =
    codec::record<elicitation::Accept>("Accept", codec::required("content", &elicitation::Accept::content))
        .objects_only()
        .in_table_order();

constexpr auto kOAuthFields =
    codec::record<OAuthFlowConfig>("OAuthFlowConfig", codec::optional("clientId", &OAuthFlowConfig::client_id),
                                   codec::optional("clientSecret", &OAuthFlowConfig::client_secret),
                                   codec::optional("clientMetadataUrl", &OAuthFlowConfig::client_metadata_url))
        .objects_only()
        .in_table_order();

// The array form holds the values in key order; the optional ones may be
// left off its end.
constexpr auto kScriptFields =
    codec::record<McpProbeScript>("McpProbeScript", codec::required("steps", &McpProbeScript::steps),
                                  codec::defaulted("elicitation", &McpProbeScript::elicitation),
                                  codec::defaulted("oauth", &McpProbeScript::oauth),
                                  codec::defaulted("protocolVersion", &McpProbeScript::protocol_version))
        .in_table_order();

}  // namespace

// The kinds of step and answer are read as records of their own; these are
// found by argument-dependent lookup from the kind tables.
namespace step {
static Result<ListTools> from_json(Json&, base::Tag<ListTools>) { return ListTools{}; }
static Result<ListPrompts> from_json(Json&, base::Tag<ListPrompts>) { return ListPrompts{}; }
static Result<ListResources> from_json(Json&, base::Tag<ListResources>) { return ListResources{}; }
static Result<CallTool> from_json(Json& v, base::Tag<CallTool>) { return codec::read(kCallToolFields, v); }
}  // namespace step

namespace elicitation {
static Result<Accept> from_json(Json& v, base::Tag<Accept>) { return codec::read(kAcceptFields, v); }
static Result<AcceptSchemaDefaults> from_json(Json&, base::Tag<AcceptSchemaDefaults>) { return AcceptSchemaDefaults{}; }
static Result<Decline> from_json(Json&, base::Tag<Decline>) { return Decline{}; }
static Result<Cancel> from_json(Json&, base::Tag<Cancel>) { return Cancel{}; }
}  // namespace elicitation

namespace {

constexpr auto kSteps = codec::tagged<McpProbeStep>(
    "action", "McpProbeStep", codec::alternative<step::ListTools>("listTools"),
    codec::alternative<step::ListPrompts>("listPrompts"), codec::alternative<step::ListResources>("listResources"),
    codec::alternative<step::CallTool>("callTool"));

constexpr auto kAnswers = codec::tagged<McpProbeElicitation>(
    "action", "McpProbeElicitation", codec::alternative<elicitation::Accept>("accept"),
    codec::alternative<elicitation::AcceptSchemaDefaults>("acceptSchemaDefaults"),
    codec::alternative<elicitation::Decline>("decline"), codec::alternative<elicitation::Cancel>("cancel"));

}  // namespace

McpProbeScript default_script() {
  McpProbeScript script;
  script.steps = {{step::ListTools{}}, {step::ListPrompts{}}, {step::ListResources{}}};
  return script;
}

Result<McpProbeScript> from_json(Json& v, base::Tag<McpProbeScript>) { return codec::read(kScriptFields, v); }
Result<McpProbeStep> from_json(Json& v, base::Tag<McpProbeStep>) { return codec::read_union(kSteps, v); }
Result<McpProbeElicitation> from_json(Json& v, base::Tag<McpProbeElicitation>) {
  return codec::read_union(kAnswers, v);
}
Result<OAuthFlowConfig> from_json(Json& v, base::Tag<OAuthFlowConfig>) { return codec::read(kOAuthFields, v); }

Json schema_defaults(const Json& request_params) {
  Json out = Json::object();
  if (!request_params.is_object()) return out;
  const auto schema = request_params.find("requestedSchema");
  if (schema == request_params.end() || !schema->is_object()) return out;
  const auto properties = schema->find("properties");
  if (properties == schema->end() || !properties->is_object()) return out;
  for (const auto& [name, property] : properties->items()) {
    if (!property.is_object()) continue;
    if (const auto found = property.find("default"); found != property.end()) out[name] = *found;
  }
  return out;
}

Json elicitation_answer(const McpProbeElicitation& answer, const Json& request_params) {
  return std::visit(base::Overloaded{
                        [](const elicitation::Accept& a) {
                          return Json{{"action", "accept"}, {"content", a.content}};
                        },
                        [&](const elicitation::AcceptSchemaDefaults&) {
                          return Json{{"action", "accept"}, {"content", schema_defaults(request_params)}};
                        },
                        [](const elicitation::Decline&) {
                          return Json{{"action", "decline"}};
                        },
                        [](const elicitation::Cancel&) {
                          return Json{{"action", "cancel"}};
                        },
                    },
                    answer.value);
}

}  // namespace nuvex::cli::mcp_probe
