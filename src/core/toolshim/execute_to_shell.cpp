#include "core/toolshim/execute_to_shell.hpp"

#include <chrono>
#include <vector>

#include "core/toolshim/tolerant_json.hpp"
#include "core/toolshim/tool_names.hpp"
#include "syntax/language.hpp"
#include "syntax/tree.hpp"

namespace nuvex::toolshim {

namespace {

// Code in a tool call is a line or two; the bound only stops a hostile text
// from holding up the turn.
constexpr std::chrono::milliseconds kCodeParseTimeout{1000};

bool has_kind_and_text(const std::optional<syntax::Node>& node, std::string_view kind, std::string_view text,
                       std::string_view source) {
  return node && node->kind() == kind && node_text(*node, source) == text;
}

bool is_shell_call(const syntax::Node& call, std::string_view source) {
  const auto function = call.child_by_field("function");
  if (!function || function->kind() != "member_expression") return false;
  return has_kind_and_text(function->child_by_field("object"), "identifier", "Developer", source) &&
         has_kind_and_text(function->child_by_field("property"), "property_identifier", "shell", source);
}

// The command of `Developer.shell({command: "..."})`: one object argument
// with one pair, a "command" key and a plain string value.
std::optional<std::string> shell_command(const syntax::Node& call, std::string_view source) {
  const auto arguments = call.child_by_field("arguments");
  if (!arguments || arguments->named_child_count() != 1) return std::nullopt;
  const auto object = arguments->named_child(0);
  if (!object || object->kind() != "object" || object->named_child_count() != 1) return std::nullopt;
  const auto pair = object->named_child(0);
  if (!pair || pair->kind() != "pair") return std::nullopt;

  const auto key = pair->child_by_field("key");
  if (!key) return std::nullopt;
  const auto key_text = node_text(*key, source);
  if (!key_text) return std::nullopt;
  const bool command_key = (key->kind() == "string" && decode_quoted_string(*key_text) == "command") ||
                           (key->kind() == "property_identifier" && *key_text == "command");
  if (!command_key) return std::nullopt;

  const auto value = pair->child_by_field("value");
  if (!value || value->kind() != "string") return std::nullopt;
  const auto value_text = node_text(*value, source);
  if (!value_text) return std::nullopt;
  return decode_quoted_string(*value_text);
}

}  // namespace

std::optional<std::string> node_text(const syntax::Node& node, std::string_view source) {
  const std::size_t start = node.start_byte();
  const std::size_t end = node.end_byte();
  if (start > end || end > source.size()) return std::nullopt;
  return std::string(source.substr(start, end - start));
}

std::optional<mcp::CallToolRequestParams> maybe_convert_execute_to_shell_tool_call(std::string_view written_name,
                                                                                   const base::Json& arguments,
                                                                                   std::span<const mcp::Tool> tools) {
  if (!is_execute_alias(normalized_tool_alias(written_name))) return std::nullopt;
  auto shell = resolve_tool_name("shell", tools);
  if (!shell) return std::nullopt;
  if (!arguments.is_object()) return std::nullopt;
  const auto code = arguments.find("code");
  if (code == arguments.end() || !code->is_string()) return std::nullopt;

  auto language = syntax::Language::named("typescript");
  if (!language) return std::nullopt;
  auto tree = syntax::parse(*language, code->get<std::string>(), kCodeParseTimeout);
  if (!tree || tree->root().has_error()) return std::nullopt;
  const std::string_view source = tree->source();

  std::optional<std::string> command;
  std::vector<syntax::Node> pending{tree->root()};
  while (!pending.empty()) {
    const syntax::Node node = pending.back();
    pending.pop_back();
    if (node.kind() == "call_expression" && is_shell_call(node, source)) {
      if (command) return std::nullopt;  // exactly one shell call
      command = shell_command(node, source);
      if (!command) return std::nullopt;
    }
    auto children = node.named_children();
    for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back(*it);
  }
  if (!command) return std::nullopt;

  mcp::CallToolRequestParams call;
  call.name = std::move(*shell);
  call.arguments = base::Json::object({{"command", std::move(*command)}});
  return call;
}

}  // namespace nuvex::toolshim
