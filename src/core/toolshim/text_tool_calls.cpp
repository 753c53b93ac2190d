#include "core/toolshim/text_tool_calls.hpp"

#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "core/toolshim/execute_to_shell.hpp"
#include "core/toolshim/tolerant_json.hpp"
#include "core/toolshim/tool_names.hpp"

namespace nuvex::toolshim {

namespace {

using base::trim_white_space;
using Calls = std::vector<mcp::CallToolRequestParams>;

mcp::CallToolRequestParams make_call(std::string name, base::Json arguments) {
  mcp::CallToolRequestParams call;
  call.name = std::move(name);
  call.arguments = std::move(arguments);
  return call;
}

// Walks the events of one JSON text so that every "name" member counts,
// repeated keys included.
class NameMemberProbe {
 public:
  explicit NameMemberProbe(std::span<const mcp::Tool> tools) : tools_(tools) {}
  bool found() const { return found_; }

  bool key(std::string& k) {
    name_pending_ = k == "name";
    return true;
  }
  bool string(std::string& s) {
    if (name_pending_ && contains_unresolved_execute_alias(s, tools_)) found_ = true;
    name_pending_ = false;
    return true;
  }
  bool null() { return other(); }
  bool boolean(bool) { return other(); }
  bool number_integer(base::Json::number_integer_t) { return other(); }
  bool number_unsigned(base::Json::number_unsigned_t) { return other(); }
  bool number_float(base::Json::number_float_t, const std::string&) { return other(); }
  bool binary(base::Json::binary_t&) { return other(); }
  bool start_object(std::size_t) { return other(); }
  bool end_object() { return other(); }
  bool start_array(std::size_t) { return other(); }
  bool end_array() { return other(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool other() {
    name_pending_ = false;
    return true;
  }
  std::span<const mcp::Tool> tools_;
  bool name_pending_ = false;
  bool found_ = false;
};

// Whether the first JSON value of `text` names an unresolved code-execution
// tool in any "name" member; false when the text does not start with JSON.
bool raw_name_probe(std::string_view text, std::span<const mcp::Tool> tools) {
  auto leading = read_leading_json(text);
  if (!leading) return false;
  const std::string_view value_text = text.substr(0, leading->end);
  NameMemberProbe probe(tools);
  if (!base::Json::sax_parse(value_text.begin(), value_text.end(), &probe)) return false;
  return probe.found();
}

// The "name" member of `value` when it is text holding an unresolved
// code-execution name.
std::optional<std::string> execute_alias_name(const base::Json& value, std::span<const mcp::Tool> tools) {
  if (!value.is_object()) return std::nullopt;
  const auto name = value.find("name");
  if (name == value.end() || !name->is_string()) return std::nullopt;
  const auto& text = name->get_ref<const std::string&>();
  if (!contains_unresolved_execute_alias(text, tools)) return std::nullopt;
  return text;
}

struct SplitCall {
  std::string_view name;
  std::optional<std::string_view> arguments;
};

// The name and the argument text of a call body: split at the
// argument-begin marker, else at the first "{".
SplitCall split_call(std::string_view body) {
  if (auto at = body.find(kToolCallArgumentBegin); at != std::string_view::npos)
    return {body.substr(0, at), body.substr(at + kToolCallArgumentBegin.size())};
  if (auto at = body.find('{'); at != std::string_view::npos) return {body.substr(0, at), body.substr(at)};
  return {body, std::nullopt};
}

}  // namespace

Calls parse_inline_json_tool_calls(std::string_view text, std::span<const mcp::Tool> tools) {
  Calls calls;
  std::size_t from = 0;
  while (true) {
    const std::size_t start = text.find('{', from);
    if (start == std::string_view::npos) return calls;
    const std::size_t end = base::json_value_end(text, start);
    if (end == std::string_view::npos) return calls;
    from = end;

    auto value = parse_json_value_tolerant(text.substr(start, end - start));
    if (!value || !value->is_object()) continue;
    const auto name = value->find("name");
    const auto arguments = value->find("arguments");
    if (name == value->end() || !name->is_string() || arguments == value->end() || !arguments->is_object()) continue;
    if (auto resolved = resolve_tool_name(name->get_ref<const std::string&>(), tools))
      calls.push_back(make_call(std::move(*resolved), *arguments));
  }
}

TokenizedToolCallParse parse_tokenized_tool_calls_with_status(std::string_view text, std::span<const mcp::Tool> tools) {
  TokenizedToolCallParse out;
  std::string_view rest = text;
  while (true) {
    const auto begin = rest.find(kToolCallBegin);
    if (begin == std::string_view::npos) return out;
    const std::string_view after = rest.substr(begin + kToolCallBegin.size());

    const auto end = after.find(kToolCallEnd);
    if (end == std::string_view::npos) {
      // An unfinished call: nothing to add, and nothing after it is read.
      const auto [name, arguments] = split_call(after);
      if (contains_unresolved_execute_alias(name, tools) ||
          (arguments && malformed_arguments_contain_unresolved_execute_alias(*arguments, tools)))
        out.unresolved_execute_alias = true;
      return out;
    }
    const std::string_view body = after.substr(0, end);
    rest = after.substr(end + kToolCallEnd.size());

    const auto split = split_call(body);
    if (!split.arguments) {
      if (contains_unresolved_execute_alias(body, tools)) out.unresolved_execute_alias = true;
      continue;
    }
    const std::string_view name = trim_white_space(split.name);
    const std::string_view arguments = trim_white_space(*split.arguments);

    const auto resolved = resolve_tool_name(name, tools);
    const bool name_is_alias = contains_unresolved_execute_alias(name, tools);
    const bool raw_probe = raw_name_probe(arguments, tools);
    auto value = parse_json_value_tolerant(arguments);

    if (!value) {
      if (name_is_alias || raw_probe || malformed_arguments_contain_unresolved_execute_alias(arguments, tools))
        out.unresolved_execute_alias = true;
      continue;
    }

    // Adds the shell call that a code-execution call converts to, or marks
    // the parse when there is none.
    auto convert = [&](std::string_view written, const base::Json& call_arguments) {
      if (auto call = maybe_convert_execute_to_shell_tool_call(written, call_arguments, tools)) {
        out.calls.push_back(std::move(*call));
      } else {
        out.unresolved_execute_alias = true;
      }
    };

    const auto inner_alias = execute_alias_name(*value, tools);
    if (name_is_alias) {
      convert(name, *value);
    } else if (!resolved) {
      const auto inner_arguments = value->is_object() ? value->find("arguments") : value->end();
      if (inner_alias && inner_arguments != value->end()) {
        convert(*inner_alias, *inner_arguments);
      } else if (inner_alias) {
        out.unresolved_execute_alias = true;
      } else if (raw_probe || contains_structured_unresolved_execute_alias(*value, tools)) {
        out.unresolved_execute_alias = true;
      }
    } else if (value->is_object()) {
      out.calls.push_back(make_call(std::move(*resolved), std::move(*value)));
    }
  }
}

bool contains_structured_unresolved_execute_alias(const base::Json& value, std::span<const mcp::Tool> tools) {
  if (value.is_object()) {
    if (execute_alias_name(value, tools)) return true;
    for (const auto& [key, member] : value.items()) {
      if (contains_structured_unresolved_execute_alias(member, tools)) return true;
    }
    return false;
  }
  if (value.is_array()) {
    for (const auto& element : value) {
      if (contains_structured_unresolved_execute_alias(element, tools)) return true;
    }
  }
  return false;
}

bool malformed_arguments_contain_unresolved_execute_alias(std::string_view text, std::span<const mcp::Tool> tools) {
  text = trim_white_space(text);
  while (!text.empty()) {
    if (auto leading = read_leading_json(text)) {
      if (contains_structured_unresolved_execute_alias(leading->value, tools)) return true;
      text = base::trim_white_space(text.substr(leading->end));
      continue;
    }
    const auto brace = text.find('{');
    if (brace == std::string_view::npos) return contains_unresolved_execute_alias(text, tools);
    if (brace == 0) {
      text = trim_white_space(text.substr(1));
      continue;
    }
    if (contains_unresolved_execute_alias(text.substr(0, brace), tools)) return true;
    text = text.substr(brace);
  }
  return false;
}

}  // namespace nuvex::toolshim
