#include "base/yaml_tree.hpp"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <span>
#include <spanstream>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "base/yaml_internal.hpp"

namespace nuvex::base {
namespace {

using Json = nlohmann::ordered_json;

bool is_one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s == w) return true;
  return false;
}

// Line starts of a text, to turn byte offsets into the line and column users
// see; columns count code points.
class LineIndex {
 public:
  explicit LineIndex(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') starts_.push_back(i + 1);
  }

  YamlMark mark(std::size_t offset) const {
    offset = std::min(offset, text_.size());
    const auto after = std::upper_bound(starts_.begin(), starts_.end(), offset);
    const std::size_t line_start = *(after - 1);
    std::size_t column = 1;
    for (std::size_t i = line_start; i < offset; ++i)
      if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) ++column;
    return {static_cast<std::size_t>(after - starts_.begin()), column, offset};
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
};

using yaml_internal::content_start;
using yaml_internal::ends_property;
using yaml_internal::is_blank;

YamlScalarStyle scalar_style(std::string_view text, std::size_t pos, bool empty) {
  if (pos >= text.size()) return YamlScalarStyle::plain;
  const char next = pos + 1 < text.size() ? text[pos + 1] : '\0';
  switch (text[pos]) {
    // An empty tagged value (`key: !!str`) points at whatever follows it.
    case '"': return !empty || next == '"' ? YamlScalarStyle::double_quoted : YamlScalarStyle::plain;
    case '\'': return !empty || next == '\'' ? YamlScalarStyle::single_quoted : YamlScalarStyle::plain;
    case '|': return YamlScalarStyle::literal;
    case '>': return YamlScalarStyle::folded;
    default: return YamlScalarStyle::plain;
  }
}

// The spelling of a written null at `pos` ("~", "null", ...), or nothing for
// an empty value. yaml-cpp reports an empty value at the token after it,
// which may be the next key, so a null word followed by `:` is a key there.
std::optional<std::string_view> null_word(std::string_view text, std::size_t pos, bool value_position) {
  for (std::string_view word : {"~", "null", "Null", "NULL"}) {
    if (text.substr(pos, word.size()) != word) continue;
    std::size_t end = pos + word.size();
    if (end < text.size() && !ends_property(text[end]) && text[end] != ':' && text[end] != '#') continue;
    if (value_position) {
      while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
      if (end < text.size() && text[end] == ':' && (end + 1 == text.size() || ends_property(text[end + 1])))
        return std::nullopt;
    }
    return word;
  }
  return std::nullopt;
}

std::size_t node_count(const YamlNode& node) {
  std::size_t n = 1;
  for (const auto& item : node.items) n += node_count(item);
  for (const auto& entry : node.entries) n += node_count(entry.key) + node_count(entry.value);
  return n;
}

void set_value(YamlNode& node, const Json& value) {
  if (value.is_null()) {
    node.kind = YamlNode::Kind::null;
  } else if (value.is_boolean()) {
    node.kind = YamlNode::Kind::boolean;
    node.boolean = value.get<bool>();
  } else if (value.is_number_unsigned()) {
    node.kind = YamlNode::Kind::number;
    node.number = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    node.kind = YamlNode::Kind::number;
    node.number = value.get<std::int64_t>();
  } else if (value.is_number_float()) {
    node.kind = YamlNode::Kind::number;
    node.number = value.get<double>();
  }
}

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// Builds the tree from the parser's events. Errors found here (aliases) are
// kept and stop the building; the parser's own errors are exceptions.
class TreeBuilder final : public YAML::EventHandler {
 public:
  explicit TreeBuilder(std::string_view text)
      : text_(text), lines_(text), bom_(text.starts_with("\xEF\xBB\xBF") ? 3 : 0), budget_(4096 + 16 * text.size()) {}

