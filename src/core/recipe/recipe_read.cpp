#include "core/recipe/recipe_read.hpp"

#include <array>
#include <functional>

#include "base/yaml.hpp"
#include "core/recipe/recipe_extension_adapter.hpp"
#include "core/recipe/record_reader.hpp"
#include "core/recipe/value_map.hpp"

namespace nuvex::recipe {

namespace {

using base::Result;
using detail::ReadMode;
using detail::RecordReader;
using Field = RecordReader::Field;
using Read = std::function<Result<void>(const Json&)>;

// A field read by `read` into `slot`.
template <class T, class F>
Field field(std::string_view key, bool required, T& slot, F read) {
  return {key, required, [&slot, read](const Json& v) -> Result<void> {
            slot = NUVEX_TRY(read(v));
            return {};
          }};
}

template <class T, class F>
auto optional_of(F read) {
  return [read](const Json& v) -> Result<std::optional<T>> {
    if (v.is_null()) return std::nullopt;
    return std::optional<T>(NUVEX_TRY(read(v)));
  };
}

template <class E, std::size_t N>
Result<E> choice(RecordReader& r, const Json& v, const std::array<std::string_view, N>& names) {
  if (!v.is_string()) return r.fail(base::invalid_type(v, "variant identifier"));
  const auto& name = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  return r.fail(base::unknown_variant(name, std::span<const std::string_view>(names)));
}

constexpr std::array<std::string_view, 6> kInputTypes = {"string", "number", "boolean", "date", "file", "select"};
constexpr std::array<std::string_view, 3> kRequirements = {"required", "optional", "user_prompt"};

struct Readers {
  RecordReader& r;

  auto text() {
    return [this](const Json& v) { return r.text(v); };
  }
  auto optional_text() {
    return [this](const Json& v) { return r.optional_text(v); };
  }
  auto optional_texts() {
    return optional_of<std::vector<std::string>>([this](const Json& v) { return r.texts(v); });
  }

  Result<Author> author(const Json& v) {
    Author a;
    NUVEX_TRY(r.record(
        v, "Author",
        {field("contact", false, a.contact, optional_text()), field("metadata", false, a.metadata, optional_text())}));
    return a;
  }

  Result<Settings> settings(const Json& v) {
    Settings s;
    NUVEX_TRY(r.record(
        v, "Settings",
        {field("nuvex_provider", false, s.nuvex_provider, optional_text()),
         field("nuvex_model", false, s.nuvex_model, optional_text()),
         field("temperature", false, s.temperature, optional_of<float>([this](const Json& x) { return r.f32(x); })),
         field("max_turns", false, s.max_turns, optional_of<std::uint64_t>([this](const Json& x) {
                 return r.unsigned_int<std::uint64_t>(x, "usize");
               }))}));
    return s;
  }

  Result<Response> response(const Json& v) {
    Response out;
    NUVEX_TRY(r.record(v, "Response", {field("json_schema", false, out.json_schema, [](const Json& x) {
                         return Result<std::optional<Json>>(x.is_null() ? std::nullopt : std::optional<Json>(x));
                       })}));
    return out;
  }

  Result<SubRecipe> sub_recipe(const Json& v) {
    SubRecipe s;
    NUVEX_TRY(r.record(v, "SubRecipe",
                       {field("name", true, s.name, text()), field("path", true, s.path, text()),
                        field("values", false, s.values,
                              [this](const Json& x) -> Result<std::optional<std::map<std::string, std::string>>> {
                                auto values = deserialize_value_map_as_string(x);
                                if (!values) return r.fail(std::move(values).error());
                                return std::move(*values);
                              }),
                        field("sequential_when_repeated", false, s.sequential_when_repeated,
                              [this](const Json& x) -> Result<bool> {
                                // Null is the default here, as for every optional key.
                                if (x.is_null()) return false;
                                return r.boolean(x);
                              }),
                        field("description", false, s.description, optional_text())}));
    return s;
  }

