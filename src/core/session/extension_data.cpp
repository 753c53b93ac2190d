#include "core/session/extension_data.hpp"

#include <algorithm>

#include "store/config/extensions.hpp"

namespace nuvex::session {

namespace {

std::string state_key(std::string_view name, std::string_view version) { return fmt::format("{}.{}", name, version); }

}  // namespace

std::optional<Json> ExtensionData::get_extension_state(std::string_view name, std::string_view version) const {
  auto it = values_.find(state_key(name, version));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void ExtensionData::set_extension_state(std::string_view name, std::string_view version, Json value) {
  values_[state_key(name, version)] = std::move(value);
}

Json to_json(const ExtensionData& data) { return Json(data.values()); }

base::Result<ExtensionData> from_json(Json& v, base::Tag<ExtensionData>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "a map"));
  ExtensionData out;
  out.values_ = std::move(v.get_ref<Json::object_t&>());
  return out;
}

std::optional<EnabledExtensionsState> EnabledExtensionsState::from_extension_data(const ExtensionData& data) {
  auto state = ExtensionState::from_extension_data(data);
  if (!state) return std::nullopt;
  // A session may outlive a platform extension that a later build dropped.
  std::erase_if(state->extensions,
                [](const config::ExtensionConfig& c) { return !config::extensions::is_extension_available(c); });
  return state;
}

std::vector<config::ExtensionConfig> EnabledExtensionsState::extensions_or_default(
    const std::optional<ExtensionData>& data, const config::Config& config) {
  if (data) {
    if (auto state = from_extension_data(*data)) return std::move(state->extensions);
  }
  return config::extensions::get_enabled_extensions_with_config(config);
}

Json to_json(const EnabledExtensionsState& state) {
  Json out = Json::object();
  out["extensions"] = base::to_json_value(state.extensions);
  return out;
}

base::Result<EnabledExtensionsState> from_json(Json& v, base::Tag<EnabledExtensionsState>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct EnabledExtensionsState"));
  Json* extensions = base::find_member(v, "extensions");
  if (!extensions) return std::unexpected(base::missing_field("extensions"));
  EnabledExtensionsState out;
  out.extensions = NUVEX_TRY(base::read_json_value<std::vector<config::ExtensionConfig>>(*extensions));
  return out;
}

Json to_json(const TodoState& state) {
  Json out = Json::object();
  out["content"] = state.content;
  return out;
}

base::Result<TodoState> from_json(Json& v, base::Tag<TodoState>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct TodoState"));
  TodoState out;
  out.content = NUVEX_TRY(base::take_required_string(base::find_member(v, "content"), "content"));
  return out;
}

}  // namespace nuvex::session
