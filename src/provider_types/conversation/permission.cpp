#include "provider_types/conversation/permission.hpp"

#include <array>

namespace nuvex::conversation {

namespace {

constexpr std::array<std::string_view, 4> kModes = {"auto", "approve", "smart_approve", "chat"};
constexpr std::array<std::string_view, 5> kPermissions = {"always_allow", "allow_once", "cancel", "deny_once",
                                                          "always_deny"};

template <class E, std::size_t N>
Result<E> parse(std::string_view text, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == text) return static_cast<E>(i);
  return std::unexpected(base::unknown_variant(text, names));
}

// A unit variant comes as its text, or as {"<text>": null}.
template <class E, std::size_t N>
Result<E> read(const Json& v, const std::array<std::string_view, N>& names, std::string_view type_name) {
  if (v.is_string()) return parse<E>(v.get_ref<const std::string&>(), names);
  if (v.is_object() && v.size() == 1) {
    const auto& [key, value] = *v.get_ref<const Json::object_t&>().begin();
    E e = NUVEX_TRY(parse<E>(key, names));
    if (!value.is_null()) return std::unexpected(base::invalid_type(value, "unit variant"));
    return e;
  }
  return std::unexpected(base::invalid_type(v, type_name));
}

}  // namespace

std::string_view to_string(NuvexMode m) { return kModes[static_cast<std::size_t>(m)]; }
std::string_view to_string(Permission p) { return kPermissions[static_cast<std::size_t>(p)]; }

std::string_view variant_name(Permission p) {
  switch (p) {
    case Permission::AlwaysAllow: return "AlwaysAllow";
    case Permission::AllowOnce: return "AllowOnce";
    case Permission::Cancel: return "Cancel";
    case Permission::DenyOnce: return "DenyOnce";
    case Permission::AlwaysDeny: return "AlwaysDeny";
  }
  return "Cancel";
}

Result<NuvexMode> parse_nuvex_mode(std::string_view text) { return parse<NuvexMode>(text, kModes); }
Result<Permission> parse_permission(std::string_view text) { return parse<Permission>(text, kPermissions); }

Json to_json(NuvexMode m) { return Json(to_string(m)); }
Json to_json(Permission p) { return Json(to_string(p)); }

Result<NuvexMode> from_json(Json& v, Tag<NuvexMode>) { return read<NuvexMode>(v, kModes, "enum NuvexMode"); }
Result<Permission> from_json(Json& v, Tag<Permission>) { return read<Permission>(v, kPermissions, "enum Permission"); }

}  // namespace nuvex::conversation
