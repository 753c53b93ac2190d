#pragma once

// The reading rules every recipe record shares, in the two forms a recipe
// arrives in. Recipe text (YAML or JSON a person wrote) is lenient: a text
// field takes any scalar, an empty record reads as an empty mapping, and an
// error names the path of the value it refuses. Stored JSON (deep links, the
// sessions database) is strict: every value has its JSON type, and a record
// may also be an array holding its values in key order.
//
// Recipe text comes through the YAML reader's JSON tree, so a scalar's text
// is rebuilt from the value it resolved to (an unquoted 1.00 reads "1.0", an
// empty value and `null` both read as null). A reader over the YAML value tree
// that keeps each scalar as written replaces `scalar_text` when it lands.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace nuvex::recipe::detail {

using base::Json;

enum class ReadMode { Text, Strict };

class RecordReader {
 public:
  explicit RecordReader(ReadMode mode) : mode_(mode) {}

  ReadMode mode() const { return mode_; }

  // One field of a record: read when its key comes, in document order.
  struct Field {
    std::string_view key;
    bool required = false;
    std::function<base::Result<void>(const Json&)> read;
  };

  // Reads `v` as the record `name` ("Recipe", "SubRecipe", ...): unknown keys
  // are skipped, then the first missing required field in `fields` order is
  // refused.
  base::Result<void> record(const Json& v, std::string_view name, const std::vector<Field>& fields);

  // Items in order, each under its index.
  template <class T>
  base::Result<std::vector<T>> list(const Json& v, const std::function<base::Result<T>(const Json&)>& item) {
    if (!v.is_array()) return fail(base::invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      path_.push_back("[" + std::to_string(i) + "]");
      auto r = item(v[i]);
      if (!r) return fail(std::move(r).error());
      path_.pop_back();
      out.push_back(std::move(*r));
    }
    return out;
  }

  base::Result<std::string> text(const Json& v);
  // Null is absent.
  base::Result<std::optional<std::string>> optional_text(const Json& v);
  base::Result<std::vector<std::string>> texts(const Json& v);
  base::Result<bool> boolean(const Json& v);
  base::Result<float> f32(const Json& v);
  template <class T>
  base::Result<T> unsigned_int(const Json& v, std::string_view name) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > std::numeric_limits<T>::max()) return fail(base::invalid_value(v, name));
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max())
        return fail(base::invalid_value(v, name));
      return static_cast<T>(i);
    }
    return fail(base::invalid_type(v, name));
  }

  // Places `e` at the value being read, once: the innermost reader that sees
  // an error names it, the readers around it pass it on.
  std::unexpected<base::Error> fail(base::Error e);

  // Runs `read` with `step` (".key" or "[n]") on the path.
  base::Result<void> under(std::string step, const std::function<base::Result<void>(const Json&)>& read, const Json& v);

 private:
  ReadMode mode_;
  std::vector<std::string> path_;
  bool placed_ = false;
};

// The text of a scalar that a text field was given: numbers in their shortest
// form (a whole float keeps ".0"; infinities and NaN as .inf, -.inf, .nan),
// booleans as true/false, null as the empty text. Nullopt for a list or map.
std::optional<std::string> scalar_text(const Json& v);

}  // namespace nuvex::recipe::detail
