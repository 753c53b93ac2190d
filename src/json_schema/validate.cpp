#include <cmath>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "json_schema/node.hpp"
#include "json_schema/pointer.hpp"
#include "json_schema/schema.hpp"
#include "json_schema/value.hpp"

namespace nuvex::json_schema {
namespace detail {
namespace {

using base::Json;
// An object's members by position (the ordered map is a vector underneath).
using MemberList = std::vector<std::pair<const std::string, Json>>;

// One step of a path: a member name or an array index.
struct Step {
  std::string_view key;
  std::size_t index;
  bool is_index;
};

std::string join(const std::vector<Step>& steps) {
  std::string out;
  for (const auto& s : steps) {
    if (s.is_index) {
      out += '/';
      out += std::to_string(s.index);
    } else {
      append_token(out, s.key);
    }
  }
  return out;
}

std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

bool is_multiple(const Json& v, const kw::MultipleOf& m) {
  if (m.integral && v.is_number_integer()) {
    auto divisor = static_cast<std::uint64_t>(m.divisor);
    std::uint64_t magnitude = v.is_number_unsigned()      ? v.get<std::uint64_t>()
                              : v.get<std::int64_t>() < 0 ? 0 - static_cast<std::uint64_t>(v.get<std::int64_t>())
                                                          : static_cast<std::uint64_t>(v.get<std::int64_t>());
    return magnitude % divisor == 0;
  }
  long double x = *number_of(v);
  if (!std::isfinite(x)) return false;
  long double q = x / m.divisor;
  if (!std::isfinite(q)) return false;
  // Decimal divisors such as 0.01 have no exact binary form; accept a
  // quotient within rounding distance of a whole number. Past 2^53 every
  // quotient looks whole, so there the exact remainder decides.
  if (std::fabs(q) < 9007199254740992.0L) {
    // Truncation through an integer is much cheaper than nearbyint on long double.
    long double frac = std::fabs(q - static_cast<long double>(static_cast<std::int64_t>(q)));
    long double tolerance = 1e-9L * std::max(1.0L, std::fabs(q));
    return frac <= tolerance || 1.0L - frac <= tolerance;
  }
  long double r = std::fmod(std::fabs(x), m.divisor);
  return r <= 1e-9L * m.divisor || m.divisor - r <= 1e-9L * m.divisor;
}

bool within(const Json& v, const kw::Bound& b) {
  long double x = *number_of(v);
  switch (b.what) {
    case kw::Bound::Minimum: return x >= b.limit;
    case kw::Bound::Maximum: return x <= b.limit;
    case kw::Bound::ExclusiveMinimum: return x > b.limit;
    case kw::Bound::ExclusiveMaximum: return x < b.limit;
  }
  return true;
}

// Which members of one object some keywords have evaluated: a bit mask for
// the usual small object, a vector beyond 64 members.
class MemberMarks {
 public:
  explicit MemberMarks(std::size_t n) : n_(n) {
    if (n > 64) big_.resize(n);
  }
  void set(std::size_t i) {
    if (n_ <= 64) {
      small_ |= std::uint64_t{1} << i;
    } else {
      big_[i] = true;
    }
  }
  void set_all() {
    for (std::size_t i = 0; i < n_; ++i) set(i);
  }
  bool test(std::size_t i) const { return n_ <= 64 ? (small_ >> i) & 1 : big_[i]; }

 private:
  std::size_t n_;
  std::uint64_t small_ = 0;
  std::vector<bool> big_;
};

// What one validation has learned about its subschemas at its places. A
// subschema reached by several routes (two `$ref`s to one definition, a
// recursive definition used by both branches of a `oneOf`) would otherwise
// be evaluated once per route, which doubles with every level of nesting.
// The answer of a node at a value depends on nothing else, so it is kept per
// (node, value, scope) and each is evaluated once. A value is known by its
// address in the instance; property names are checked one after another in
// one reused value, so each name gets a scope of its own.
class Memo {
 public:
  // Small validations, the usual case, finish before they would gain from
  // remembering anything: the table starts after this many evaluations.
  static constexpr std::size_t kEager = 64;
  // Reporting follows every route to each failure, since each route is an
  // error of its own; past this many routes beyond the first to one place
  // (plus one per place), the routes multiply and the report stops.
  static constexpr std::size_t kMaxRepeatedRoutes = 10'000;

