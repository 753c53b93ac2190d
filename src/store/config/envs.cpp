#include "store/config/envs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/log.hpp"

namespace nuvex::config {

bool is_disallowed_env_var(std::string_view name) {
  return std::ranges::any_of(DISALLOWED_ENV_VARS, [&](std::string_view disallowed) {
    return base::equal_ignoring_ascii_case(name, disallowed);
  });
}

Envs::Envs(Map entries) {
  for (auto it = entries.begin(); it != entries.end();) {
    if (is_disallowed_env_var(it->first)) {
      base::log::warn(fmt::format("Skipping disallowed env var: {}", it->first));
      it = entries.erase(it);
    } else {
      ++it;
    }
  }
  entries_ = std::move(entries);
}

Envs::Envs(std::initializer_list<Map::value_type> entries) : Envs(Map(entries)) {}

Json to_json(const Envs& envs) { return Json(envs.get_env()); }

base::Result<Envs> from_json(Json& v, base::Tag<Envs>) { return Envs(NUVEX_TRY(base::read_json_value<Envs::Map>(v))); }

}  // namespace nuvex::config
