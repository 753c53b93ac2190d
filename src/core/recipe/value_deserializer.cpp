#include "core/recipe/value_deserializer.hpp"

#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "core/recipe/record_reader.hpp"

namespace nuvex::recipe {

namespace {

using base::Json;
using base::Result;
using base::YamlNode;
using detail::TreeReadMode;
using Kind = YamlNode::Kind;

const YamlNode& through_tags(const YamlNode& node) {
  const YamlNode* n = &node;
  while (n->kind == Kind::tagged && !n->items.empty()) n = &n->items.front();
  return *n;
}

RecipePathStep key_step(std::string key) { return RecipePathStep{RecipePathStep::Kind::key, std::move(key), 0}; }

Json number_json(const base::YamlNumber& number) {
  return std::visit([](auto v) { return Json(v); }, number);
}

// What was found, in the words of the readers' "invalid type" messages.
std::string describe(const YamlNode& node) {
  const YamlNode& n = through_tags(node);
  switch (n.kind) {
    case Kind::null: return "unit value";
    case Kind::boolean: return fmt::format("boolean `{}`", n.boolean);
    case Kind::number: return base::describe_value(number_json(n.number));
    case Kind::text: return base::describe_value(Json(n.text));
    case Kind::sequence: return "sequence";
    case Kind::mapping: return "map";
    case Kind::tagged: break;
  }
  return "value";
}

base::Error invalid_type(const YamlNode& node, std::string_view expected) {
  return base::Error(fmt::format("invalid type: {}, expected {}", describe(node), expected));
}

base::Error invalid_value(const YamlNode& node, std::string_view expected) {
  return base::Error(fmt::format("invalid value: {}, expected {}", describe(node), expected));
}

// The JSON readers of tagged entries call a null "null"; read from YAML it is
// a unit value, as everywhere else in these messages.
base::Error in_yaml_words(base::Error e) {
  const std::string& m = e.message();
  for (std::string_view prefix : {"invalid type: null, ", "invalid value: null, "}) {
    if (m.starts_with(prefix)) {
      auto head = prefix.substr(0, prefix.find("null"));
      return base::Error(fmt::format("{}unit value, {}", head, m.substr(prefix.size())));
    }
  }
  return e;
}

class RecipeValueDeserializer {
 public:
  using Node = YamlNode;
  using Field = detail::RecordField<YamlNode>;

  explicit RecipeValueDeserializer(TreeReadMode mode) : mode_(mode) {}

  const RecipePath& failure_path() const { return failure_path_; }

  // Only an untagged null is absent from a rendered value: a tag makes it
  // present. Recipe text looks through tags everywhere.
  bool absent(const YamlNode& v) const {
    return mode_ == TreeReadMode::value ? v.kind == Kind::null : through_tags(v).kind == Kind::null;
  }

  Result<std::string> text(const YamlNode& v) {
    const YamlNode& n = through_tags(v);
    if (auto s = scalar_text(n)) return std::move(*s);
    return fail(invalid_type(n, "a string"));
  }

  Result<std::optional<std::string>> optional_text(const YamlNode& v) {
    if (absent(v)) return std::nullopt;
    return std::optional<std::string>(NUVEX_TRY(text(v)));
  }

  Result<std::vector<std::string>> texts(const YamlNode& v) {
    return list<std::string>(v, [this](const YamlNode& item) { return text(item); });
  }

  Result<bool> boolean(const YamlNode& v) {
    const YamlNode& n = through_tags(v);
    if (n.kind != Kind::boolean) return fail(invalid_type(n, "a boolean"));
    return n.boolean;
  }

  Result<float> f32(const YamlNode& v) {
    const YamlNode& n = through_tags(v);
    if (n.kind != Kind::number) return fail(invalid_type(n, "f32"));
    return std::visit([](auto x) { return static_cast<float>(x); }, n.number);
  }

  template <class T>
  Result<T> unsigned_int(const YamlNode& v, std::string_view name) {
    const YamlNode& n = through_tags(v);
    if (n.kind != Kind::number || std::holds_alternative<double>(n.number)) return fail(invalid_type(n, name));
    if (const auto* i = std::get_if<std::int64_t>(&n.number)) {
      if (*i < 0 || static_cast<std::uint64_t>(*i) > std::numeric_limits<T>::max()) return fail(invalid_value(n, name));
      return static_cast<T>(*i);
    }
    const auto u = std::get<std::uint64_t>(n.number);
    if (u > std::numeric_limits<T>::max()) return fail(invalid_value(n, name));
    return static_cast<T>(u);
  }