  Result<YamlNode> take() {
    if (!error_.empty()) return fail(error_);
    return std::move(root_);
  }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (!spend(1)) return;
    YamlNode node;
    const std::size_t at_pos = position(mark);
    const std::size_t start = content_start(text_, at_pos);
    if (auto word = null_word(text_, start, in_value_position())) {
      node.text = std::string(*word);
      node.mark = lines_.mark(start);
    } else {
      // An empty value: place it just after the indicator before it.
      std::size_t back = at_pos;
      while (back > 0 && is_blank(text_[back - 1])) --back;
      node.mark = lines_.mark(back);
    }
    add(std::move(node), anchor);
  }

  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    if (!spend(0)) return;
    const auto found = anchors_.find(anchor);
    if (found == anchors_.end()) {
      error_ = fmt::format("YAML alias refers to the node that holds it{}", yaml_internal::error_place(mark));
      return;
    }
    if (!spend(found->second.size)) return;
    YamlNode copy = found->second.node;
    copy.mark = lines_.mark(position(mark));
    add(std::move(copy), YAML::NullAnchor);
  }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    if (!spend(1)) return;
    auto text = yaml_internal::scalar_text(value, mark);
    if (!text) {
      error_ = text.error().message();
      return;
    }
    const std::size_t start = content_start(text_, position(mark));
    YamlNode node;
    node.text = std::move(*text);
    node.style = scalar_style(text_, start, node.text.empty());
    node.mark = lines_.mark(start);
    node.kind = YamlNode::Kind::text;
    // Plain scalars resolve, under a tag of their own too; a core tag other
    // than `!!str` is looked through as `yaml_to_json` does.
    const std::string str_tag = std::string(kCoreTagPrefix) + "str";
    const bool resolves =
        tag != "!" && tag != str_tag && (tag == "?" || is_core_tag(tag) || node.style == YamlScalarStyle::plain);
    if (resolves)
      if (auto plain = yaml_internal::plain_scalar_value(node.text)) set_value(node, *plain);
    add(wrap(std::move(node), tag, mark), anchor);
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(YamlNode::Kind::sequence, mark, tag, anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(YamlNode::Kind::mapping, mark, tag, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    YamlNode node;
    YAML::Mark mark;
    std::string tag;
    YAML::anchor_t anchor;
    std::optional<YamlNode> key;
  };

  struct Anchored {
    YamlNode node;
    std::size_t size;
  };

  static bool is_core_tag(std::string_view tag) {
    if (!tag.starts_with(kCoreTagPrefix)) return false;
    return is_one_of(tag.substr(kCoreTagPrefix.size()), {"str", "int", "float", "bool", "null", "seq", "map"});
  }

  // yaml-cpp counts positions after a byte order mark it has dropped.
  std::size_t position(const YAML::Mark& mark) const {
    if (mark.pos < 0) return text_.size();
    return std::min(static_cast<std::size_t>(mark.pos) + bom_, text_.size());
  }

  bool in_value_position() const { return !stack_.empty() && stack_.back().key.has_value(); }

  bool spend(std::size_t n) {
    if (!error_.empty()) return false;
    if (budget_ < n) {
      error_ = "YAML aliases expand to too many values";
      return false;
    }
    budget_ -= n;
    return true;
  }

  // Puts a node under a tag of its own; the core schema's tags only chose
  // the kind.
  YamlNode wrap(YamlNode node, const std::string& tag, const YAML::Mark& mark) const {
    if (tag == "?" || tag == "!" || is_core_tag(tag)) return node;
    YamlNode tagged;
    tagged.kind = YamlNode::Kind::tagged;
    tagged.tag = tag;
    tagged.mark = lines_.mark(position(mark));
    tagged.items.push_back(std::move(node));
    return tagged;
  }

  void open(YamlNode::Kind kind, const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor) {
    if (!spend(1)) return;
    Frame frame{YamlNode{}, mark, tag, anchor, std::nullopt};
    frame.node.kind = kind;
    frame.node.mark = lines_.mark(content_start(text_, position(mark)));
    stack_.push_back(std::move(frame));
  }

  void close() {
    if (!error_.empty() || stack_.empty()) return;
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    add(wrap(std::move(frame.node), frame.tag, frame.mark), frame.anchor);
  }

  void add(YamlNode node, YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) anchors_.insert_or_assign(anchor, Anchored{node, node_count(node)});
    if (stack_.empty()) {
      root_ = std::move(node);
      return;
    }
    Frame& top = stack_.back();
    if (top.node.kind == YamlNode::Kind::sequence) {
      top.node.items.push_back(std::move(node));
    } else if (!top.key) {
      top.key = std::move(node);
    } else {
      top.node.entries.push_back({*std::move(top.key), std::move(node)});
      top.key.reset();
    }
  }

  std::string_view text_;
  LineIndex lines_;
  std::size_t bom_;
  std::size_t budget_;
  std::string error_;
  YamlNode root_;
  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, Anchored> anchors_;
};

}  // namespace
std::string yaml_number_text(const YamlNumber& number) {
  if (const auto* d = std::get_if<double>(&number)) return yaml_internal::shortest_float_text(*d);
  if (const auto* u = std::get_if<std::uint64_t>(&number)) return fmt::to_string(*u);
  return fmt::to_string(std::get<std::int64_t>(number));
}

const YamlNode* YamlNode::find(std::string_view key) const {
  for (const auto& entry : entries)
    if (entry.key.is_scalar() && entry.key.text == key) return &entry.value;
  return nullptr;
}

const YamlNode* YamlNode::duplicate_key() const {
  std::unordered_set<std::string_view> seen;
  for (const auto& entry : entries)
    if (entry.key.is_scalar() && !seen.insert(entry.key.text).second) return &entry.key;
  return nullptr;
}

void resolve_plain_scalar(YamlNode& node) {
  node.kind = YamlNode::Kind::text;
  if (auto plain = yaml_internal::plain_scalar_value(node.text)) set_value(node, *plain);
}

Result<YamlNode> read_yaml_tree(std::string_view yaml_text) {
  if (!is_valid_utf8(yaml_text)) return fail("stream did not contain valid UTF-8");
  try {
    NUVEX_TRY(yaml_internal::check_one_document(yaml_text));
    std::ispanstream in{std::span<const char>(yaml_text)};
    YAML::Parser parser(in);
    TreeBuilder builder(yaml_text);
    parser.HandleNextDocument(builder);
    return builder.take();
  } catch (const YAML::DeepRecursion& e) {
    return fail(fmt::format("YAML nests too deeply{}", yaml_internal::error_place(e.mark)));
  } catch (const YAML::ParserException& e) {
    return fail(fmt::format("{}{}", e.msg, yaml_internal::error_place(e.mark)));
  } catch (const std::exception& e) {
    return fail(fmt::format("invalid YAML: {}", e.what()));
  }
}

}  // namespace nuvex::base
