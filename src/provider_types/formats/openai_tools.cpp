#include "provider_types/formats/openai_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "base/utf8.hpp"

namespace nuvex::formats {

using base::Json;

namespace {

constexpr std::size_t kMaxFunctionNameLength = 128;

bool is_name_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool has_string(const Json& object, std::string_view key, std::string_view value) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

bool is_null_schema(const Json& v) { return v.is_object() && has_string(v, "type", "null"); }

void sanitize_members(Json& node, std::string_view key) {
  auto it = node.find(key);
  if (it == node.end() || !it->is_object()) return;
  for (auto& [_, value] : it->items()) sanitize_schema_node(value);
}

void sanitize_elements(Json& node, std::string_view key) {
  auto it = node.find(key);
  if (it == node.end() || !it->is_array()) return;
  for (auto& value : *it) sanitize_schema_node(value);
}

void sanitize_object_value(Json& node, std::string_view key) {
  auto it = node.find(key);
  if (it != node.end() && it->is_object()) sanitize_schema_node(*it);
}

}  // namespace

base::Result<std::vector<Json>> format_tools(std::span<const mcp::Tool> tools) {
  std::unordered_set<std::string_view> seen;
  std::vector<Json> declarations;
  declarations.reserve(tools.size());
  for (const auto& tool : tools) {
    if (!seen.insert(tool.name).second) return base::fail(fmt::format("Duplicate tool name: {}", tool.name));
    Json function = Json::object();
    function["name"] = tool.name;
    function["description"] = tool.description ? Json(*tool.description) : Json(nullptr);
    function["parameters"] = tool.input_schema;
    function["strict"] = false;
    Json declaration = Json::object();
    declaration["type"] = "function";
    declaration["function"] = std::move(function);
    declarations.push_back(std::move(declaration));
  }
  return declarations;
}

void validate_tool_schemas(std::vector<Json>& tools) {
  for (auto& tool : tools) {
    if (!tool.is_object()) continue;
    auto function = tool.find("function");
    if (function == tool.end() || !function->is_object()) continue;
    auto parameters = function->find("parameters");
    if (parameters == function->end() || !parameters->is_object()) continue;
    if (!parameters->contains("type")) (*parameters)["type"] = "object";
    sanitize_schema_node(*parameters);
  }
}

void sanitize_schema_node(Json& node) {
  if (node.is_object() && !node.contains("anyOf")) {
    if (auto one_of = base::swap_remove(node, "oneOf")) node["anyOf"] = std::move(*one_of);
  }
  normalize_nullable(node);
  if (!node.is_object()) return;
  if (has_string(node, "type", "object")) {
    if (!node.contains("properties")) node["properties"] = Json::object();
    if (!node.contains("required")) node["required"] = Json::array();
  }
  sanitize_members(node, "properties");
  sanitize_members(node, "$defs");
  sanitize_members(node, "definitions");
  sanitize_elements(node, "anyOf");
  sanitize_elements(node, "allOf");
  sanitize_elements(node, "prefixItems");
  sanitize_object_value(node, "items");
  sanitize_object_value(node, "additionalProperties");
}

void normalize_nullable(Json& node) {
  if (!node.is_object()) return;
  if (auto type = node.find("type"); type != node.end() && type->is_array()) {
    const Json* only = nullptr;
    std::size_t kept = 0;
    for (const auto& t : *type) {
      if (t.is_string() && t.get_ref<const std::string&>() == "null") continue;
      only = &t;
      ++kept;
    }
    if (kept == 1) {
      *type = Json(*only);
      return;
    }
  }
  auto any_of = base::swap_remove(node, "anyOf");
  if (!any_of) return;
  const Json* other = nullptr;
  if (any_of->is_array() && any_of->size() == 2) {
    if (is_null_schema((*any_of)[0])) other = &(*any_of)[1];
    else if (is_null_schema((*any_of)[1])) other = &(*any_of)[0];
  }
  if (other && other->is_object()) {
    for (const auto& [key, value] : other->items())
      if (!node.contains(key)) node[key] = value;
    return;
  }
  node["anyOf"] = std::move(*any_of);
}

std::string sanitize_function_name(std::string_view name) {
  // Every character outside the allowed set becomes one ASCII "_", so the
  // result is ASCII and its length in bytes is its length in characters.
  std::string out;
  out.reserve(std::min(name.size(), kMaxFunctionNameLength));
  for (std::size_t pos = 0; pos < name.size() && out.size() < kMaxFunctionNameLength;) {
    const auto cp = base::decode_code_point(name, pos);
    out.push_back(cp.valid && is_name_char(cp.value) ? static_cast<char>(cp.value) : '_');
    pos += cp.size;
  }
  return out;
}

bool is_valid_function_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) { return is_name_char(static_cast<unsigned char>(c)); });
}

mcp::ErrorData invalid_function_name_error(std::string_view name) {
  return mcp::ErrorData{
      .code = -32600,
      .message = fmt::format(
          "The provided function name '{}' had invalid characters, it must match this regex [a-zA-Z0-9_-]+", name),
      .data = std::nullopt};
}

}  // namespace nuvex::formats