  std::optional<bool> find(NodeId node, const Json& value) const {
    if (slots_.empty()) return std::nullopt;
    const Slot& slot = slots_[probe(node, value)];
    if (!slot.value) return std::nullopt;
    return slot.ok;
  }
  void put(NodeId node, const Json& value, bool ok) {
    if (slots_.empty()) {
      if (++steps_ < kEager) return;
      slots_.resize(1024);
    }
    Slot& slot = slots_[probe(node, value)];
    if (slot.value) return;
    slot = {&value, node, scope_, ok};
    if (++used_ * 2 > slots_.size()) grow();
  }

  // Scopes for one property name at a time; returns the one to restore.
  std::uint32_t enter_scope() { return std::exchange(scope_, ++scopes_); }
  void leave_scope(std::uint32_t previous) { scope_ = previous; }

  // Counts a route by which a report reaches `node` at `value`; false once
  // the report has given up.
  bool report_route(NodeId node, const Json& value) {
    if (exhausted_) return false;
    if (!reported_) reported_ = std::make_unique<std::unordered_set<Key, KeyHash>>();
    if (!reported_->insert({&value, node, scope_}).second && ++repeated_ > kMaxRepeatedRoutes + reported_->size())
      exhausted_ = true;
    return !exhausted_;
  }
  bool exhausted() const { return exhausted_; }

 private:
  // An open-addressing table: an empty slot has no value.
  struct Slot {
    const Json* value = nullptr;
    NodeId node = 0;
    std::uint32_t scope = 0;
    bool ok = false;
  };
  struct Key {
    const Json* value;
    NodeId node;
    std::uint32_t scope;
    bool operator==(const Key&) const = default;
  };
  static std::size_t hash(const Json* value, NodeId node, std::uint32_t scope) {
    auto h = reinterpret_cast<std::uintptr_t>(value) * 0x9E3779B97F4A7C15ull;
    h ^= (std::uint64_t{node} << 32 | scope) * 0xC2B2AE3D27D4EB4Full;
    return h ^ (h >> 29);
  }
  struct KeyHash {
    std::size_t operator()(const Key& k) const { return hash(k.value, k.node, k.scope); }
  };
  // The slot holding (node, value) in this scope, else the empty one where it would go.
  std::size_t probe(NodeId node, const Json& value) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(&value, node, scope_) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (!s.value || (s.value == &value && s.node == node && s.scope == scope_)) return i;
    }
  }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (!s.value) continue;
      std::size_t i = hash(s.value, s.node, s.scope) & mask;
      while (slots_[i].value) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::size_t steps_ = 0;
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
  std::uint32_t scope_ = 0;
  std::uint32_t scopes_ = 0;
  // Made by the first report that follows a `$ref`.
  std::unique_ptr<std::unordered_set<Key, KeyHash>> reported_;
  std::size_t repeated_ = 0;
  bool exhausted_ = false;
};

// Evaluates one node against one value. With Collect it keeps going after
// a failure and records every error with its paths; without, it returns at
// the first failure and touches no strings.
template <bool Collect>
class Evaluator {
 public:
  Evaluator(const Compiled& c, std::vector<ValidationError>* errors, Memo& memo)
      : c_(c), errors_(errors), memo_(memo) {}

  bool node(NodeId id, const Json& v) {
    if constexpr (Collect) {
      if (memo_.exhausted()) return false;
    }
    const Node& n = c_.nodes[id];
    if (n.always_false) {
      if constexpr (Collect) error_here(fmt::format("False schema does not allow {}", render(v)));
      return false;
    }
    bool ok = true;
    for (const auto& k : n.keywords) {
      current_ = &n;
      bool passed = std::visit([&](const auto& value) { return keyword(k.name, value, v); }, k.value);
      if (!passed) {
        if constexpr (!Collect) return false;
        ok = false;
      }
    }
    return ok;
  }

