#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "json_schema/ecma_regex.hpp"
#include "json_schema/node.hpp"
#include "json_schema/pointer.hpp"
#include "json_schema/schema.hpp"
#include "json_schema/value.hpp"

namespace nuvex::json_schema {
namespace detail {
namespace {

using base::Json;
using base::Result;

std::unexpected<base::Error> refuse(std::string pointer, std::string reason) {
  std::string message = fmt::format("{} at {}", reason, pointer.empty() ? "the root" : pointer);
  return std::unexpected(base::Error::of(CompileError{std::move(pointer), std::move(reason)}, std::move(message)));
}

std::string child_pointer(const std::string& pointer, std::string_view token) {
  std::string p = pointer;
  append_token(p, token);
  return p;
}

enum class Draft { Draft7, Draft2020 };

// Draft-07 and older unless the document says otherwise; the 2020-12 rules
// are the default because the two agree on everything else that is supported.
Draft draft_of(const Json& root) {
  if (!root.is_object()) return Draft::Draft2020;
  auto it = root.find("$schema");
  if (it == root.end() || !it->is_string()) return Draft::Draft2020;
  const auto& uri = it->get_ref<const std::string&>();
  for (std::string_view old : {"draft-07", "draft-06", "draft-04", "draft-03"})
    if (uri.find(old) != std::string::npos) return Draft::Draft7;
  return Draft::Draft2020;
}

const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Result<std::uint64_t> read_count(const Json& v, const std::string& at, std::string_view key) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d >= 0 && std::floor(d) == d && d < 1.8e19) return static_cast<std::uint64_t>(d);
  }
  return refuse(at, fmt::format("\"{}\" must be a non-negative integer", key));
}

Result<std::vector<std::string>> read_names(const Json& v, const std::string& at, std::string_view what) {
  if (!v.is_array()) return refuse(at, fmt::format("{} must be an array of strings", what));
  std::vector<std::string> names;
  names.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_string())
      return refuse(child_pointer(at, std::to_string(i)), fmt::format("{} must be an array of strings", what));
    names.push_back(v[i].get<std::string>());
  }
  return names;
}

Result<std::uint8_t> type_bit(const Json& v, const std::string& at) {
  static constexpr std::pair<std::string_view, std::uint8_t> kTypes[] = {
      {"null", kNull},     {"boolean", kBoolean}, {"object", kObject},   {"array", kArray},
      {"number", kNumber}, {"string", kString},   {"integer", kInteger},
  };
  if (!v.is_string()) return refuse(at, "\"type\" must be a string or an array of strings");
  const auto& name = v.get_ref<const std::string&>();
  for (const auto& [n, bit] : kTypes)
    if (n == name) return bit;
  return refuse(at, fmt::format("\"type\" names an unknown type {}", quote(name)));
}

class Compiler {
 public:
  Compiler(const Json& root, const CompileOptions& options) : root_(root), options_(options), draft_(draft_of(root)) {
    if (root.is_object()) {
      auto it = root.find("$id");
      if (it != root.end() && it->is_string()) {
        base_id_ = it->get<std::string>();
        if (base_id_.ends_with('#')) base_id_.pop_back();
      }
    }
  }

  Result<Compiled> run() {
    out_.root = NUVEX_TRY(schema(root_, ""));
    NUVEX_TRY(resolve_refs());
    NUVEX_TRY(check_cycles());
    return std::move(out_);
  }

 private:
  struct PendingRef {
    NodeId node;
    std::uint32_t keyword;
    std::string ref;
    std::string at;
  };

  Result<NodeId> schema(const Json& s, const std::string& pointer) {
    if (!s.is_boolean() && !s.is_object()) return refuse(pointer, "a schema must be an object or a boolean");
    auto id = static_cast<NodeId>(out_.nodes.size());
    out_.nodes.emplace_back();
    out_.nodes[id].pointer = pointer;
    by_pointer_.emplace(pointer, id);
    if (s.is_boolean()) {
      out_.nodes[id].always_false = !s.get<bool>();
      return id;
    }
    std::vector<Keyword> keywords = NUVEX_TRY(object_keywords(s, pointer, id));
    out_.nodes[id].keywords = std::move(keywords);
    return id;
  }

  Result<NodeId> child(const Json& s, const std::string& pointer, std::string_view token) {
    return schema(s, child_pointer(pointer, token));
  }

