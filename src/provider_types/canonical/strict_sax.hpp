#pragma once

// The common half of the catalog readers that take the JSON library's events
// straight into records instead of building a tree: the same refusals as
// `base::parse_json` (syntax, a key repeated within one object, nesting
// deeper than base::kMaxJsonDepth) and skipping of values nobody reads.
//
// `Reader` receives, outside skipped values:
//   void value(base::Json&& scalar)          null, booleans and numbers
//   void text(std::string& s)                strings (may be moved from)
//   bool enter(bool object)                  a container opens; false skips it
//   void key(std::string& k)                 a member's key
//   void leave()                             an entered container closes
// `depth()` is the nesting of the value being read: 0 for the top level.

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace nuvex::canonical::detail {

template <class Reader>
class StrictSax {
 public:
  explicit StrictSax(std::size_t input_size) : input_size_(input_size) {}

  // Runs the reader over `text`; the syntax error, if any.
  std::optional<base::Error> run(std::string_view text) {
    if (!base::Json::sax_parse(text.begin(), text.end(), this, nlohmann::detail::input_format_t::json, true) &&
        !syntax_error_)
      syntax_error_ = base::Error("invalid JSON");
    return std::move(syntax_error_);
  }

  // nlohmann's event interface.
  bool null() { return scalar(base::Json(nullptr)); }
  bool boolean(bool v) { return scalar(base::Json(v)); }
  bool number_integer(base::Json::number_integer_t v) { return scalar(base::Json(v)); }
  bool number_unsigned(base::Json::number_unsigned_t v) { return scalar(base::Json(v)); }
  bool number_float(base::Json::number_float_t v, const std::string&) { return scalar(base::Json(v)); }
  bool string(std::string& v) {
    if (!skipping()) self().text(v);
    return true;
  }
  bool binary(base::Json::binary_t&) { return scalar(base::Json(nullptr)); }
  bool start_object(std::size_t) { return open(true); }
  bool key(std::string& k) {
    if (!remember_key(k)) return false;
    if (!skipping()) self().key(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    syntax_error_ = base::json_syntax_error(position, input_size_, ex);
    return false;
  }

 protected:
  std::size_t depth() const { return levels_; }

 private:
  static constexpr std::size_t kLinearScanKeys = 32;

  // The keys of one open object: scanned while few, hashed once many.
  struct Keys {
    std::vector<std::string> few;
    std::unordered_set<std::string> many;
    std::size_t count = 0;
    bool object = false;
  };

  Reader& self() { return static_cast<Reader&>(*this); }
  bool skipping() const { return skip_from_ != 0; }

  bool scalar(base::Json&& v) {
    if (!skipping()) self().value(std::move(v));
    return true;
  }

  bool open(bool object) {
    if (levels_ >= base::kMaxJsonDepth) {
      syntax_error_ = base::nested_too_deep();
      return false;
    }
    const bool enter = skipping() || self().enter(object);
    ++levels_;
    if (keys_.size() < levels_) keys_.emplace_back();
    Keys& k = keys_[levels_ - 1];
    k.object = object;
    k.count = 0;
    if (!k.many.empty()) k.many.clear();
    if (!enter) skip_from_ = levels_;
    return true;
  }

  bool close() {
    const bool entered = !skipping();
    if (skip_from_ == levels_) skip_from_ = 0;
    --levels_;
    if (entered) self().leave();
    return true;
  }

  bool remember_key(const std::string& k) {
    Keys& level = keys_[levels_ - 1];
    if (level.count < kLinearScanKeys) {
      for (std::size_t i = 0; i < level.count; ++i)
        if (level.few[i] == k) return refuse_duplicate(k);
      if (level.few.size() <= level.count) level.few.emplace_back();
      level.few[level.count] = k;
      if (++level.count == kLinearScanKeys) level.many.insert(level.few.begin(), level.few.end());
      return true;
    }
    if (!level.many.insert(k).second) return refuse_duplicate(k);
    ++level.count;
    return true;
  }

  bool refuse_duplicate(const std::string& k) {
    syntax_error_ = base::duplicate_field(k);
    return false;
  }

  std::size_t input_size_;
  std::size_t levels_ = 0;     // containers open around the next value
  std::size_t skip_from_ = 0;  // the level of the skipped container, 0 when none
  std::vector<Keys> keys_;
  std::optional<base::Error> syntax_error_;
};

}  // namespace nuvex::canonical::detail
