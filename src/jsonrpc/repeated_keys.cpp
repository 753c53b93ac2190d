#include "jsonrpc/repeated_keys.hpp"

#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nuvex::jsonrpc {

namespace {

using base::Json;

// Builds the tree as the strict reader does, members gathered per object and
// put into it once at its end, but lets a repeated key overwrite its value
// and notes where the first repeat was. Keys are found through a hash map:
// the text may be as long as a message may be.
class Builder {
 public:
  explicit Builder(Json& root) : root_(root) {}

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
    auto [at, fresh] = level.index.try_emplace(k, level.members.size());
    if (fresh) {
      level.members.emplace_back(std::move(k), nullptr);
    } else if (!repeat_) {
      repeat_.emplace();
      repeat_->key = k;
      if (stack_.size() > 1 && stack_.front().value->is_object())
        repeat_->member = stack_.front().members[stack_.front().current].first;
    }
    level.current = at->second;
    slot_ = &level.members[level.current].second;
    *slot_ = nullptr;
    return true;
  }
  bool end_object() {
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
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::optional<RepeatedKeyMessage> take_repeat() { return std::move(repeat_); }

 private:
  struct Level {
    Json* value;
    std::vector<std::pair<std::string, Json>> members{};
    std::unordered_map<std::string, std::size_t> index{};
    std::size_t current = 0;  // the member whose value is being read
  };

  bool open(Json::value_t type) {
    // The same bound as the strict reader's: a deeper text is no message.
    if (stack_.size() >= base::kMaxJsonDepth) return false;
    Json* v = put_container(type);
    stack_.push_back(Level{v});
    return true;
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
  std::vector<Level> stack_;
  Json* slot_ = nullptr;
  std::optional<RepeatedKeyMessage> repeat_;
};

}  // namespace

std::optional<RepeatedKeyMessage> read_with_repeated_keys(std::string_view text) {
  Json root;
  Builder builder(root);
  if (!Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true))
    return std::nullopt;
  auto repeat = builder.take_repeat();
  if (repeat) repeat->message = std::move(root);
  return repeat;
}

}  // namespace nuvex::jsonrpc
