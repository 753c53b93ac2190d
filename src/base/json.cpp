#include "base/json.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <unordered_set>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace nuvex::base {

namespace {

// Builds the tree like nlohmann's own DOM parser, but refuses a key that an
// object already holds instead of silently keeping the last value.
class StrictDomBuilder {
 public:
  StrictDomBuilder(Json& root, std::size_t input_size) : root_(root), input_size_(input_size) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool key(std::string& k) {
    Level& level = stack_.back();
    auto& members = level.members;
    if (level.seen) {
      if (!level.seen->insert(k).second) return refuse_duplicate(k);
    } else {
      for (const auto& [existing, _] : members)
        if (existing == k) return refuse_duplicate(k);
      // Past a few keys a linear scan per key turns quadratic; remember them.
      if (members.size() >= kLinearScanKeys) {
        level.seen = std::make_unique<std::unordered_set<std::string>>();
        for (const auto& [existing, _] : members) level.seen->insert(existing);
        level.seen->insert(k);
      }
    }
    members.emplace_back(std::move(k), nullptr);
    slot_ = &members.back().second;
    return true;
  }
  bool end_object() {
    // ordered_map keeps pairs with a const key, which a growing vector can
    // only copy, values and all; members gather in a vector that moves them
    // and go into the object once, at their final count.
    Level& level = stack_.back();
    auto& items =
        static_cast<std::vector<std::pair<const std::string, Json>>&>(level.value->get_ref<Json::object_t&>());
    items.reserve(level.members.size());
    for (auto& [k, v] : level.members) items.emplace_back(std::move(k), std::move(v));
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = json_syntax_error(position, input_size_, ex);
    return false;
  }

  std::optional<Error> take_error() { return std::move(error_); }

 private:
  static constexpr std::size_t kLinearScanKeys = 32;

  struct Level {
    Json* value;
    std::vector<std::pair<std::string, Json>> members{};  // of an object, until it ends
    std::unique_ptr<std::unordered_set<std::string>> seen{};  // keys, once the object is large
  };

  bool open(Json::value_t type) {
    // Copying, comparing and writing a tree recurse once per level; a bound
    // here keeps hostile input from exhausting the stack later.
    if (stack_.size() >= kMaxJsonDepth) {
      error_ = nested_too_deep();
      return false;
    }
    Json* v = put_container(type);
    stack_.push_back(Level{v});
    return true;
  }

  bool refuse_duplicate(const std::string& k) {
    error_ = duplicate_field(k);
    return false;
  }

  bool put(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (stack_.back().value->is_array()) {
      stack_.back().value->get_ref<Json::array_t&>().push_back(std::move(v));
    } else {
      *slot_ = std::move(v);
    }
    return true;
  }
  Json* put_container(Json::value_t t) {
    if (stack_.empty()) {
      root_ = Json(t);
      return &root_;
    }
    if (stack_.back().value->is_array()) {
      auto& arr = stack_.back().value->get_ref<Json::array_t&>();
      arr.emplace_back(t);
      return &arr.back();
    }
    *slot_ = Json(t);
    return slot_;
  }

  Json& root_;
  std::size_t input_size_;
  std::vector<Level> stack_;
  Json* slot_ = nullptr;
  std::optional<Error> error_;
};

std::string dump(const Json& v, int indent) {
  return v.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

Result<Json> parse_json(std::string_view text) {
  Json root;
  StrictDomBuilder builder(root, text.size());
  bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  if (!ok) {
    if (auto e = builder.take_error()) return std::unexpected(std::move(*e));
    return fail("invalid JSON");
  }
  return root;
}

Error json_syntax_error(std::size_t position, std::size_t input_size, const std::exception& e) {
  // The lexer counts the end of the input as one more character read, so
  // a position past the last byte means it ran out of text.
  if (position > input_size) return Error::of(JsonInputEnded{}, json_library_error_text(e));
  return Error(json_library_error_text(e));
}

bool is_json_input_ended(const Error& error) { return error.find<JsonInputEnded>() != nullptr; }

std::string to_compact(const Json& value) { return dump(value, -1); }
std::string to_pretty(const Json& value) { return dump(value, 2); }

Result<std::string> to_compact_strict(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    return fail(json_library_error_text(e));
  }
}

std::string json_library_error_text(const std::exception& e) {
  std::string_view what = e.what();
  if (auto p = what.find("] "); what.starts_with("[json.exception") && p != std::string_view::npos)
    what.remove_prefix(p + 2);
  return std::string(what);
}

std::string describe_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: {
      double d = v.get<double>();
      std::string s = dump(v, -1);
      if (std::isfinite(d) && s.find_first_of(".eE") == std::string::npos) s += ".0";
      return fmt::format("floating point `{}`", s);
    }
    case Json::value_t::string: return fmt::format("string {}", dump(v, -1));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  return "value";
}

