#include "core/recipe/printed_values.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/uuid.hpp"
#include "core/recipe/recipe.hpp"
#include "jinja/options.hpp"

namespace nuvex::recipe {

namespace {

using base::YamlNode;
using base::YamlScalarStyle;

// Digits only, so no YAML context reads a token as anything but a scalar
// and no case-changing filter alters one.
constexpr std::size_t kNonceDigits = 16;
constexpr std::size_t kIndexDigits = 9;
constexpr std::size_t kTokenSize = kNonceDigits + kIndexDigits;

std::string too_large() {
  return fmt::format("Failed to render the recipe: rendered output too large: at most {} MiB",
                     jinja::kMaxTextBytes >> 20);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `text` with each token replaced by `value_of(index)`; an index that names
// no value is left, and so found by the stray-token check.
template <class ValueOf>
std::string replace_tokens(std::string_view text, std::string_view nonce, std::size_t count, ValueOf&& value_of) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find(nonce); at != std::string_view::npos; at = text.find(nonce, at + 1)) {
    if (at < from || at + kTokenSize > text.size()) continue;
    std::size_t index = 0;
    bool digits = true;
    for (std::size_t i = at + kNonceDigits; i < at + kTokenSize; ++i) {
      digits = digits && is_digit(text[i]);
      index = index * 10 + static_cast<std::size_t>(text[i] - '0');
    }
    if (!digits || index >= count) continue;
    out.append(text, from, at - from);
    out += value_of(index);
    from = at + kTokenSize;
  }
  out.append(text, from);
  return out;
}

std::size_t leading_spaces(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

bool blank(std::string_view line) { return line.find_first_not_of(" \r") == std::string_view::npos; }

// The leading spaces of the first line of `text` (from `from`) that holds
// more than spaces, or none.
std::optional<std::size_t> first_content_indent(std::string_view text, std::size_t from) {
  while (from <= text.size()) {
    std::size_t end = text.find('\n', from);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(from, end - from);
    if (!blank(line)) return leading_spaces(line);
    from = end + 1;
  }
  return std::nullopt;
}

struct BlockShape {
  std::size_t indent = 0;
  char chomping = ' ';  // '-' strip, '+' keep, ' ' clip
};

// The indentation and chomping of the block scalar whose indicator is at
// `at` in the rendered text. The indentation is how much further the raw
// text's first content line is indented than the read one.
BlockShape block_shape(std::string_view rendered, std::size_t at, std::string_view read) {
  BlockShape shape;
  for (std::size_t i = at + 1; i < rendered.size(); ++i) {
    const char c = rendered[i];
    if (c == '+' || c == '-') shape.chomping = c;
    else if (!is_digit(c)) break;
  }
  const std::size_t eol = rendered.find('\n', at);
  if (eol == std::string_view::npos) return shape;
  const auto raw = first_content_indent(rendered, eol + 1);
  const auto in_text = first_content_indent(read, 0);
  if (raw && in_text && *raw >= *in_text) shape.indent = *raw - *in_text;
  return shape;
}

// A value placed in a block: its further lines lose the block's indentation
// when every one of them has it (the value fit the block), else it stays as
// it is.
std::string fit_block(const std::string& value, std::size_t indent) {
  if (indent == 0 || value.find('\n') == std::string::npos) return value;
  std::vector<std::string_view> lines;
  const std::string_view text(value);
  for (std::size_t from = 0;;) {
    const std::size_t end = text.find('\n', from);
    lines.push_back(text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
    if (end == std::string_view::npos) break;
    from = end + 1;
  }
  for (std::size_t i = 1; i < lines.size(); ++i)
    if (!blank(lines[i]) && leading_spaces(lines[i]) < indent) return value;
  std::string out(lines[0]);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    out += '\n';
    out += lines[i].substr(std::min(indent, leading_spaces(lines[i])));
  }
  return out;
}

void chomp(std::string& text, char chomping) {
  if (chomping == '+') return;
  const std::size_t kept = text.find_last_not_of('\n');
  const bool had_break = !text.empty() && text.back() == '\n';
  text.erase(kept == std::string::npos ? 0 : kept + 1);
  if (chomping == ' ' && had_break && !text.empty()) text += '\n';
}

class Placer {
 public:
  Placer(std::string_view rendered, std::string_view nonce, const std::vector<std::string>& values)
      : rendered_(rendered), nonce_(nonce), values_(values) {}

  base::Result<void> place(YamlNode& node) const {
    if (node.is_scalar()) return place_scalar(node);
    for (auto& item : node.items) NUVEX_TRY(place(item));
    for (auto& entry : node.entries) {
      NUVEX_TRY(place(entry.key));
      NUVEX_TRY(place(entry.value));
    }
    return {};
  }

 private:
  base::Result<void> place_scalar(YamlNode& node) const {
    if (node.text.find(nonce_) == std::string::npos) return {};
    auto value_of = [&](std::size_t index) -> const std::string& { return values_[index]; };
    switch (node.style) {
      case YamlScalarStyle::literal:
      case YamlScalarStyle::folded: {
        const BlockShape shape = block_shape(rendered_, node.mark.offset, node.text);
        node.text = replace_tokens(node.text, nonce_, values_.size(),
                                   [&](std::size_t index) { return fit_block(values_[index], shape.indent); });
        chomp(node.text, shape.chomping);
        break;
      }
      case YamlScalarStyle::plain: {
        std::string text = replace_tokens(node.text, nonce_, values_.size(), value_of);
        const std::size_t first = text.find_first_not_of(" \t\r\n");
        const std::size_t last = text.find_last_not_of(" \t\r\n");
        node.text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
        base::resolve_plain_scalar(node);
        break;
      }
      case YamlScalarStyle::single_quoted:
      case YamlScalarStyle::double_quoted:
        node.text = replace_tokens(node.text, nonce_, values_.size(), value_of);
        break;
    }
    if (node.text.find(nonce_) != std::string::npos)
      return base::fail("Failed to render the recipe: a filter cut or changed a printed value, so it cannot be kept as text");
    return {};
  }

  std::string_view rendered_;
  std::string_view nonce_;
  const std::vector<std::string>& values_;
};

}  // namespace

PrintedValues::PrintedValues() {
  // A fresh nonce each render: neither the recipe's text nor a value known
  // before the render can hold a token.
  for (const char c : base::uuid_v4()) {
    if (nonce_.size() == kNonceDigits) break;
    if (c == '-') continue;
    const int digit = (c >= 'a' ? c - 'a' + 10 : c - '0') % 10;
    nonce_ += static_cast<char>('0' + (nonce_.empty() && digit == 0 ? 1 : digit));
  }
}

base::Result<std::string> PrintedValues::record(std::string text) {
  // The engine prints values as they read, so a text holds no tokens; were
  // one to, it is kept with the values in place rather than as tokens.
  if (text.find(nonce_) != std::string::npos) text = NUVEX_TRY(reveal(text));
  // A token counts at least its own size, so empty values cannot pile up
  // without bound either.
  recorded_bytes_ += std::max(text.size(), kTokenSize);
  if (recorded_bytes_ > jinja::kMaxTextBytes) return base::fail(too_large());
  texts_.push_back(std::move(text));
  return fmt::format("{}{:0{}}", nonce_, texts_.size() - 1, kIndexDigits);
}

std::size_t PrintedValues::revealed_size(std::string_view printed) const {
  std::size_t total = printed.size();
  replace_tokens(printed, nonce_, texts_.size(), [&](std::size_t index) {
    total += texts_[index].size() - kTokenSize;
    return std::string();
  });
  return total;
}

base::Result<std::string> PrintedValues::reveal(std::string_view printed) const {
  if (printed.find(nonce_) == std::string_view::npos) return std::string(printed);
  if (revealed_size(printed) > jinja::kMaxTextBytes) return base::fail(too_large());
  return replace_tokens(printed, nonce_, texts_.size(),
                        [&](std::size_t index) -> const std::string& { return texts_[index]; });
}

base::Result<base::YamlNode> PrintedValues::place(std::string_view rendered) const {
  if (revealed_size(rendered) > jinja::kMaxTextBytes) return base::fail(too_large());
  auto document = base::read_yaml_tree(rendered);
  if (!document) return base::fail(strip_error_location(document.error().message()));
  NUVEX_TRY(Placer(rendered, nonce_, texts_).place(*document));
  return std::move(*document);
}

}  // namespace nuvex::recipe
