#include "core/session/extension_data.hpp"

#include <fmt/format.h>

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

}  // namespace nuvex::session
