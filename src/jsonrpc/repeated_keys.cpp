#include "jsonrpc/repeated_keys.hpp"

#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json_document_builder.hpp"

namespace nuvex::jsonrpc {

namespace {

using base::Json;

// Builds the tree as the strict reader does, but lets a repeated key
// overwrite its value and notes where the first repeat was. Keys are found
// through a hash map: the text may be as long as a message may be.
struct KeyIndex {
  std::unordered_map<std::string, std::size_t> index{};
  std::size_t current = 0;  // the member whose value is being read
};

class Builder : public base::JsonDocumentBuilder<Builder, KeyIndex> {
 public:
  explicit Builder(Json& root) : JsonDocumentBuilder(root, base::kMaxJsonDepth) {}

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
  // The builder's depth bound is the strict reader's: a deeper text is no
  // message, and neither is one that does not parse.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::optional<RepeatedKeyMessage> take_repeat() { return std::move(repeat_); }

 private:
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
