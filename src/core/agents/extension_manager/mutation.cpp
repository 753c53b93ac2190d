#include "core/agents/extension_manager/mutation.hpp"

namespace nuvex::agents::extension_manager {

namespace {

std::optional<ExtensionMutation::Action> action_of(const base::Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  if (text == "enable") return ExtensionMutation::Action::Enable;
  if (text == "disable") return ExtensionMutation::Action::Disable;
  return std::nullopt;
}

}  // namespace

base::Json ExtensionMutation::to_json() const {
  base::Json out = base::Json::object();
  out["action"] = action == Action::Enable ? "enable" : "disable";
  out["name"] = name;
  return out;
}

std::optional<ExtensionMutation> ExtensionMutation::from_json(const base::Json& value) {
  const base::Json* action = nullptr;
  const base::Json* name = nullptr;
  if (value.is_object()) {
    auto a = value.find("action");
    auto n = value.find("name");
    if (a == value.end() || n == value.end()) return std::nullopt;
    action = &*a;
    name = &*n;
  } else if (value.is_array() && value.size() >= 2) {
    action = &value[0];
    name = &value[1];
  } else {
    return std::nullopt;
  }
  auto kind = action_of(*action);
  if (!kind || !name->is_string()) return std::nullopt;
  return ExtensionMutation{*kind, name->get<std::string>()};
}

void ExtensionMutation::attach(mcp::CallToolResult& result) const {
  if (!result.meta || !result.meta->is_object()) result.meta = base::Json::object();
  (*result.meta)[std::string(kExtensionMutationKey)] = to_json();
}

std::optional<ExtensionMutation> ExtensionMutation::take(mcp::CallToolResult& result) {
  if (!result.meta || !result.meta->is_object()) return std::nullopt;
  auto value = base::swap_remove(*result.meta, kExtensionMutationKey);
  if (!value) return std::nullopt;
  if (result.meta->empty()) result.meta.reset();
  return from_json(*value);
}

}  // namespace nuvex::agents::extension_manager
