#include "cli/commands/mcp_probe/script.hpp"

#include <fmt/format.h>

#include <array>
#include <span>
#include <string_view>

#include "base/overloaded.hpp"

namespace nuvex::cli::mcp_probe {

namespace {

using base::Result;
using Object = Json::object_t;

constexpr std::array<std::string_view, 4> kStepActions = {"listTools", "listPrompts", "listResources", "callTool"};
constexpr std::array<std::string_view, 4> kAnswerActions = {"accept", "acceptSchemaDefaults", "decline", "cancel"};
constexpr std::array<std::string_view, 4> kScriptKeys = {"steps", "elicitation", "oauth", "protocolVersion"};

// The "action" tag of an internally tagged record, checked against `actions`.
Result<std::size_t> read_action(Json& v, std::string_view type, std::span<const std::string_view> actions) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, fmt::format("internally tagged enum {}", type)));
  Json* tag = base::find_member(v, "action");
  if (!tag) return std::unexpected(base::missing_field("action"));
  if (!tag->is_string()) return std::unexpected(base::invalid_type(*tag, "variant identifier"));
  const auto& name = tag->get_ref<const std::string&>();
  for (std::size_t i = 0; i < actions.size(); ++i)
    if (name == actions[i]) return i;
  return std::unexpected(base::unknown_variant(name, actions));
}

// Fills the script's members from their values in key order; `values[i]`
// is null when member i is absent.
Result<McpProbeScript> read_members(std::array<Json*, 4> values) {
  McpProbeScript script;
  if (!values[0]) return std::unexpected(base::missing_field("steps"));
  script.steps = NUVEX_TRY(base::from_json(*values[0], base::Tag<std::vector<McpProbeStep>>{}));
  if (auto* v = base::present(values[1]))
    script.elicitation = NUVEX_TRY(from_json(*v, base::Tag<McpProbeElicitation>{}));
  if (auto* v = base::present(values[2])) script.oauth = NUVEX_TRY(from_json(*v, base::Tag<OAuthFlowConfig>{}));
  script.protocol_version = NUVEX_TRY(base::take_optional_string(values[3]));
  return script;
}

}  // namespace

McpProbeScript default_script() {
  McpProbeScript script;
  script.steps = {{step::ListTools{}}, {step::ListPrompts{}}, {step::ListResources{}}};
  return script;
}

Result<McpProbeScript> from_json(Json& v, base::Tag<McpProbeScript>) {
  std::array<Json*, 4> values{};
  if (v.is_array()) {
    // The values in key order; trailing optional ones may be left out.
    auto& items = v.get_ref<Json::array_t&>();
    if (items.empty())
      return std::unexpected(base::Error("invalid length 0, expected struct McpProbeScript with 4 elements"));
    if (items.size() > values.size())
      return std::unexpected(
          base::Error(fmt::format("invalid length {}, expected fewer elements in array", items.size())));
    for (std::size_t i = 0; i < items.size(); ++i) values[i] = &items[i];
    return read_members(values);
  }
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct McpProbeScript"));
  for (auto& [key, member] : v.get_ref<Object&>())
    for (std::size_t i = 0; i < kScriptKeys.size(); ++i)
      if (key == kScriptKeys[i]) values[i] = &member;
  return read_members(values);
}

Result<McpProbeStep> from_json(Json& v, base::Tag<McpProbeStep>) {
  switch (NUVEX_TRY(read_action(v, "McpProbeStep", kStepActions))) {
    case 0: return McpProbeStep{step::ListTools{}};
    case 1: return McpProbeStep{step::ListPrompts{}};
    case 2: return McpProbeStep{step::ListResources{}};
    default: break;
  }
  step::CallTool call;
  call.name = NUVEX_TRY(base::take_required_string(base::find_member(v, "name"), "name"));
  call.arguments = base::take_optional_value(base::find_member(v, "arguments"));
  return McpProbeStep{std::move(call)};
}

Result<McpProbeElicitation> from_json(Json& v, base::Tag<McpProbeElicitation>) {
  switch (NUVEX_TRY(read_action(v, "McpProbeElicitation", kAnswerActions))) {
    case 0: {
      // A null content is a value like any other; only a missing one is refused.
      Json content = NUVEX_TRY(base::take_required_value(base::find_member(v, "content"), "content"));
      return McpProbeElicitation{elicitation::Accept{std::move(content)}};
    }
    case 1: return McpProbeElicitation{elicitation::AcceptSchemaDefaults{}};
    case 2: return McpProbeElicitation{elicitation::Decline{}};
    default: return McpProbeElicitation{elicitation::Cancel{}};
  }
}

Result<OAuthFlowConfig> from_json(Json& v, base::Tag<OAuthFlowConfig>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct OAuthFlowConfig"));
  Json *id = nullptr, *secret = nullptr, *metadata = nullptr;
  for (auto& [key, member] : v.get_ref<Object&>()) {
    if (key == "clientId") id = &member;
    else if (key == "clientSecret") secret = &member;
    else if (key == "clientMetadataUrl") metadata = &member;
  }
  OAuthFlowConfig out;
  out.client_id = NUVEX_TRY(base::take_optional_string(id));
  out.client_secret = NUVEX_TRY(base::take_optional_string(secret));
  out.client_metadata_url = NUVEX_TRY(base::take_optional_string(metadata));
  return out;
}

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