 private:
  // Whether node `id` holds at `v`, evaluated once per validation.
  bool valid(NodeId id, const Json& v) {
    if (auto known = memo_.find(id, v)) return *known;
    bool ok = Evaluator<false>(c_, nullptr, memo_).node(id, v);
    memo_.put(id, v, ok);
    return ok;
  }

  // Descends into a subschema: `steps` name it below the current keyword.
  template <class... Steps>
  bool sub(NodeId id, const Json& v, std::string_view keyword, Steps... steps) {
    if constexpr (!Collect) {
      return node(id, v);
    } else {
      std::size_t depth = schema_path_.size();
      schema_path_.push_back({keyword, 0, false});
      (schema_path_.push_back(steps), ...);
      bool ok = node(id, v);
      schema_path_.resize(depth);
      return ok;
    }
  }

  // The same, one level down in the instance as well.
  template <class... Steps>
  bool sub_at(Step where, NodeId id, const Json& v, std::string_view keyword, Steps... steps) {
    if constexpr (Collect) instance_path_.push_back(where);
    bool ok = sub(id, v, keyword, steps...);
    if constexpr (Collect) instance_path_.pop_back();
    return ok;
  }

  void error(std::string_view keyword, std::string message) {
    std::string schema_path = join(schema_path_);
    append_token(schema_path, keyword);
    errors_->push_back({join(instance_path_), std::move(schema_path), std::move(message)});
  }

  // A false schema reports at the keyword that led to it.
  void error_here(std::string message) {
    errors_->push_back({join(instance_path_), join(schema_path_), std::move(message)});
  }

  static Step key_step(std::string_view key) { return {key, 0, false}; }
  static Step index_step(std::size_t i) { return {{}, i, true}; }

  bool keyword(std::string_view, const kw::Type& t, const Json& v) {
    if (type_bits(v) & t.mask) return true;
    if constexpr (Collect) error("type", fmt::format("{} is not of type {}", render(v), t.expected));
    return false;
  }

  bool keyword(std::string_view, const kw::Enum& e, const Json& v) {
    for (const auto& option : e.values)
      if (json_equal(option, v)) return true;
    if constexpr (Collect) error("enum", fmt::format("{} is not one of {}", render(v), render(e.values)));
    return false;
  }

  bool keyword(std::string_view, const kw::Const& c, const Json& v) {
    if (json_equal(c.value, v)) return true;
    if constexpr (Collect) error("const", fmt::format("{} was expected", render(c.value)));
    return false;
  }

  bool keyword(std::string_view, const kw::Properties& p, const Json& v) {
    if (!v.is_object()) return true;
    bool ok = true;
    if constexpr (!Collect) {
      const kw::AdditionalProperties* extra =
          p.additional ? &std::get<kw::AdditionalProperties>(current_->keywords[*p.additional].value) : nullptr;
      for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
        if (const NamedNode* e = p.table.find(key)) {
          if (!node(e->node, value)) return false;
        } else if (extra && (extra->is_false || !node(extra->node, value))) {
          return false;
        }
      }
    } else {
      // In the schema's property order, so errors come in that order.
      for (const auto& e : p.table.entries()) {
        auto it = v.find(e.name);
        if (it != v.end() && !sub_at(key_step(e.name), e.node, *it, "properties", key_step(e.name))) ok = false;
      }
    }
    return ok;
  }

