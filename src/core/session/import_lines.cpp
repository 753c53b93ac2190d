#include "core/session/import_lines.hpp"

#include <utility>

#include "base/utf8.hpp"

namespace nuvex::session::import_formats {

namespace detail {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = end == std::string_view::npos ? text.substr(start) : text.substr(start, end - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

bool is_blank(std::string_view line) { return base::trim_white_space(line).empty(); }

std::vector<Json> read_entries(std::span<const std::string_view> lines) {
  std::vector<Json> entries;
  for (auto line : lines) {
    if (is_blank(line)) continue;
    if (auto value = base::parse_json(line)) entries.push_back(std::move(*value));
  }
  return entries;
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_at(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

Json* member(Json& object, std::string_view key) {
  return const_cast<Json*>(member(std::as_const(object), key));
}

std::string* string_at(Json& object, std::string_view key) {
  return const_cast<std::string*>(string_at(std::as_const(object), key));
}

}  // namespace detail

}  // namespace nuvex::session::import_formats
