#include "core/session/extension_data.hpp"

#include <algorithm>

#include "base/record_codec.hpp"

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

namespace {

namespace codec = base::codec;

constexpr auto kEnabledExtensionsFields =
    codec::record<EnabledExtensionsState>("EnabledExtensionsState",
                                          codec::required("extensions", &EnabledExtensionsState::extensions))
        .objects_only();

constexpr auto kTodoFields =
    codec::record<TodoState>("TodoState", codec::required("content", &TodoState::content)).objects_only();

}  // namespace

Json to_json(const EnabledExtensionsState& state) { return codec::write(kEnabledExtensionsFields, state); }

base::Result<EnabledExtensionsState> from_json(Json& v, base::Tag<EnabledExtensionsState>) {
  return codec::read(kEnabledExtensionsFields, v);
}

Json to_json(const TodoState& state) { return codec::write(kTodoFields, state); }

base::Result<TodoState> from_json(Json& v, base::Tag<TodoState>) { return codec::read(kTodoFields, v); }

}  // namespace nuvex::session
