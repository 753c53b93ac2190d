#pragma once

// The tree-building half of a SAX reader of JSON, for readers that differ
// only in what they do with a key: the strict reader refuses a repeated one,
// the message reader notes it. The members of an object gather in a vector
// that moves them and go into the object once, at their final count:
// ordered_map keeps pairs with a const key, which a growing vector can only
// copy, values and all.
//
// `Derived` supplies `key(std::string&)` (which sets `slot_` to the value's
// place) and `parse_error(...)`, and may replace `string(std::string&)` and
// `too_deep()` (called, instead of opening a container, at the depth bound
// it is given). `LevelData` is what `Derived` keeps per open container.
//
// It leaves out base/json.hpp, as base/json_taking.hpp does: json.cpp
// builds its reader on this header, and the two must not include each other.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace nuvex::base {

struct NoLevelData {};

template <class Derived, class LevelData = NoLevelData>
class JsonDocumentBuilder {
 public:
  using Json = nlohmann::ordered_json;

  JsonDocumentBuilder(Json& root, std::size_t max_depth) : root_(root), max_depth_(max_depth) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool end_object() {
    Level& level = stack_.back();
    auto& items =
        static_cast<std::vector<std::pair<const std::string, Json>>&>(level.value->template get_ref<Json::object_t&>());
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

  // Copying, comparing and writing a tree recurse once per level; the bound
  // keeps hostile input from exhausting the stack later.
  bool too_deep() { return false; }

 protected:
  struct Level : LevelData {
    Json* value = nullptr;
    std::vector<std::pair<std::string, Json>> members{};  // of an object, until it ends
  };

  bool put(Json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (stack_.back().value->is_array()) {
      stack_.back().value->template get_ref<Json::array_t&>().push_back(std::move(v));
    } else {
      *slot_ = std::move(v);
    }
    return true;
  }

  Json& root_;
  std::vector<Level> stack_;
  Json* slot_ = nullptr;  // where the value of the current key goes

 private:
  std::size_t max_depth_;

  bool open(Json::value_t type) {
    if (stack_.size() >= max_depth_) return static_cast<Derived&>(*this).too_deep();
    Level level;
    level.value = put_container(type);
    stack_.push_back(std::move(level));
    return true;
  }

  Json* put_container(Json::value_t t) {
    if (stack_.empty()) {
      root_ = Json(t);
      return &root_;
    }
    if (stack_.back().value->is_array()) {
      auto& arr = stack_.back().value->template get_ref<Json::array_t&>();
      arr.emplace_back(t);
      return &arr.back();
    }
    *slot_ = Json(t);
    return slot_;
  }
};

}  // namespace nuvex::base
