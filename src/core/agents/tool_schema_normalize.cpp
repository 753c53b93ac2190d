#include "core/agents/tool_schema_normalize.hpp"

#include <array>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"

namespace nuvex::agents::tool_schema_normalize {
namespace {

using base::Json;

constexpr std::array<std::string_view, 5> kObjectPositions = {"properties", "patternProperties", "$defs", "definitions",
                                                              "dependentSchemas"};
constexpr std::array<std::string_view, 4> kArrayPositions = {"allOf", "anyOf", "oneOf", "prefixItems"};
constexpr std::array<std::string_view, 11> kSchemaOrArrayPositions = {"items",
                                                                      "additionalItems",
                                                                      "contains",
                                                                      "not",
                                                                      "if",
                                                                      "then",
                                                                      "else",
                                                                      "propertyNames",
                                                                      "additionalProperties",
                                                                      "unevaluatedItems",
                                                                      "unevaluatedProperties"};
constexpr std::array<std::string_view, 4> kIdentityKeywords = {"$id", "$anchor", "$dynamicAnchor", "$recursiveAnchor"};
constexpr std::array<std::string_view, 3> kReferenceKeywords = {"$ref", "$dynamicRef", "$recursiveRef"};
constexpr std::string_view kDefsPointer = "#/$defs";
constexpr std::string_view kDefsPrefix = "#/$defs/";

bool one_of(std::string_view key, auto const& set) {
  for (auto k : set)
    if (k == key) return true;
  return false;
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

bool schema_mentions(const Json& node, std::initializer_list<std::string_view> dialects) {
  const std::string* schema = string_member(node, "$schema");
  if (!schema) return false;
  for (auto d : dialects)
    if (schema->find(d) != std::string::npos) return true;
  return false;
}

// Dialects older than `const` cannot say what the rewritten form says.
bool dialect_predates_const(const Json& node) {
  return schema_mentions(node, {"draft-00", "draft-01", "draft-02", "draft-03", "draft-04"});
}

bool contains_key_deep(const Json& value, std::string_view key) {
  if (value.is_object()) {
    if (value.contains(key)) return true;
    for (const auto& [k, v] : value.items())
      if (contains_key_deep(v, key)) return true;
  } else if (value.is_array()) {
    for (const auto& v : value)
      if (contains_key_deep(v, key)) return true;
  }
  return false;
}

bool contains_identity_keyword(const Json& value) {
  for (auto key : kIdentityKeywords)
    if (contains_key_deep(value, key)) return true;
  return false;
}

// A definition that can be pasted wherever it is referenced: nothing inside
// it names a base URI or an anchor that the paste would move.
bool is_leaf_string_enum(const Json& value) {
  const std::string* type = string_member(value, "type");
  const Json* values = member(value, "enum");
  return type && *type == "string" && values && values->is_array() && !value.contains("$ref") &&
         !value.contains("$defs") && !contains_identity_keyword(value) && !contains_key_deep(value, "$schema");
}

// Calls `visit` on every value at a subschema position of `node`, in key order.
template <class Visit>
void for_each_subschema_mut(Json& node, Visit&& visit) {
  for (auto& [key, value] : node.items()) {
    if (one_of(key, kObjectPositions)) {
      if (value.is_object())
        for (auto& [k, v] : value.items()) visit(v);
    } else if (one_of(key, kArrayPositions)) {
      if (value.is_array())
        for (auto& v : value) visit(v);
    } else if (one_of(key, kSchemaOrArrayPositions)) {
      if (value.is_array()) {
        for (auto& v : value) visit(v);
      } else {
        visit(value);
      }
    }
  }
}

// JSON equality: members in any order; an integer never equals a float, as
// 1 and 1.0 are different texts.
bool equal_json(const Json& a, const Json& b) {
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a.items()) {
      const Json* other = member(b, k);
      if (!other || !equal_json(v, *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!equal_json(a[i], b[i])) return false;
    return true;
  }
  if (a.is_number() && b.is_number() && a.is_number_float() != b.is_number_float()) return false;
  return a == b;
}

// Tries to fold `combinator` of `node` into a string enum.
bool collapse_combinator(Json& node, std::string_view combinator) {
  if (node.contains("enum")) return false;
  if (const Json* type = member(node, "type"); type && !(type->is_string() && *type == "string")) return false;
  const Json* branches = member(node, combinator);
  if (!branches || !branches->is_array() || branches->empty()) return false;

  const bool duplicates_allowed = combinator == "anyOf";
  std::set<std::string> seen;
  Json values = Json::array();
  std::vector<std::string> descriptions;
  for (const auto& branch : *branches) {
    if (!branch.is_object()) return false;
    for (const auto& [k, v] : branch.items())
      if (k != "type" && k != "const" && k != "description") return false;
    const std::string* type = string_member(branch, "type");
    const std::string* constant = string_member(branch, "const");
    if (!type || *type != "string" || !constant) return false;
    if (!seen.insert(*constant).second) {
      if (!duplicates_allowed) return false;  // a repeated oneOf constant matches nothing
      continue;
    }
    values.push_back(*constant);
    if (const std::string* text = string_member(branch, "description"))
      descriptions.push_back(*constant + ": " + *text);
  }

  base::swap_remove(node, combinator);
  node["type"] = "string";
  node["enum"] = std::move(values);
  if (!descriptions.empty()) {
    std::string text = "One of: ";
    for (std::size_t i = 0; i < descriptions.size(); ++i) {
      if (i) text += "; ";
      text += descriptions[i];
    }
    if (const std::string* own = string_member(node, "description")) text = *own + ". " + text;
    node["description"] = std::move(text);
  }
  return true;
}

bool collapse_node(Json& node) {
  if (dialect_predates_const(node) || !node.is_object()) return false;
  bool changed = false;
  for (std::string_view combinator : {"oneOf", "anyOf"}) changed |= collapse_combinator(node, combinator);
  for_each_subschema_mut(node, [&](Json& child) { changed |= collapse_node(child); });
  return changed;
}

// The definition `node` may be replaced by, when its reference is local, plain
// (no escapes a paste would have to undo) and its other keys agree with it.
const Json* inlinable_definition(const Json& node, const Json& trivial_defs) {
  const std::string* ref = string_member(node, "$ref");
  if (!ref || !ref->starts_with(kDefsPrefix)) return nullptr;
  const std::string_view name = std::string_view(*ref).substr(kDefsPrefix.size());
  if (name.find_first_of("%/~") != std::string_view::npos) return nullptr;
  const Json* def = member(trivial_defs, name);
  if (!def) return nullptr;
  for (const auto& [k, v] : node.items()) {
    if (k == "description" || k == "$ref") continue;
    const Json* theirs = member(*def, k);
    if (theirs && !equal_json(*theirs, v)) return nullptr;
  }
  return def;
}

void inline_definition(Json& node, const Json& def) {
  base::swap_remove(node, "$ref");
  for (const auto& [k, v] : def.items())
    if (k != "description" && !node.contains(k)) node[k] = v;
  if (const std::string* text = string_member(def, "description")) {
    const std::string* own = string_member(node, "description");
    node["description"] = own ? *own + ". " + *text : *text;
  }
}

// A reference below a node that sets `$id` or `$schema` resolves against
// another base, so nothing under such a node is inlined; the root's own keys
// name the document the definitions live in and do not count.
void inline_refs_scoped(Json& node, const Json& trivial_defs, bool draft_06_07, bool& changed, bool is_root,
                        bool inherited_scope) {
  if (!node.is_object()) return;
  const bool scoped =
      (is_root && !inherited_scope) ? false : inherited_scope || node.contains("$id") || node.contains("$schema");
  // Draft-06/07 ignores the siblings of "$ref", so only a bare reference means its definition alone.
  const bool eligible = (!draft_06_07 || (node.size() == 1 && node.contains("$ref"))) && !scoped;
  if (eligible) {
    if (const Json* def = inlinable_definition(node, trivial_defs)) {
      inline_definition(node, *def);
      changed = true;
      return;
    }
  }
  for_each_subschema_mut(
      node, [&](Json& child) { inline_refs_scoped(child, trivial_defs, draft_06_07, changed, false, scoped); });
}

// "%41" -> "A" for every '%' followed by two hex digits; other bytes are kept.
std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The definitions a schema still reaches: by name, or all of them when a
// reference names the `$defs` object itself.
struct UsedDefs {
  std::set<std::string> names;
  bool all = false;
};

// Counts generously: a reference in any spelling that might point at a
// definition keeps it, including references to another document's `$defs`.
void insert_ref(std::string_view key, const Json& value, UsedDefs& used) {
  if (!one_of(key, kReferenceKeywords) || !value.is_string()) return;
  const auto& ref = value.get_ref<const std::string&>();
  const auto hash = ref.find('#');
  const std::string fragment = hash == std::string::npos ? ref : ref.substr(hash);
  std::string decoded = percent_decode(fragment);
  if (!base::is_valid_utf8(decoded)) decoded = fragment;
  for (const std::string* form : std::array<const std::string*, 2>{&fragment, &decoded}) {
    if (*form == kDefsPointer) used.all = true;
    if (!form->starts_with(kDefsPrefix)) continue;
    const std::string_view rest = std::string_view(*form).substr(kDefsPrefix.size());
    std::string name(rest.substr(0, rest.find('/')));
    used.names.insert(replace_all(replace_all(name, "~1", "/"), "~0", "~"));
    used.names.insert(std::move(name));
  }
}

void add_refs(const Json& value, UsedDefs& used) {
  if (value.is_array()) {
    for (const auto& v : value) add_refs(v, used);
  } else if (value.is_object()) {
    for (const auto& [k, v] : value.items()) {
      insert_ref(k, v, used);
      add_refs(v, used);
    }
  }
}

UsedDefs collect_used_defs(const Json& root, const Json& defs) {
  UsedDefs used;
  for (const auto& [k, v] : root.items()) {
    insert_ref(k, v, used);
    if (k != "$defs") add_refs(v, used);
  }
  // An anchored definition may be reached by its anchor, which no "$ref" spells out.
  for (const auto& [name, def] : defs.items())
    if (contains_identity_keyword(def)) used.names.insert(name);

  std::vector<std::string> work(used.names.begin(), used.names.end());
  while (!work.empty() && !used.all) {
    const std::string name = std::move(work.back());
    work.pop_back();
    const Json* def = member(defs, name);
    if (!def) continue;
    UsedDefs referenced;
    add_refs(*def, referenced);
    used.all |= referenced.all;
    for (auto& r : referenced.names)
      if (used.names.insert(r).second) work.push_back(r);
  }
  return used;
}

}  // namespace

bool normalize_input_schema(Json& schema) {
  if (!schema.is_object() || dialect_predates_const(schema)) return false;
  bool changed = collapse_node(schema);

  const Json* defs = member(schema, "$defs");
  if (!defs || !defs->is_object()) return changed;
  Json trivial_defs = Json::object();
  for (const auto& [name, def] : defs->items())
    if (is_leaf_string_enum(def)) trivial_defs[name] = def;
  if (trivial_defs.empty()) return changed;

  const bool draft_06_07 = schema_mentions(schema, {"draft-06", "draft-07"});
  inline_refs_scoped(schema, trivial_defs, draft_06_07, changed, true, false);

  // Inlining the root itself moves the root's members, so "$defs" is looked
  // up again; a trivial definition has no "$defs" of its own, so it is there.
  Json& live_defs = *base::find_member(schema, "$defs");
  const UsedDefs used = collect_used_defs(schema, live_defs);
  if (used.all) return changed;
  Json kept = Json::object();
  for (auto& [name, def] : live_defs.items())
    if (used.names.contains(name)) kept[name] = std::move(def);
  if (kept.size() != live_defs.size()) changed = true;
  if (kept.empty()) {
    base::swap_remove(schema, "$defs");
  } else {
    live_defs = std::move(kept);
  }
  return changed;
}

}  // namespace nuvex::agents::tool_schema_normalize