  template <class E, std::size_t N>
  Result<E> choice(const YamlNode& v, const std::array<std::string_view, N>& names) {
    std::string_view name;
    if (mode_ == TreeReadMode::value) {
      // A rendered value may also name the choice by a tag: `!select`.
      if (v.kind == Kind::tagged) {
        name = std::string_view(v.tag).substr(v.tag.starts_with('!') ? 1 : 0);
      } else if (v.kind == Kind::text) {
        name = v.text;
      } else {
        return fail(invalid_type(v, "a Value::Tagged enum"));
      }
    } else {
      const YamlNode& n = through_tags(v);
      if (n.kind != Kind::text) return fail(invalid_type(n, "variant identifier"));
      name = n.text;
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == name) return static_cast<E>(i);
    }
    return fail(base::unknown_variant(name, std::span<const std::string_view>(names)));
  }

  Result<void> record(const YamlNode& v, std::string_view name, const std::vector<Field>& fields) {
    const YamlNode& n = through_tags(v);
    const bool empty = n.kind == Kind::null && mode_ != TreeReadMode::strict;
    if (!empty && n.kind != Kind::mapping) return fail(invalid_type(n, fmt::format("struct {}", name)));
    std::vector<bool> seen(fields.size(), false);
    for (const auto& entry : n.entries) {
      std::string key = NUVEX_TRY(field_name(entry.key));
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].key != key) continue;
        if (seen[i]) return fail(base::duplicate_field(key));
        seen[i] = true;
        path_.push_back(key_step(key));
        NUVEX_TRY(fields[i].read(entry.value));
        path_.pop_back();
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) return fail(base::missing_field(fields[i].key));
    }
    return {};
  }

  template <class T>
  Result<std::vector<T>> list(const YamlNode& v, const std::function<Result<T>(const YamlNode&)>& item) {
    const YamlNode& n = through_tags(v);
    if (n.kind == Kind::null && mode_ == TreeReadMode::value) return std::vector<T>{};
    if (n.kind != Kind::sequence) return fail(invalid_type(n, "a sequence"));
    std::vector<T> out;
    out.reserve(n.items.size());
    for (std::size_t i = 0; i < n.items.size(); ++i) {
      path_.push_back(RecipePathStep{RecipePathStep::Kind::index, {}, i});
      out.push_back(NUVEX_TRY(item(n.items[i])));
      path_.pop_back();
    }
    return out;
  }

  Result<Json> free_value(const YamlNode& v) { return to_json(v, /*refuse_duplicates=*/mode_ != TreeReadMode::value); }

  Result<std::optional<std::map<std::string, std::string>>> value_map(const YamlNode& v) {
    if (absent(v)) return std::nullopt;
    Json value = NUVEX_TRY(free_value(v));
    // Only an untagged null is absent; a tagged one is an empty map.
    if (value.is_null()) return std::optional<std::map<std::string, std::string>>(std::in_place);
    auto map = deserialize_value_map_as_string(value);
    if (!map) return fail(std::move(map).error());
    return std::move(*map);
  }

  Result<Json> entry(const YamlNode& v, std::string_view expected) {
    const YamlNode& n = through_tags(v);
    if (n.kind != Kind::mapping) return fail(invalid_type(n, expected));
    return to_json(n, /*refuse_duplicates=*/true);
  }

  // Places `e` at the value being read, once: the innermost reader that sees
  // an error names it, the readers around it pass it on.
  std::unexpected<base::Error> fail(base::Error e) {
    if (!placed_) {
      placed_ = true;
      failure_path_ = path_;
      return std::unexpected(in_yaml_words(std::move(e)));
    }
    return std::unexpected(std::move(e));
  }

  std::unexpected<base::Error> fail_at_key(std::string_view key, base::Error e) {
    path_.push_back(key_step(std::string(key)));
    return fail(std::move(e));
  }

 private:
  // A scalar as a text field takes it, or nullopt for a list or a map.
  std::optional<std::string> scalar_text(const YamlNode& n) const {
    switch (mode_) {
      case TreeReadMode::text:
        if (n.is_scalar()) return n.text;
        break;
      case TreeReadMode::value:
        switch (n.kind) {
          case Kind::null: return std::string("null");
          case Kind::boolean: return std::string(n.boolean ? "true" : "false");
          case Kind::number: return base::yaml_number_text(n.number);
          case Kind::text: return n.text;
          default: break;
        }
        break;
      case TreeReadMode::strict:
        if (n.kind == Kind::text) return n.text;
        break;
    }
    return std::nullopt;
  }

  // The key of a record's entry: a list or a map cannot name a field.
  Result<std::string> field_name(const YamlNode& key) {
    const YamlNode& n = through_tags(key);
    if (n.kind == Kind::sequence || n.kind == Kind::mapping) return fail(invalid_type(n, "field identifier"));
    if (auto s = scalar_text(n)) return std::move(*s);
    return fail(invalid_type(n, "field identifier"));
  }

  // The key of a free value's mapping. Recipe text keeps what was written (a
  // null key is "null", as the JSON bridge reads it); a rendered value takes
  // the text rule.
  Result<std::string> map_key(const YamlNode& key) {
    const YamlNode& n = through_tags(key);
    if (mode_ != TreeReadMode::value && n.kind == Kind::null) return std::string("null");
    if (mode_ != TreeReadMode::value && n.is_scalar()) return n.text;
    if (auto s = scalar_text(n)) return std::move(*s);
    path_.push_back(RecipePathStep{RecipePathStep::Kind::unknown, {}, 0});
    return fail(invalid_type(n, "a string"));
  }

  Result<Json> to_json(const YamlNode& v, bool refuse_duplicates) {
    const YamlNode& n = through_tags(v);
    switch (n.kind) {
      case Kind::null: return Json(nullptr);
      case Kind::boolean: return Json(n.boolean);
      case Kind::number: return number_json(n.number);
      case Kind::text: return Json(n.text);
      case Kind::sequence: {
        Json out = Json::array();
        for (const auto& item : n.items) out.push_back(NUVEX_TRY(to_json(item, refuse_duplicates)));
        return out;
      }
      case Kind::mapping: {
        Json out = Json::object();
        auto& fields = out.get_ref<Json::object_t&>();
        fields.reserve(n.entries.size());
        std::unordered_set<std::string> seen;
        for (const auto& entry : n.entries) {
          std::string key = NUVEX_TRY(map_key(entry.key));
          Json value = NUVEX_TRY(to_json(entry.value, refuse_duplicates));
          if (seen.insert(key).second) {
            fields.emplace_back(std::move(key), std::move(value));
          } else if (refuse_duplicates) {
            return fail(base::duplicate_field(key));
          } else {
            out[key] = std::move(value);
          }
        }
        return out;
      }
      case Kind::tagged: break;
    }
    return Json(nullptr);
  }

  TreeReadMode mode_;
  RecipePath path_;
  RecipePath failure_path_;
  bool placed_ = false;
};

}  // namespace

std::string format_recipe_path(const RecipePath& path) {
  std::string out;
  for (const auto& step : path) {
    switch (step.kind) {
      case RecipePathStep::Kind::key:
        if (!out.empty()) out += '.';
        out += step.key;
        break;
      case RecipePathStep::Kind::index: out += fmt::format("[{}]", step.index); break;
      case RecipePathStep::Kind::unknown:
        if (!out.empty()) out += '.';
        out += '?';
        break;
    }
  }
  return out.empty() ? std::string(".") : out;
}

namespace detail {

base::Expected<Recipe, RecipeValueFailure> read_recipe_tree(const YamlNode& root, TreeReadMode mode) {
  RecipeValueDeserializer reader(mode);
  RecordReaders<RecipeValueDeserializer> readers{reader};
  auto recipe = readers.recipe(root);
  if (!recipe) return std::unexpected(RecipeValueFailure{reader.failure_path(), recipe.error().message()});
  return std::move(*recipe);
}

}  // namespace detail

base::Expected<Recipe, RecipeValueFailure> read_recipe_value(const YamlNode& root) {
  return detail::read_recipe_tree(root, TreeReadMode::value);
}

}  // namespace nuvex::recipe
