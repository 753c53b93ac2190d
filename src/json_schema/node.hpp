#pragma once

// The compiled form of a schema: a flat table of nodes, one per schema
// object, that refer to each other by index. `$ref` is one more index, so
// recursive schemas need no pointer cycles and no lazy resolution.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/regex.hpp"
#include "json_schema/format.hpp"

namespace nuvex::json_schema::detail {

using NodeId = std::uint32_t;

enum TypeBit : std::uint8_t {
  kNull = 1,
  kBoolean = 2,
  kObject = 4,
  kArray = 8,
  kNumber = 16,
  kString = 32,
  kInteger = 64,
};

struct NamedNode {
  std::string name;
  NodeId node;
};

// Property name to subschema, looked up for every member of every object
// validated: small tables are scanned, larger ones use open addressing on
// an FNV-1a hash (no nodes to chase, no allocation per lookup).
class PropertyTable {
 public:
  void add(std::string name, NodeId node);
  const std::vector<NamedNode>& entries() const { return entries_; }
  const NamedNode* find(std::string_view name) const;

 private:
  static constexpr std::size_t kScanLimit = 8;
  static constexpr std::uint32_t kEmpty = ~0u;
  void rehash();
  std::vector<NamedNode> entries_;
  std::vector<std::uint32_t> slots_;  // entry index or kEmpty; size a power of two
};

struct PatternNode {
  std::string source;
  base::Regex regex;
  NodeId node;
};

namespace kw {

struct Type {
  std::uint8_t mask;
  std::string expected;  // `"integer"` or `"integer", "null"`
};
struct Enum {
  base::Json values;
};
struct Const {
  base::Json value;
};
struct Properties {
  PropertyTable table;
  // A sibling additionalProperties with no patternProperties beside it: the
  // quick check handles the other members in the same pass over the object.
  std::optional<std::uint32_t> additional;
};
struct PatternProperties {
  std::vector<PatternNode> patterns;
};
// Also knows the sibling `properties` and `patternProperties` (indices into
// the node's keywords) that decide which members are additional.
struct AdditionalProperties {
  NodeId node;
  bool is_false;
  std::optional<std::uint32_t> properties;
  std::optional<std::uint32_t> patterns;
  bool checked_by_properties = false;
};
// Checked after every sibling, whatever its place in the key order, since it
// depends on what the others (and the in-place subschemas that passed) evaluated.
struct UnevaluatedProperties {
  NodeId node;
  bool is_false;
};
struct PropertyNames {
  NodeId node;
};
struct Required {
  std::vector<std::string> names;
};
// dependentRequired, dependentSchemas and draft-07 dependencies.
struct Dependencies {
  struct Entry {
    std::string property;
    std::vector<std::string> required;
    std::optional<NodeId> schema;
  };
  std::vector<Entry> entries;
};
// Draft-07 array `items` and 2020-12 `prefixItems`.
struct PrefixItems {
  std::vector<NodeId> nodes;
};
// Schema applied to every item from index `from` on: `items` after a tuple
// or alone, or `additionalItems`.
struct RestItems {
  NodeId node;
  bool is_false;
  std::size_t from;
};
struct Contains {
  NodeId node;
  std::uint64_t min = 1;
  std::optional<std::uint64_t> max;
  bool has_min_keyword = false;
};
struct UniqueItems {};
struct Count {
  enum What : std::uint8_t { MinLength, MaxLength, MinItems, MaxItems, MinProperties, MaxProperties };
  What what;
  std::uint64_t limit;
};
struct Bound {
  enum What : std::uint8_t { Minimum, Maximum, ExclusiveMinimum, ExclusiveMaximum };
  What what;
  long double limit;
  std::string text;  // the limit as written in the schema
};
struct MultipleOf {
  long double divisor;
  bool integral;  // an integer divisor: integer instances are checked exactly
  std::string text;
};
struct Pattern {
  std::string source;
  base::Regex regex;
};
struct Format {
  FormatKind kind;
  std::string name;
};
struct AllOf {
  std::vector<NodeId> nodes;
};
struct AnyOf {
  std::vector<NodeId> nodes;
};
struct OneOf {
  std::vector<NodeId> nodes;
};
struct Not {
  NodeId node;
  std::string schema_text;  // for the message
};
struct If {
  NodeId cond;
  std::optional<NodeId> then_node;
  std::optional<NodeId> else_node;
};
struct Ref {
  NodeId target;
};

}  // namespace kw

using KeywordValue =
    std::variant<kw::Type, kw::Enum, kw::Const, kw::Properties, kw::PatternProperties, kw::AdditionalProperties,
                 kw::UnevaluatedProperties, kw::PropertyNames, kw::Required, kw::Dependencies, kw::PrefixItems,
                 kw::RestItems, kw::Contains, kw::UniqueItems, kw::Count, kw::Bound, kw::MultipleOf, kw::Pattern,
                 kw::Format, kw::AllOf, kw::AnyOf, kw::OneOf, kw::Not, kw::If, kw::Ref>;

struct Keyword {
  std::string_view name;  // the keyword as spelled in the schema (a literal)
  KeywordValue value;
};

struct Node {
  bool always_false = false;      // the schema `false`
  std::string pointer;            // where the node sits in the schema document
  std::vector<Keyword> keywords;  // in the schema's key order
};

struct Compiled {
  std::vector<Node> nodes;
  NodeId root = 0;
};

}  // namespace nuvex::json_schema::detail
