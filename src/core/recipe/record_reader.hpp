#pragma once

// The recipe records' field lists, written once over any reader of values.
// A reader (`RecordReader` for stored JSON here, the YAML tree readers of
// value_deserializer.cpp) says how a value becomes the kind a field asks for;
// `RecordReaders` says which fields each record has, which are required and
// what kind each one is.
//
// A reader `R` provides: `Node`; `absent(node)` (an optional value left out);
// `text`, `optional_text`, `texts`, `boolean`, `f32`, `unsigned_int<T>`;
// `record(node, name, fields)` (unknown keys skipped, then the first missing
// required field refused); `list<T>(node, item)`; `choice<E>(node, names)`;
// `free_value` (a JSON value field); `value_map` (a sub-recipe's `values`);
// `entry(node, expected)` (a tagged entry gathered whole as JSON); `fail(e)`
// and `fail_at_key(key, e)`, which place an error at the value being read
// (or at one of its keys) the first time it is raised.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "core/recipe/recipe.hpp"
#include "core/recipe/recipe_extension_adapter.hpp"
#include "core/recipe/retry_config.hpp"
#include "core/recipe/value_map.hpp"

namespace nuvex::recipe::detail {

using base::Json;

// One field of a record: read when its key comes, in document order.
template <class Node>
struct RecordField {
  std::string_view key;
  bool required = false;
  std::function<base::Result<void>(const Node&)> read;
};

// Stored JSON (deep links, the sessions database, session files): every value
// has its JSON type, errors carry no path, and a record may also be an array
// holding all its values in key order.
class RecordReader {
 public:
  using Node = Json;
  using Field = RecordField<Json>;

  static bool absent(const Json& v) { return v.is_null(); }

  base::Result<void> record(const Json& v, std::string_view name, const std::vector<Field>& fields);

  template <class T>
  base::Result<std::vector<T>> list(const Json& v, const std::function<base::Result<T>(const Json&)>& item) {
    if (!v.is_array()) return fail(base::invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& x : v) out.push_back(NUVEX_TRY(item(x)));
    return out;
  }

  base::Result<std::string> text(const Json& v);
  base::Result<std::optional<std::string>> optional_text(const Json& v);
  base::Result<std::vector<std::string>> texts(const Json& v);
  base::Result<bool> boolean(const Json& v);
  base::Result<float> f32(const Json& v);
  template <class T>
  base::Result<T> unsigned_int(const Json& v, std::string_view name) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > std::numeric_limits<T>::max()) return fail(base::invalid_value(v, name));
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max())
        return fail(base::invalid_value(v, name));
      return static_cast<T>(i);
    }
    return fail(base::invalid_type(v, name));
  }
  template <class E, std::size_t N>
  base::Result<E> choice(const Json& v, const std::array<std::string_view, N>& names) {
    if (!v.is_string()) return fail(base::invalid_type(v, "variant identifier"));
    const auto& name = v.get_ref<const std::string&>();
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == name) return static_cast<E>(i);
    }
    return fail(base::unknown_variant(name, std::span<const std::string_view>(names)));
  }
  base::Result<Json> free_value(const Json& v) { return v; }
  base::Result<std::optional<std::map<std::string, std::string>>> value_map(const Json& v);
  base::Result<Json> entry(const Json& v, std::string_view expected);

  std::unexpected<base::Error> fail(base::Error e) { return std::unexpected(std::move(e)); }
  std::unexpected<base::Error> fail_at_key(std::string_view, base::Error e) { return std::unexpected(std::move(e)); }
};

constexpr std::array<std::string_view, 6> kInputTypes = {"string", "number", "boolean", "date", "file", "select"};
constexpr std::array<std::string_view, 3> kRequirements = {"required", "optional", "user_prompt"};

template <class R>
struct RecordReaders {
  using Node = typename R::Node;
  using Field = RecordField<Node>;
  template <class T>
  using Result = base::Result<T>;

  R& r;

  // A field read by `read` into `slot`.
  template <class T, class F>
  static Field field(std::string_view key, bool required, T& slot, F read) {
    return {key, required, [&slot, read](const Node& v) -> Result<void> {
              slot = NUVEX_TRY(read(v));
              return {};
            }};
  }

  template <class T, class F>
  auto optional_of(F read) {
    return [this, read](const Node& v) -> Result<std::optional<T>> {
      if (r.absent(v)) return std::nullopt;
      return std::optional<T>(NUVEX_TRY(read(v)));
    };
  }

  auto text() {
    return [this](const Node& v) { return r.text(v); };
  }
  auto optional_text() {
    return [this](const Node& v) { return r.optional_text(v); };
  }
  auto optional_texts() {
    return optional_of<std::vector<std::string>>([this](const Node& v) { return r.texts(v); });
  }
  auto optional_seconds() {
    return optional_of<std::uint64_t>(
        [this](const Node& v) { return r.template unsigned_int<std::uint64_t>(v, "u64"); });
  }

  Result<Author> author(const Node& v) {
    Author a;
    NUVEX_TRY(r.record(
        v, "Author",
        {field("contact", false, a.contact, optional_text()), field("metadata", false, a.metadata, optional_text())}));
    return a;
  }