  Result<std::vector<NodeId>> schema_list(const Json& v, const std::string& at, std::string_view key) {
    if (!v.is_array() || v.empty()) return refuse(at, fmt::format("\"{}\" must be a non-empty array of schemas", key));
    std::vector<NodeId> nodes;
    nodes.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) nodes.push_back(NUVEX_TRY(child(v[i], at, std::to_string(i))));
    return nodes;
  }

  // Every member of an object of schemas, compiled in order.
  Result<std::vector<NamedNode>> schema_map(const Json& v, const std::string& at, std::string_view key) {
    if (!v.is_object()) return refuse(at, fmt::format("\"{}\" must be an object", key));
    std::vector<NamedNode> out;
    out.reserve(v.size());
    for (const auto& [name, sub] : v.items()) {
      NodeId node = NUVEX_TRY(child(sub, at, name));
      out.push_back({name, node});
    }
    return out;
  }

  Result<base::Regex> regex(const std::string& source, const std::string& at) {
    auto re = base::Regex::compile(ecma_to_pcre(source));
    if (!re)
      return refuse(at, fmt::format("{} is not a valid regular expression: {}", quote(source), re.error().message()));
    return std::move(*re);
  }

  Result<kw::Bound> bound(const Json& v, const std::string& at, std::string_view key, kw::Bound::What what) {
    if (!v.is_number()) return refuse(at, fmt::format("\"{}\" must be a number", key));
    return kw::Bound{what, *number_of(v), base::to_compact(v)};
  }

  Result<std::vector<Keyword>> object_keywords(const Json& s, const std::string& ptr, NodeId self) {
    std::vector<Keyword> out;
    for (std::string_view holder : {"$defs", "definitions"}) {
      const Json* defs = member(s, holder);
      if (defs) NUVEX_TRY(schema_map(*defs, child_pointer(ptr, holder), holder));
    }
    if (const Json* anchor = member(s, "$anchor"); anchor && anchor->is_string())
      anchors_.emplace(anchor->get<std::string>(), ptr);
    if (const Json* id = member(s, "$id"); id && id->is_string() && id->get_ref<const std::string&>().starts_with('#'))
      anchors_.emplace(id->get<std::string>().substr(1), ptr);

    // Before 2019-09 a "$ref" replaces every keyword beside it.
    if (draft_ == Draft::Draft7 && s.contains("$ref")) {
      NUVEX_TRY(ref(s["$ref"], child_pointer(ptr, "$ref"), self, out));
      return out;
    }

    const Json* items = member(s, "items");
    const Json* prefix_items = member(s, "prefixItems");
    const Json* if_schema = member(s, "if");
    std::optional<kw::UnevaluatedProperties> unevaluated;

    for (const auto& [key, v] : s.items()) {
      const std::string at = child_pointer(ptr, key);
      if (key == "type") {
        std::uint8_t mask = 0;
        std::string expected;
        if (v.is_array()) {
          for (std::size_t i = 0; i < v.size(); ++i) {
            mask |= NUVEX_TRY(type_bit(v[i], child_pointer(at, std::to_string(i))));
            expected += (i ? ", " : "") + quote(v[i].get<std::string>());
          }
        } else {
          mask = NUVEX_TRY(type_bit(v, at));
          expected = quote(v.get<std::string>());
        }
        out.push_back({"type", kw::Type{mask, std::move(expected)}});
      } else if (key == "enum") {
        if (!v.is_array()) return refuse(at, "\"enum\" must be an array");
        out.push_back({"enum", kw::Enum{v}});
      } else if (key == "const") {
        out.push_back({"const", kw::Const{v}});
      } else if (key == "properties") {
        kw::Properties props;
        for (auto& e : NUVEX_TRY(schema_map(v, at, key))) props.table.add(std::move(e.name), e.node);
        out.push_back({"properties", std::move(props)});
      } else if (key == "patternProperties") {
        if (!v.is_object()) return refuse(at, "\"patternProperties\" must be an object");
        kw::PatternProperties pp;
        for (const auto& [source, sub] : v.items()) {
          std::string sub_at = child_pointer(at, source);
          base::Regex re = NUVEX_TRY(regex(source, sub_at));
          NodeId node = NUVEX_TRY(schema(sub, sub_at));
          pp.patterns.push_back({source, std::move(re), node});
        }
        out.push_back({"patternProperties", std::move(pp)});
      } else if (key == "additionalProperties") {
        NodeId node = NUVEX_TRY(schema(v, at));
        out.push_back({"additionalProperties", kw::AdditionalProperties{node, v == false, {}, {}}});
      } else if (key == "unevaluatedProperties") {
        NodeId node = NUVEX_TRY(schema(v, at));
        unevaluated = kw::UnevaluatedProperties{node, v == false};
      } else if (key == "propertyNames") {
        out.push_back({"propertyNames", kw::PropertyNames{NUVEX_TRY(schema(v, at))}});
      } else if (key == "required") {
        out.push_back({"required", kw::Required{NUVEX_TRY(read_names(v, at, "\"required\""))}});
      } else if (key == "dependentRequired" || key == "dependencies" || key == "dependentSchemas") {
        out.push_back({key == "dependentRequired" ? "dependentRequired"
                       : key == "dependencies"    ? "dependencies"
                                                  : "dependentSchemas",
                       NUVEX_TRY(dependencies(v, at, key))});
      } else if (key == "prefixItems") {
        out.push_back({"prefixItems", kw::PrefixItems{NUVEX_TRY(schema_list(v, at, key))}});
      } else if (key == "items") {
        if (v.is_array()) {
          std::vector<NodeId> nodes;
          for (std::size_t i = 0; i < v.size(); ++i) nodes.push_back(NUVEX_TRY(child(v[i], at, std::to_string(i))));
          out.push_back({"items", kw::PrefixItems{std::move(nodes)}});
        } else {
          std::size_t from = prefix_items && prefix_items->is_array() ? prefix_items->size() : 0;
          out.push_back({"items", kw::RestItems{NUVEX_TRY(schema(v, at)), v == false, from}});
        }
      } else if (key == "additionalItems") {
        NodeId node = NUVEX_TRY(schema(v, at));
        // Only meaningful after an array of "items".
        if (items && items->is_array())
          out.push_back({"additionalItems", kw::RestItems{node, v == false, items->size()}});
      } else if (key == "contains") {
        kw::Contains c{NUVEX_TRY(schema(v, at)), 1, std::nullopt, false};
        if (const Json* min = member(s, "minContains")) {
          c.min = NUVEX_TRY(read_count(*min, child_pointer(ptr, "minContains"), "minContains"));
          c.has_min_keyword = true;
        }
        if (const Json* max = member(s, "maxContains"))
          c.max = NUVEX_TRY(read_count(*max, child_pointer(ptr, "maxContains"), "maxContains"));
        out.push_back({"contains", c});
      } else if (key == "uniqueItems") {
        if (!v.is_boolean()) return refuse(at, "\"uniqueItems\" must be a boolean");
        if (v == true) out.push_back({"uniqueItems", kw::UniqueItems{}});
      } else if (auto count = count_kind(key)) {
        out.push_back({count->second, kw::Count{count->first, NUVEX_TRY(read_count(v, at, key))}});
      } else if (key == "minimum") {
        out.push_back({"minimum", NUVEX_TRY(bound(v, at, key, kw::Bound::Minimum))});
      } else if (key == "maximum") {
        out.push_back({"maximum", NUVEX_TRY(bound(v, at, key, kw::Bound::Maximum))});
      } else if (key == "exclusiveMinimum") {
        out.push_back({"exclusiveMinimum", NUVEX_TRY(bound(v, at, key, kw::Bound::ExclusiveMinimum))});
      } else if (key == "exclusiveMaximum") {
        out.push_back({"exclusiveMaximum", NUVEX_TRY(bound(v, at, key, kw::Bound::ExclusiveMaximum))});
      } else if (key == "multipleOf") {
        if (!v.is_number() || !(*number_of(v) > 0)) return refuse(at, "\"multipleOf\" must be a number greater than 0");
        out.push_back({"multipleOf", kw::MultipleOf{*number_of(v), v.is_number_integer(), base::to_compact(v)}});
      } else if (key == "pattern") {
        if (!v.is_string()) return refuse(at, "\"pattern\" must be a string");
        base::Regex re = NUVEX_TRY(regex(v.get<std::string>(), at));
        out.push_back({"pattern", kw::Pattern{v.get<std::string>(), std::move(re)}});
      } else if (key == "format") {
        if (!v.is_string()) return refuse(at, "\"format\" must be a string");
        auto kind = format_kind(v.get_ref<const std::string&>());
        if (options_.assert_formats && kind) out.push_back({"format", kw::Format{*kind, v.get<std::string>()}});
      } else if (key == "allOf") {
        out.push_back({"allOf", kw::AllOf{NUVEX_TRY(schema_list(v, at, key))}});
      } else if (key == "anyOf") {
        out.push_back({"anyOf", kw::AnyOf{NUVEX_TRY(schema_list(v, at, key))}});
      } else if (key == "oneOf") {
        out.push_back({"oneOf", kw::OneOf{NUVEX_TRY(schema_list(v, at, key))}});
      } else if (key == "not") {
        out.push_back({"not", kw::Not{NUVEX_TRY(schema(v, at)), render(v)}});
      } else if (key == "if") {
        kw::If cond{NUVEX_TRY(schema(v, at)), {}, {}};
        if (const Json* then_schema = member(s, "then")) cond.then_node = NUVEX_TRY(child(*then_schema, ptr, "then"));
        if (const Json* else_schema = member(s, "else")) cond.else_node = NUVEX_TRY(child(*else_schema, ptr, "else"));
        out.push_back({"if", cond});
      } else if (key == "then" || key == "else") {
        // Compiled with "if"; alone they do nothing but must still be schemas.
        if (!if_schema) NUVEX_TRY(schema(v, at));
      } else if (key == "$ref") {
        NUVEX_TRY(ref(v, at, self, out));
      }
    }

    // Last, after everything it depends on.
    if (unevaluated) out.push_back({"unevaluatedProperties", *unevaluated});

    // "additionalProperties" may come before its siblings in the key order.
    for (std::uint32_t at = 0; at < out.size(); ++at) {
      auto* additional = std::get_if<kw::AdditionalProperties>(&out[at].value);
      if (!additional) continue;
      for (std::uint32_t i = 0; i < out.size(); ++i) {
        if (std::holds_alternative<kw::Properties>(out[i].value)) additional->properties = i;
        if (std::holds_alternative<kw::PatternProperties>(out[i].value)) additional->patterns = i;
      }
      if (additional->properties && !additional->patterns) {
        std::get<kw::Properties>(out[*additional->properties].value).additional = at;
        additional->checked_by_properties = true;
      }
    }
    return out;
  }

  static std::optional<std::pair<kw::Count::What, std::string_view>> count_kind(std::string_view key) {
    using W = kw::Count::What;
    static constexpr std::pair<std::string_view, W> kCounts[] = {
        {"minLength", W::MinLength}, {"maxLength", W::MaxLength},         {"minItems", W::MinItems},
        {"maxItems", W::MaxItems},   {"minProperties", W::MinProperties}, {"maxProperties", W::MaxProperties},
    };
    for (const auto& [name, what] : kCounts)
      if (name == key) return std::pair{what, name};
    return std::nullopt;
  }

  // dependentRequired (arrays of names), dependentSchemas (schemas) and
  // draft-07 "dependencies" (either, per member).
  Result<kw::Dependencies> dependencies(const Json& v, const std::string& at, std::string_view key) {
    if (!v.is_object()) return refuse(at, fmt::format("\"{}\" must be an object", key));
    kw::Dependencies deps;
    for (const auto& [name, dep] : v.items()) {
      std::string dep_at = child_pointer(at, name);
      kw::Dependencies::Entry e{name, {}, {}};
      if (key == "dependentRequired" || (key == "dependencies" && dep.is_array())) {
        e.required = NUVEX_TRY(read_names(dep, dep_at, fmt::format("each member of \"{}\"", key)));
      } else {
        e.schema = NUVEX_TRY(schema(dep, dep_at));
      }
      deps.entries.push_back(std::move(e));
    }
    return deps;
  }

  Result<void> ref(const Json& v, const std::string& at, NodeId self, std::vector<Keyword>& out) {
    if (!v.is_string()) return refuse(at, "\"$ref\" must be a string");
    refs_.push_back({self, static_cast<std::uint32_t>(out.size()), v.get<std::string>(), at});
    out.push_back({"$ref", kw::Ref{0}});
    return {};
  }

  // Targets outside the compiled tree (under an unknown keyword, say) are
  // compiled here, which may add more references to the list.
  Result<void> resolve_refs() {
    for (std::size_t i = 0; i < refs_.size(); ++i) {
      PendingRef r = refs_[i];
      NodeId target = NUVEX_TRY(resolve(r.ref, r.at));
      std::get<kw::Ref>(out_.nodes[r.node].keywords[r.keyword].value).target = target;
    }
    return {};
  }

  Result<NodeId> resolve(const std::string& ref, const std::string& at) {
    std::string_view rest = ref;
    if (!base_id_.empty() && rest.starts_with(base_id_)) rest.remove_prefix(base_id_.size());
    if (rest.empty()) return out_.root;
    if (rest[0] != '#') return refuse(at, fmt::format("\"$ref\" {} does not point into this schema", quote(ref)));
    std::string_view fragment = rest.substr(1);
    auto missing = [&] { return refuse(at, fmt::format("\"$ref\" target {} does not exist", quote(ref))); };
    if (!fragment.empty() && fragment[0] != '/') {
      auto anchor = anchors_.find(std::string(fragment));
      if (anchor == anchors_.end()) return missing();
      return by_pointer_.at(anchor->second);
    }
    auto tokens = fragment_tokens(fragment);
    if (!tokens)
      return refuse(at,
                    fmt::format("\"$ref\" {} is not a valid JSON pointer: {}", quote(ref), tokens.error().message()));
    const Json* cur = &root_;
    std::string canonical;
    for (const auto& token : *tokens) {
      if (cur->is_object()) {
        auto it = cur->find(token);
        if (it == cur->end()) return missing();
        cur = &*it;
      } else if (cur->is_array()) {
        bool index = !token.empty() && token.size() < 10 &&
                     token.find_first_not_of("0123456789") == std::string::npos && (token == "0" || token[0] != '0');
        if (!index || std::stoul(token) >= cur->size()) return missing();
        cur = &(*cur)[std::stoul(token)];
      } else {
        return missing();
      }
      append_token(canonical, token);
    }
    if (auto it = by_pointer_.find(canonical); it != by_pointer_.end()) return it->second;
    return schema(*cur, canonical);
  }

  // Schemas applied to the same instance value as their parent: a cycle of
  // these never reaches a smaller value and would recurse without end.
  static void in_place_children(const Node& node, std::vector<std::pair<NodeId, bool>>& out) {
    out.clear();
    for (const auto& k : node.keywords) {
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, kw::Ref>) {
              out.push_back({v.target, true});
            } else if constexpr (std::is_same_v<T, kw::AllOf> || std::is_same_v<T, kw::AnyOf> ||
                                 std::is_same_v<T, kw::OneOf>) {
              for (NodeId n : v.nodes) out.push_back({n, false});
            } else if constexpr (std::is_same_v<T, kw::Not>) {
              out.push_back({v.node, false});
            } else if constexpr (std::is_same_v<T, kw::If>) {
              out.push_back({v.cond, false});
              if (v.then_node) out.push_back({*v.then_node, false});
              if (v.else_node) out.push_back({*v.else_node, false});
            } else if constexpr (std::is_same_v<T, kw::Dependencies>) {
              for (const auto& e : v.entries)
                if (e.schema) out.push_back({*e.schema, false});
            }
          },
          k.value);
    }
  }

  Result<void> check_cycles() {
    enum : std::uint8_t { kNew, kOpen, kDone };
    std::vector<std::uint8_t> state(out_.nodes.size(), kNew);
    struct Frame {
      NodeId node;
      std::vector<std::pair<NodeId, bool>> edges;
      std::size_t next = 0;
      bool via_ref = false;  // how the edge to the frame above was taken
    };
    std::vector<Frame> stack;
    for (NodeId start = 0; start < out_.nodes.size(); ++start) {
      if (state[start] != kNew) continue;
      stack.push_back({start, {}, 0, false});
      in_place_children(out_.nodes[start], stack.back().edges);
      state[start] = kOpen;
      while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.edges.size()) {
          state[top.node] = kDone;
          stack.pop_back();
          continue;
        }
        auto [to, via_ref] = top.edges[top.next++];
        top.via_ref = via_ref;
        if (state[to] == kOpen) {
          // The first "$ref" on the loop names the spot.
          std::size_t i = stack.size();
          while (i > 0 && stack[i - 1].node != to) --i;
          for (std::size_t j = i - 1; j < stack.size(); ++j)
            if (stack[j].via_ref)
              return refuse(child_pointer(out_.nodes[stack[j].node].pointer, "$ref"),
                            "\"$ref\" leads back to itself without moving into the instance");
          return refuse(out_.nodes[to].pointer, "schema leads back to itself without moving into the instance");
        }
        if (state[to] == kNew) {
          state[to] = kOpen;
          Frame f{to, {}, 0, false};
          in_place_children(out_.nodes[to], f.edges);
          stack.push_back(std::move(f));
        }
      }
    }
    return {};
  }

  const Json& root_;
  CompileOptions options_;
  Draft draft_;
  std::string base_id_;
  Compiled out_;
  std::unordered_map<std::string, NodeId> by_pointer_;
  std::unordered_map<std::string, std::string> anchors_;  // name -> pointer of its schema
  std::vector<PendingRef> refs_;
};

}  // namespace
}  // namespace detail

base::Result<Schema> compile(const base::Json& schema, const CompileOptions& options) {
  detail::Compiler compiler(schema, options);
  auto compiled = NUVEX_TRY(compiler.run());
  return Schema(std::make_shared<const detail::Compiled>(std::move(compiled)));
}

}  // namespace nuvex::json_schema
