#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace nuvex::base {

// Where a node starts in the text: line and column count from 1 (as shown to
// users, "line L column C"), the byte offset from 0. A node written with an
// anchor or a tag starts at those.
struct YamlMark {
  std::size_t line = 1;
  std::size_t column = 1;
  std::size_t offset = 0;

  bool operator==(const YamlMark&) const = default;
};

// How a scalar was written. Nodes that are not scalars, and empty values
// (`key:` with nothing after it), say plain.
enum class YamlScalarStyle { plain, single_quoted, double_quoted, literal, folded };

// A number as the YAML 1.2 core schema reads a plain scalar: integers that
// fit int64 are signed, larger ones that fit uint64 unsigned, the rest floats.
using YamlNumber = std::variant<std::int64_t, std::uint64_t, double>;

// The number's own text, made from its value rather than from how it was
// written: decimal integers, floats in their shortest round-trip form with a
// fractional part kept on whole numbers ("2.0"), and ".inf", "-.inf", ".nan".
std::string yaml_number_text(const YamlNumber& number);

struct YamlEntry;

// One node of a YAML document, keeping what the JSON bridge loses: how each
// scalar was written and where every node starts. Mappings keep their entries
// in document order, duplicates included, and their keys are nodes too.
struct YamlNode {
  enum class Kind { null, boolean, number, text, sequence, mapping, tagged };

  Kind kind = Kind::null;
  // For every scalar (null, boolean, number, text): its content as written,
  // before any resolving. A plain `1.00` keeps "1.00", `~` keeps "~", an empty
  // value is "", quoted and block scalars hold their content with escapes
  // and folding applied.
  std::string text;
  YamlScalarStyle style = YamlScalarStyle::plain;
  YamlMark mark;
  bool boolean = false;
  YamlNumber number = std::int64_t{0};
  // A tagged node: the tag as written after expansion ("!shell" stays
  // "!shell", `!!foo` becomes "tag:yaml.org,2002:foo"), and the one node it
  // tags in `items`. The core schema's own tags (`!!str`, `!!int`, `!!float`,
  // `!!bool`, `!!null`, `!!seq`, `!!map`) make no tagged node: `!!str` keeps
  // a scalar text, the others are looked through.
  std::string tag;
  // Sequence items in order, or the one tagged node.
  std::vector<YamlNode> items;
  std::vector<YamlEntry> entries;

  bool is_null() const { return kind == Kind::null; }
  bool is_scalar() const { return kind <= Kind::text; }
  // The value of the first entry whose key is a scalar written as `key`, or
  // nullptr.
  const YamlNode* find(std::string_view key) const;
  // The key of the first entry whose scalar key text repeats an earlier
  // entry's, or nullptr: the tree keeps duplicates so a reader can refuse
  // them with its own words.
  const YamlNode* duplicate_key() const;
};

struct YamlEntry {
  YamlNode key;
  YamlNode value;
};

// Reads one YAML document into a tree. Plain scalars resolve as
// `yaml_to_json` resolves them (so `0755` stays text); quoted and block
// scalars are text. Aliases are expanded into copies of their anchor's node,
// within the same budget against alias bombs as `yaml_to_json`, and an alias
// inside the node it names is refused. An empty text reads as a null node.
// Errors are those of `yaml_to_json` (not UTF-8, a second document, syntax
// errors "... at line L column C"); duplicate keys are not an error here.
Result<YamlNode> read_yaml_tree(std::string_view yaml_text);

// Gives a scalar node the value its text has as a plain scalar (null,
// boolean, number, else text), as the reader resolves one: for a node whose
// text was changed after reading.
void resolve_plain_scalar(YamlNode& node);

}  // namespace nuvex::base