  Result<Settings> settings(const Node& v) {
    Settings s;
    NUVEX_TRY(r.record(
        v, "Settings",
        {field("nuvex_provider", false, s.nuvex_provider, optional_text()),
         field("nuvex_model", false, s.nuvex_model, optional_text()),
         field("temperature", false, s.temperature, optional_of<float>([this](const Node& x) { return r.f32(x); })),
         field("max_turns", false, s.max_turns, optional_of<std::uint64_t>([this](const Node& x) {
                 return r.template unsigned_int<std::uint64_t>(x, "usize");
               }))}));
    return s;
  }

  Result<Response> response(const Node& v) {
    Response out;
    NUVEX_TRY(r.record(v, "Response",
                       {field("json_schema", false, out.json_schema,
                              optional_of<Json>([this](const Node& x) { return r.free_value(x); }))}));
    return out;
  }

  Result<SubRecipe> sub_recipe(const Node& v) {
    SubRecipe s;
    NUVEX_TRY(r.record(v, "SubRecipe",
                       {field("name", true, s.name, text()), field("path", true, s.path, text()),
                        field("values", false, s.values, [this](const Node& x) { return r.value_map(x); }),
                        field("sequential_when_repeated", false, s.sequential_when_repeated,
                              [this](const Node& x) -> Result<bool> {
                                // Null is the default here, as for every optional key.
                                if (r.absent(x)) return false;
                                return r.boolean(x);
                              }),
                        field("description", false, s.description, optional_text())}));
    return s;
  }

  Result<RecipeParameter> parameter(const Node& v) {
    RecipeParameter p;
    NUVEX_TRY(r.record(
        v, "RecipeParameter",
        {field("key", true, p.key, text()),
         field("input_type", true, p.input_type,
               [this](const Node& x) { return r.template choice<RecipeParameterInputType>(x, kInputTypes); }),
         field("requirement", true, p.requirement,
               [this](const Node& x) { return r.template choice<RecipeParameterRequirement>(x, kRequirements); }),
         field("description", true, p.description, text()), field("default", false, p.default_value, optional_text()),
         field("options", false, p.options, optional_texts())}));
    return p;
  }

  // A check is a tagged entry: it is taken whole, with every value of its own
  // type whatever form the recipe came in.
  Result<SuccessCheck> check(const Node& v) {
    Json item = NUVEX_TRY(r.entry(v, "internally tagged enum SuccessCheck"));
    auto check = read_success_check_entry(item);
    if (!check) {
      auto failure = std::move(check).error();
      if (failure.at_type) return r.fail_at_key("type", std::move(failure.error));
      return r.fail(std::move(failure.error));
    }
    return std::move(*check);
  }

  Result<RetryConfig> retry(const Node& v) {
    RetryConfig c;
    NUVEX_TRY(r.record(v, "RetryConfig",
                       {field("max_retries", true, c.max_retries,
                              [this](const Node& x) { return r.template unsigned_int<std::uint32_t>(x, "u32"); }),
                        field("checks", true, c.checks,
                              [this](const Node& x) {
                                return r.template list<SuccessCheck>(x,
                                                                     [this](const Node& item) { return check(item); });
                              }),
                        field("on_failure", false, c.on_failure, optional_text()),
                        field("timeout_seconds", false, c.timeout_seconds, optional_seconds()),
                        field("on_failure_timeout_seconds", false, c.on_failure_timeout_seconds, optional_seconds())}));
    return c;
  }

  template <class T>
  auto optional_list(Result<T> (RecordReaders::*item)(const Node&)) {
    return optional_of<std::vector<T>>([this, item](const Node& v) {
      return r.template list<T>(v, [this, item](const Node& x) { return (this->*item)(x); });
    });
  }
  template <class T>
  auto optional_record(Result<T> (RecordReaders::*read)(const Node&)) {
    return optional_of<T>([this, read](const Node& v) { return (this->*read)(v); });
  }

  // An entry is read whole, so its errors are placed at the entry, or at its
  // `type` key when the tag is what is wrong.
  Result<config::ExtensionConfig> extension(const Node& v) {
    Json item = NUVEX_TRY(r.entry(v, "internally tagged enum RecipeExtensionConfigInternal"));
    auto entry = read_recipe_extension_entry(item);
    if (!entry) {
      auto failure = std::move(entry).error();
      if (failure.at_type) return r.fail_at_key("type", std::move(failure.error));
      return r.fail(std::move(failure.error));
    }
    return std::move(*entry);
  }

  Result<Recipe> recipe(const Node& v) {
    Recipe out;
    NUVEX_TRY(r.record(v, "Recipe",
                       {field("version", false, out.version,
                              [this](const Node& x) -> Result<std::string> {
                                if (r.absent(x)) return default_version();
                                return r.text(x);
                              }),
                        field("title", true, out.title, text()), field("description", true, out.description, text()),
                        field("instructions", false, out.instructions, optional_text()),
                        field("prompt", false, out.prompt, optional_text()),
                        field("extensions", false, out.extensions, optional_list(&RecordReaders::extension)),
                        field("settings", false, out.settings, optional_record(&RecordReaders::settings)),
                        field("activities", false, out.activities, optional_texts()),
                        field("author", false, out.author, optional_record(&RecordReaders::author)),
                        field("parameters", false, out.parameters, optional_list(&RecordReaders::parameter)),
                        field("response", false, out.response, optional_record(&RecordReaders::response)),
                        field("sub_recipes", false, out.sub_recipes, optional_list(&RecordReaders::sub_recipe)),
                        field("retry", false, out.retry, optional_record(&RecordReaders::retry))}));
    return out;
  }
};

}  // namespace nuvex::recipe::detail