  Result<RecipeParameter> parameter(const Json& v) {
    RecipeParameter p;
    NUVEX_TRY(r.record(
        v, "RecipeParameter",
        {field("key", true, p.key, text()),
         field("input_type", true, p.input_type,
               [this](const Json& x) { return choice<RecipeParameterInputType>(r, x, kInputTypes); }),
         field("requirement", true, p.requirement,
               [this](const Json& x) { return choice<RecipeParameterRequirement>(r, x, kRequirements); }),
         field("description", true, p.description, text()), field("default", false, p.default_value, optional_text()),
         field("options", false, p.options, optional_texts())}));
    return p;
  }

  template <class T>
  auto optional_list(Result<T> (Readers::*item)(const Json&)) {
    return optional_of<std::vector<T>>(
        [this, item](const Json& v) { return r.list<T>(v, [this, item](const Json& x) { return (this->*item)(x); }); });
  }
  template <class T>
  auto optional_record(Result<T> (Readers::*read)(const Json&)) {
    return optional_of<T>([this, read](const Json& v) { return (this->*read)(v); });
  }

  Result<std::optional<std::vector<config::ExtensionConfig>>> extensions(const Json& v) {
    if (v.is_null()) return std::nullopt;
    if (!v.is_array()) return r.fail(base::invalid_type(v, "a sequence"));
    std::vector<config::ExtensionConfig> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      auto entry = read_recipe_extension_entry(v[i]);
      if (!entry) {
        auto failure = std::move(entry).error();
        // An entry is read whole, so its errors are placed at the entry, or
        // at its `type` key when the tag is what is wrong.
        Read raise = [&](const Json&) -> Result<void> { return std::unexpected(failure.error); };
        Read at_item = raise;
        if (failure.at_type) at_item = [&](const Json& item) { return r.under(".type", raise, item); };
        auto placed = r.under("[" + std::to_string(i) + "]", at_item, v[i]);
        return std::unexpected(std::move(placed).error());
      }
      out.push_back(std::move(*entry));
    }
    return std::optional<std::vector<config::ExtensionConfig>>(std::move(out));
  }

  Result<Recipe> recipe(const Json& v) {
    Recipe out;
    NUVEX_TRY(r.record(v, "Recipe",
                       {field("version", false, out.version,
                              [this](const Json& x) -> Result<std::string> {
                                if (x.is_null()) return default_version();
                                return r.text(x);
                              }),
                        field("title", true, out.title, text()), field("description", true, out.description, text()),
                        field("instructions", false, out.instructions, optional_text()),
                        field("prompt", false, out.prompt, optional_text()),
                        field("extensions", false, out.extensions, [this](const Json& x) { return extensions(x); }),
                        field("settings", false, out.settings, optional_record(&Readers::settings)),
                        field("activities", false, out.activities, optional_texts()),
                        field("author", false, out.author, optional_record(&Readers::author)),
                        field("parameters", false, out.parameters, optional_list(&Readers::parameter)),
                        field("response", false, out.response, optional_record(&Readers::response)),
                        field("sub_recipes", false, out.sub_recipes, optional_list(&Readers::sub_recipe)),
                        field("retry", false, out.retry, optional_of<RetryConfig>([this](const Json& x) {
                                return detail::read_retry_config(r, x);
                              }))}));
    return out;
  }
};

Result<Recipe> read(ReadMode mode, const Json& v) {
  RecordReader reader(mode);
  Readers readers{reader};
  return readers.recipe(v);
}

}  // namespace

Result<Recipe> read_recipe_text(std::string_view text) {
  Json tree = NUVEX_TRY(base::yaml_to_json(text));
  return read(ReadMode::Text, tree);
}

Result<Recipe> read_recipe_json_text(std::string_view json_text) {
  Json tree = NUVEX_TRY(base::parse_json(json_text));
  return read(ReadMode::Strict, tree);
}

Result<Recipe> read_recipe_json_value(const Json& value) { return read(ReadMode::Strict, value); }

Result<Recipe> from_json(Json& v, base::Tag<Recipe>) { return read(ReadMode::Strict, v); }

}  // namespace nuvex::recipe