  bool keyword(std::string_view, const kw::PatternProperties& p, const Json& v) {
    if (!v.is_object()) return true;
    bool ok = true;
    for (const auto& pattern : p.patterns) {
      for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
        if (!pattern.regex.is_match(key)) continue;
        if (!sub_at(key_step(key), pattern.node, value, "patternProperties", key_step(pattern.source))) {
          if constexpr (!Collect) return false;
          ok = false;
        }
      }
    }
    return ok;
  }

  bool is_additional(const Node& owner, const kw::AdditionalProperties& a, std::string_view key) const {
    if (a.properties && std::get<kw::Properties>(owner.keywords[*a.properties].value).table.find(key)) return false;
    if (a.patterns)
      for (const auto& p : std::get<kw::PatternProperties>(owner.keywords[*a.patterns].value).patterns)
        if (p.regex.is_match(key)) return false;
    return true;
  }

  bool keyword(std::string_view, const kw::AdditionalProperties& a, const Json& v) {
    if constexpr (!Collect) {
      if (a.checked_by_properties) return true;
    }
    if (!v.is_object()) return true;
    const Node& owner = *current_;
    bool ok = true;
    std::string unexpected;
    std::size_t unexpected_count = 0;
    for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
      if (!is_additional(owner, a, key)) continue;
      if (a.is_false) {
        if constexpr (!Collect) return false;
        ok = false;
        unexpected += (unexpected_count++ ? ", '" : "'") + key + "'";
      } else if (!sub_at(key_step(key), a.node, value, "additionalProperties")) {
        if constexpr (!Collect) return false;
        ok = false;
      }
    }
    if constexpr (Collect) {
      if (unexpected_count)
        error("additionalProperties", fmt::format("Additional properties are not allowed ({} {} unexpected)",
                                                  unexpected, unexpected_count == 1 ? "was" : "were"));
    }
    return ok;
  }

  // Marks the members of `object` that node `id` evaluates, following the
  // in-place subschemas that pass (a failing one's annotations are dropped).
  // `except` is the unevaluatedProperties being decided, not yet an evaluator.
  // A node reached again by another route marks nothing new, so `seen`
  // keeps each to one visit.
  void mark_evaluated(NodeId id, const Json& object, MemberMarks& marks, const kw::UnevaluatedProperties* except,
                      std::unordered_set<NodeId>& seen) {
    const MemberList& members = object.get_ref<const Json::object_t&>();
    auto follow = [&](NodeId sub) {
      if (valid(sub, object) && seen.insert(sub).second) mark_evaluated(sub, object, marks, nullptr, seen);
    };
    for (const auto& k : c_.nodes[id].keywords) {
      std::visit(
          [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, kw::Properties>) {
              for (std::size_t i = 0; i < members.size(); ++i)
                if (value.table.find(members[i].first)) marks.set(i);
            } else if constexpr (std::is_same_v<T, kw::PatternProperties>) {
              for (std::size_t i = 0; i < members.size(); ++i)
                for (const auto& p : value.patterns)
                  if (p.regex.is_match(members[i].first)) marks.set(i);
            } else if constexpr (std::is_same_v<T, kw::AdditionalProperties>) {
              marks.set_all();
            } else if constexpr (std::is_same_v<T, kw::UnevaluatedProperties>) {
              if (&value != except) marks.set_all();
            } else if constexpr (std::is_same_v<T, kw::AllOf> || std::is_same_v<T, kw::AnyOf> ||
                                 std::is_same_v<T, kw::OneOf>) {
              for (NodeId sub : value.nodes) follow(sub);
            } else if constexpr (std::is_same_v<T, kw::If>) {
              if (valid(value.cond, object)) {
                if (seen.insert(value.cond).second) mark_evaluated(value.cond, object, marks, nullptr, seen);
                if (value.then_node) follow(*value.then_node);
              } else if (value.else_node) {
                follow(*value.else_node);
              }
            } else if constexpr (std::is_same_v<T, kw::Ref>) {
              follow(value.target);
            } else if constexpr (std::is_same_v<T, kw::Dependencies>) {
              for (const auto& e : value.entries)
                if (e.schema && object.contains(e.property)) follow(*e.schema);
            }
          },
          k.value);
    }
  }

  bool keyword(std::string_view, const kw::UnevaluatedProperties& u, const Json& v) {
    if (!v.is_object()) return true;
    const Node& owner = *current_;
    const MemberList& members = v.get_ref<const Json::object_t&>();
    MemberMarks marks(members.size());
    std::unordered_set<NodeId> seen;
    mark_evaluated(static_cast<NodeId>(&owner - c_.nodes.data()), v, marks, &u, seen);
    bool ok = true;
    std::string unexpected;
    std::size_t unexpected_count = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (marks.test(i)) continue;
      const auto& [key, value] = members[i];
      if (u.is_false) {
        if constexpr (!Collect) return false;
        ok = false;
        unexpected += (unexpected_count++ ? ", '" : "'") + key + "'";
      } else if (!sub_at(key_step(key), u.node, value, "unevaluatedProperties")) {
        if constexpr (!Collect) return false;
        ok = false;
      }
    }
    if constexpr (Collect) {
      if (unexpected_count)
        error("unevaluatedProperties", fmt::format("Unevaluated properties are not allowed ({} {} unexpected)",
                                                   unexpected, unexpected_count == 1 ? "was" : "were"));
    }
    return ok;
  }

  bool keyword(std::string_view, const kw::PropertyNames& p, const Json& v) {
    if (!v.is_object()) return true;
    // Names are checked as string values. One string per thread is reused:
    // a name's own check never reaches another object's names.
    thread_local Json name = Json::string_t();
    bool ok = true;
    for (const auto& [key, value] : v.get_ref<const Json::object_t&>()) {
      name.get_ref<Json::string_t&>() = key;
      const std::uint32_t outer = memo_.enter_scope();
      const bool passed = sub(p.node, name, "propertyNames");
      memo_.leave_scope(outer);
      if (!passed) {
        if constexpr (!Collect) return false;
        ok = false;
      }
    }
    return ok;
  }

  bool keyword(std::string_view, const kw::Required& r, const Json& v) {
    if (!v.is_object()) return true;
    const MemberList& members = v.get_ref<const Json::object_t&>();
    // Objects often list their members in the order the schema requires
    // them, so each search starts just after the last member found.
    std::size_t from = 0;
    auto present = [&](const std::string& name) {
      for (std::size_t k = 0; k < members.size(); ++k) {
        std::size_t i = from + k < members.size() ? from + k : from + k - members.size();
        if (members[i].first == name) {
          from = i + 1;
          return true;
        }
      }
      return false;
    };
    bool ok = true;
    for (const auto& name : r.names) {
      if (present(name)) continue;
      if constexpr (!Collect) return false;
      ok = false;
      error("required", fmt::format("{} is a required property", quote(name)));
    }
    return ok;
  }

  bool keyword(std::string_view name, const kw::Dependencies& d, const Json& v) {
    if (!v.is_object()) return true;
    bool ok = true;
    for (const auto& e : d.entries) {
      if (!v.contains(e.property)) continue;
      for (const auto& needed : e.required) {
        if (v.contains(needed)) continue;
        if constexpr (!Collect) return false;
        ok = false;
        error(name, fmt::format("{} is required when {} is present", quote(needed), quote(e.property)));
      }
      if (e.schema && !sub(*e.schema, v, name, key_step(e.property))) {
        if constexpr (!Collect) return false;
        ok = false;
      }
    }
    return ok;
  }

  bool keyword(std::string_view name, const kw::PrefixItems& p, const Json& v) {
    if (!v.is_array()) return true;
    bool ok = true;
    std::size_t n = std::min(v.size(), p.nodes.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (!sub_at(index_step(i), p.nodes[i], v[i], name, index_step(i))) {
        if constexpr (!Collect) return false;
        ok = false;
      }
    }
    return ok;
  }

  bool keyword(std::string_view name, const kw::RestItems& r, const Json& v) {
    if (!v.is_array() || v.size() <= r.from) return true;
    if (r.is_false) {
      if constexpr (Collect)
        error(name, fmt::format("Expected at most {} but found {}", plural(r.from, "item", "items"), v.size()));
      return false;
    }
    bool ok = true;
    for (std::size_t i = r.from; i < v.size(); ++i) {
      if (!sub_at(index_step(i), r.node, v[i], name)) {
        if constexpr (!Collect) return false;
        ok = false;
      }
    }
    return ok;
  }

  bool keyword(std::string_view, const kw::Contains& c, const Json& v) {
    if (!v.is_array()) return true;
    std::uint64_t matches = 0;
    for (const auto& item : v)
      if (valid(c.node, item)) ++matches;
    if (matches < c.min) {
      if constexpr (Collect) {
        if (c.has_min_keyword) {
          error("minContains", fmt::format("{} contains {} matching the \"contains\" schema, fewer than {}", render(v),
                                           plural(matches, "item", "items"), c.min));
        } else {
          error("contains", fmt::format("{} does not contain an item matching the \"contains\" schema", render(v)));
        }
      }
      return false;
    }
    if (c.max && matches > *c.max) {
      if constexpr (Collect)
        error("maxContains", fmt::format("{} contains {} matching the \"contains\" schema, more than {}", render(v),
                                         plural(matches, "item", "items"), *c.max));
      return false;
    }
    return true;
  }

  bool keyword(std::string_view, const kw::UniqueItems&, const Json& v) {
    if (!v.is_array()) return true;
    for (std::size_t i = 0; i < v.size(); ++i) {
      for (std::size_t j = i + 1; j < v.size(); ++j) {
        if (!json_equal(v[i], v[j])) continue;
        if constexpr (Collect)
          error("uniqueItems", fmt::format("{} has non-unique elements (items {} and {} are equal)", render(v), i, j));
        return false;
      }
    }
    return true;
  }

  bool keyword(std::string_view name, const kw::Count& c, const Json& v) {
    using W = kw::Count::What;
    std::uint64_t n = 0;
    switch (c.what) {
      case W::MinLength:
      case W::MaxLength:
        if (!v.is_string()) return true;
        n = base::count_code_points(v.get_ref<const std::string&>());
        break;
      case W::MinItems:
      case W::MaxItems:
        if (!v.is_array()) return true;
        n = v.size();
        break;
      case W::MinProperties:
      case W::MaxProperties:
        if (!v.is_object()) return true;
        n = v.size();
        break;
    }
    bool is_min = c.what == W::MinLength || c.what == W::MinItems || c.what == W::MinProperties;
    if (is_min ? n >= c.limit : n <= c.limit) return true;
    if constexpr (Collect) {
      std::string_view comparison = is_min ? "fewer" : "more";
      switch (c.what) {
        case W::MinLength:
        case W::MaxLength:
          error(name, fmt::format("{} is {} than {}", render(v), is_min ? "shorter" : "longer",
                                  plural(c.limit, "character", "characters")));
          break;
        case W::MinItems:
        case W::MaxItems:
          error(name, fmt::format("{} has {} than {}", render(v), comparison, plural(c.limit, "item", "items")));
          break;
        case W::MinProperties:
        case W::MaxProperties:
          error(name,
                fmt::format("{} has {} than {}", render(v), comparison, plural(c.limit, "property", "properties")));
          break;
      }
    }
    return false;
  }

  bool keyword(std::string_view name, const kw::Bound& b, const Json& v) {
    if (!v.is_number() || within(v, b)) return true;
    if constexpr (Collect) {
      std::string_view relation;
      switch (b.what) {
        case kw::Bound::Minimum: relation = "less than the minimum of"; break;
        case kw::Bound::Maximum: relation = "greater than the maximum of"; break;
        case kw::Bound::ExclusiveMinimum: relation = "less than or equal to the exclusive minimum of"; break;
        case kw::Bound::ExclusiveMaximum: relation = "greater than or equal to the exclusive maximum of"; break;
      }
      error(name, fmt::format("{} is {} {}", render(v), relation, b.text));
    }
    return false;
  }

  bool keyword(std::string_view, const kw::MultipleOf& m, const Json& v) {
    if (!v.is_number() || is_multiple(v, m)) return true;
    if constexpr (Collect) error("multipleOf", fmt::format("{} is not a multiple of {}", render(v), m.text));
    return false;
  }

  bool keyword(std::string_view, const kw::Pattern& p, const Json& v) {
    if (!v.is_string() || p.regex.is_match(v.get_ref<const std::string&>())) return true;
    if constexpr (Collect) error("pattern", fmt::format("{} does not match {}", render(v), quote(p.source)));
    return false;
  }

  bool keyword(std::string_view, const kw::Format& f, const Json& v) {
    if (!v.is_string() || matches_format(f.kind, v.get_ref<const std::string&>())) return true;
    if constexpr (Collect) error("format", fmt::format("{} is not a valid {}", render(v), quote(f.name)));
    return false;
  }

  bool keyword(std::string_view, const kw::AllOf& a, const Json& v) {
    bool ok = true;
    for (std::size_t i = 0; i < a.nodes.size(); ++i) {
      if (!sub(a.nodes[i], v, "allOf", index_step(i))) {
        if constexpr (!Collect) return false;
        ok = false;
      }
    }
    return ok;
  }

  bool keyword(std::string_view, const kw::AnyOf& a, const Json& v) {
    for (NodeId n : a.nodes)
      if (valid(n, v)) return true;
    if constexpr (Collect) error("anyOf", fmt::format("{} is not valid under any of the given schemas", render(v)));
    return false;
  }

  bool keyword(std::string_view, const kw::OneOf& o, const Json& v) {
    std::optional<std::size_t> first;
    for (std::size_t i = 0; i < o.nodes.size(); ++i) {
      if (!valid(o.nodes[i], v)) continue;
      if (!first) {
        first = i;
        continue;
      }
      if constexpr (Collect)
        error("oneOf", fmt::format("{} is valid under more than one of the given schemas (indexes {} and {})",
                                   render(v), *first, i));
      return false;
    }
    if (first) return true;
    if constexpr (Collect) error("oneOf", fmt::format("{} is not valid under any of the given schemas", render(v)));
    return false;
  }

  bool keyword(std::string_view, const kw::Not& n, const Json& v) {
    if (!valid(n.node, v)) return true;
    if constexpr (Collect) error("not", fmt::format("{} must not be valid under {}", render(v), n.schema_text));
    return false;
  }

  bool keyword(std::string_view, const kw::If& i, const Json& v) {
    if (valid(i.cond, v)) return !i.then_node || sub(*i.then_node, v, "then");
    return !i.else_node || sub(*i.else_node, v, "else");
  }

  bool keyword(std::string_view, const kw::Ref& r, const Json& v) {
    if constexpr (!Collect) {
      return valid(r.target, v);
    } else {
      // A route that holds reports nothing; one that fails is followed for
      // its errors while the routes stay countable.
      if (valid(r.target, v)) return true;
      if (!memo_.report_route(r.target, v)) return false;
      return sub(r.target, v, "$ref");
    }
  }

  const Compiled& c_;
  std::vector<ValidationError>* errors_;
  Memo& memo_;
  std::vector<Step> schema_path_;
  std::vector<Step> instance_path_;
  // The node whose keyword is being evaluated; additionalProperties reads its siblings.
  const Node* current_ = nullptr;
};

}  // namespace
}  // namespace detail

std::vector<ValidationError> validate(const Schema& schema, const base::Json& instance) {
  std::vector<ValidationError> errors;
  // The common case, a valid instance, costs one quick pass and no strings.
  // The report after a failed one reuses what that pass learned.
  detail::Memo memo;
  if (detail::Evaluator<false>(*schema.impl_, nullptr, memo).node(schema.impl_->root, instance)) return errors;
  detail::Evaluator<true>(*schema.impl_, &errors, memo).node(schema.impl_->root, instance);
  if (memo.exhausted())
    errors.push_back({"", "",
                      fmt::format("schema too complex: stopped after {} repeated routes to the same subschemas",
                                  detail::Memo::kMaxRepeatedRoutes)});
  return errors;
}

bool is_valid(const Schema& schema, const base::Json& instance) {
  detail::Memo memo;
  return detail::Evaluator<false>(*schema.impl_, nullptr, memo).node(schema.impl_->root, instance);
}

}  // namespace nuvex::json_schema
