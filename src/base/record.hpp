#pragma once

// Generic entry points of the record codec. A record type T provides, in its
// own namespace (found by argument-dependent lookup):
//   Json to_json(const T&);                      fixed key order
//   Result<T> from_json(Json&, base::Tag<T>);    consumes the tree
// and gets text, pretty text and YAML for free from the templates below.

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/yaml.hpp"

namespace nuvex::base {

template <class T>
struct Tag {};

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