Error missing_field(std::string_view key) { return Error(fmt::format("missing field `{}`", key)); }
Error nested_too_deep() { return Error(fmt::format("JSON nested deeper than {} levels", kMaxJsonDepth)); }
Error duplicate_field(std::string_view key) { return Error(fmt::format("duplicate field `{}`", key)); }
Error invalid_type(const Json& got, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe_value(got), expected));
}
Error invalid_value(const Json& got, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", describe_value(got), expected));
}
Error unknown_variant(std::string_view value, std::span<const std::string_view> expected) {
  std::string list;
  for (auto e : expected) {
    if (!list.empty()) list += ", ";
    list += fmt::format("`{}`", e);
  }
  if (expected.empty()) return Error(fmt::format("unknown variant `{}`, there are no variants", value));
  return Error(fmt::format("unknown variant `{}`, expected one of {}", value, list));
}

Result<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

namespace {
template <class T>
Result<T> read_int(const Json& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return std::unexpected(invalid_value(v, name));
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0) return std::unexpected(invalid_value(v, name));
      if (static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) return std::unexpected(invalid_value(v, name));
    } else {
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
        return std::unexpected(invalid_value(v, name));
    }
    return static_cast<T>(i);
  }
  return std::unexpected(invalid_type(v, name));
}
}  // namespace

Result<std::int32_t> read_i32(const Json& v) { return read_int<std::int32_t>(v, "i32"); }
Result<std::int64_t> read_i64(const Json& v) { return read_int<std::int64_t>(v, "i64"); }
Result<std::uint32_t> read_u32(const Json& v) { return read_int<std::uint32_t>(v, "u32"); }
Result<std::uint64_t> read_u64(const Json& v) { return read_int<std::uint64_t>(v, "u64"); }

Result<double> read_f64(const Json& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.get<double>();
}

Result<std::string> take_string(Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return std::move(v.get_ref<std::string&>());
}
Result<std::string> read_string(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get_ref<const std::string&>();
}

std::optional<Json> swap_remove(Json& object, std::string_view key) {
  auto& map = object.get_ref<Json::object_t&>();
  auto it = std::find_if(map.begin(), map.end(), [&](const auto& kv) { return kv.first == key; });
  if (it == map.end()) return std::nullopt;
  Json removed = std::move(it->second);
  const auto index = it - map.begin();
  if (it + 1 != map.end()) {
    // The key is const inside the pair, so the slot is rebuilt in place.
    auto last = std::prev(map.end());
    std::string last_key = last->first;
    Json last_value = std::move(last->second);
    map.erase(last);
    auto* slot = &*(map.begin() + index);
    std::destroy_at(slot);
    std::construct_at(slot, std::move(last_key), std::move(last_value));
  } else {
    map.erase(it);
  }
  return removed;
}

Json* find_member(Json& object, std::string_view key) {
  for (auto& [k, m] : object.get_ref<Json::object_t&>())
    if (k == key) return &m;
  return nullptr;
}

Result<std::string> take_required_string(Json* v, std::string_view key) {
  if (!v) return std::unexpected(missing_field(key));
  return take_string(*v);
}

Result<std::optional<std::string>> take_optional_string(Json* v) {
  if (!present(v)) return std::optional<std::string>();
  return std::optional<std::string>(NUVEX_TRY(take_string(*v)));
}

Result<Json> take_required_value(Json* v, std::string_view key) {
  if (!v) return std::unexpected(missing_field(key));
  return std::move(*v);
}

std::optional<Json> take_optional_value(Json* v) {
  if (!present(v)) return std::nullopt;
  return std::move(*v);
}

Result<Json> take_required_object(Json* v, std::string_view key) {
  if (!v) return std::unexpected(missing_field(key));
  if (!v->is_object()) return std::unexpected(invalid_type(*v, "a map"));
  return std::move(*v);
}

Result<std::optional<Json>> take_optional_object(Json* v) {
  if (!present(v)) return std::optional<Json>();
  if (!v->is_object()) return std::unexpected(invalid_type(*v, "a map"));
  return std::optional<Json>(std::move(*v));
}

Result<bool> read_required_bool(Json* v, std::string_view key) {
  if (!v) return std::unexpected(missing_field(key));
  return read_bool(*v);
}

Result<bool> read_flag(Json* v) {
  if (!v) return false;
  return read_bool(*v);
}

std::size_t json_object_end(std::string_view text, std::size_t start) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace nuvex::base
