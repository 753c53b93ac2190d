#pragma once

// Generic entry points of the record codec. A record type T provides, in its
// own namespace (found by argument-dependent lookup):
//   Json to_json(const T&);                      fixed key order
//   Result<T> from_json(Json&, base::Tag<T>);    consumes the tree
// and gets text, pretty text and YAML for free from the templates below.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/read_path.hpp"
#include "base/yaml.hpp"

namespace nuvex::base {

template <class T>
struct Tag {};

// Codecs of plain values and containers, so that settings and records can be
// read as any of them with the same rules.
Result<bool> from_json(Json& v, Tag<bool>);
Result<std::string> from_json(Json& v, Tag<std::string>);
Result<std::int32_t> from_json(Json& v, Tag<std::int32_t>);
Result<std::int64_t> from_json(Json& v, Tag<std::int64_t>);
Result<std::uint32_t> from_json(Json& v, Tag<std::uint32_t>);
Result<std::uint64_t> from_json(Json& v, Tag<std::uint64_t>);
Result<double> from_json(Json& v, Tag<double>);
Result<float> from_json(Json& v, Tag<float>);
Result<Json> from_json(Json& v, Tag<Json>);

template <class T>
Result<std::optional<T>> from_json(Json& v, Tag<std::optional<T>>) {
  if (v.is_null()) return std::optional<T>();
  return std::optional<T>(NUVEX_TRY(from_json(v, Tag<T>{})));
}

template <class T>
Result<std::vector<T>> from_json(Json& v, Tag<std::vector<T>>) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  if (ReadPath* path = ReadPath::current()) {
    const std::size_t depth = path->depth();
    for (auto& item : v.get_ref<Json::array_t&>()) {
      path->enter(depth, out.size());
      out.push_back(NUVEX_TRY(from_json(item, Tag<T>{})));
    }
    path->leave(depth);
    return out;
  }
  for (auto& item : v.get_ref<Json::array_t&>()) out.push_back(NUVEX_TRY(from_json(item, Tag<T>{})));
  return out;
}

template <class T>
Result<std::map<std::string, T>> from_json(Json& v, Tag<std::map<std::string, T>>) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  std::map<std::string, T> out;
  ReadPath* path = ReadPath::current();
  const std::size_t depth = path ? path->depth() : 0;
  for (auto& [k, item] : v.get_ref<Json::object_t&>()) {
    if (path) path->enter(depth, k);
    out.emplace(k, NUVEX_TRY(from_json(item, Tag<T>{})));
  }
  if (path) path->leave(depth);
  return out;
}

// The JSON form of a record (its `to_json`) or of a plain value.
template <class T>
Json to_json_value(const T& value) {
  if constexpr (requires { to_json(value); }) {
    return to_json(value);
  } else if constexpr (requires { value.has_value(); *value; } && !std::is_same_v<T, Json>) {
    return value ? to_json_value(*value) : Json(nullptr);
  } else if constexpr (requires { typename T::mapped_type; } && !std::is_same_v<T, Json>) {
    Json out = Json::object();
    for (const auto& [k, v] : value) out[k] = to_json_value(v);
    return out;
  } else if constexpr (requires { value.begin(); typename T::value_type; } && !std::is_same_v<T, Json> &&
                       !std::is_convertible_v<T, std::string_view>) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(to_json_value(v));
    return out;
  } else {
    return Json(value);
  }
}

template <class T>
Result<T> read_json_value(Json& v) {
  return from_json(v, Tag<T>{});
}
template <class T>
Result<T> read_json_value(const Json& v) {
  Json copy = v;
  return from_json(copy, Tag<T>{});
}
template <class T>
Result<T> read_json_text(std::string_view text) {
  Json v = NUVEX_TRY(parse_json(text));
  return from_json(v, Tag<T>{});
}
template <class T>
Result<T> read_yaml_text(std::string_view text) {
  Json v = NUVEX_TRY(yaml_to_json(text));
  return from_json(v, Tag<T>{});
}

template <class T>
std::string write_compact(const T& record) {
  return to_compact(to_json(record));
}
template <class T>
std::string write_pretty(const T& record) {
  return to_pretty(to_json(record));
}
template <class T>
std::string write_yaml(const T& record) {
  return json_to_yaml(to_json(record));
}

}  // namespace nuvex::base
