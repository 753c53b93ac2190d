#include "acp_sdk/types/tagging.hpp"

namespace nuvex::acp_sdk::detail {

base::Json with_tag(std::string_view key, std::string_view tag, base::Json body) {
  base::Json out = base::Json::object();
  auto& members = out.get_ref<base::Json::object_t&>();
  members.emplace_back(std::string(key), base::Json(tag));
  if (body.is_object()) {
    auto& from = body.get_ref<base::Json::object_t&>();
    members.reserve(from.size() + 1);
    for (auto& [k, x] : from) members.emplace_back(k, std::move(x));
  }
  return out;
}

const std::string* tag_text(base::Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  const base::Json* tag = base::find_member(v, key);
  return tag && tag->is_string() ? &tag->get_ref<const std::string&>() : nullptr;
}

}  // namespace nuvex::acp_sdk::detail
