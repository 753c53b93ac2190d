#pragma once

// Records described by one table that serves both reading and writing
// (`namespace codec = base::codec;`; the two entry points of each record go
// in its .cpp, or are `inline` in its header).
//
//   struct Entry {
//     std::string id;
//     std::optional<std::string> label;        // left out when absent
//     std::optional<std::string> parent;       // written as null when absent
//     std::vector<std::string> tags;           // missing reads as empty
//     std::map<std::string, std::string> env;  // left out when empty
//     bool enabled = true;                     // missing keeps the default
//   };
//   inline constexpr auto kEntryFields = codec::record<Entry>(
//       "Entry",
//       codec::required("id", &Entry::id),
//       codec::optional("label", &Entry::label),
//       codec::optional_null("parent", &Entry::parent),
//       codec::defaulted("tags", &Entry::tags),
//       codec::omitted_when_empty("env", &Entry::env),
//       codec::defaulted("enabled", &Entry::enabled));
//   Json to_json(const Entry& e) { return codec::write(kEntryFields, e); }
//   Result<Entry> from_json(Json& v, Tag<Entry>) { return codec::read(kEntryFields, v); }
//
//   enum class Mode { fast, careful };
//   inline constexpr auto kModes = codec::choices<Mode>({{"fast", Mode::fast}, {"careful", Mode::careful}});
//   Json to_json(Mode m) { return codec::write_choice(kModes, m); }
//   Result<Mode> from_json(Json& v, Tag<Mode>) { return codec::read_choice(kModes, v); }
//
//   using Shape = std::variant<Circle, Square>;   // each with its own table
//   inline constexpr auto kShapes = codec::tagged<Shape>(
//       "kind", "Shape", codec::alternative<Circle>("circle"), codec::alternative<Square>("square"));
//   codec::write_union(kShapes, shape);  codec::read_union(kShapes, v);
//
// Members are read and written with `from_json(Json&, Tag<M>)` and
// `to_json_value` (base/record.hpp), so nested records, lists, maps and
// optionals of them need nothing more. `codec::flatten(&Outer::inner)` reads
// `inner` from the same object (the keys the outer table does not claim) and
// writes its keys in its place.
//
// Reading: keys in any order, unknown keys ignored, a key given twice
// refused; the first value that does not read fails (in input order), then
// the first missing required key (in table order). An array holds the values
// in table order ("invalid length N, expected struct Entry with 6 elements"
// when required or optional values are missing; defaulted ones may be left
// off); `.objects_only()` on a table refuses arrays. Writing: table order.
// `read_with_path` also names the failing value ("recipe.parameters[0].key").
// The alternatives of a tagged union do not list the tag in their tables.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/json.hpp"
#include "base/read_path.hpp"
#include "base/record.hpp"

namespace nuvex::base {

// A failed read with the path of the value that failed (`ReadPath::text`).
struct PathError {
  Error error;
  std::string path;
};

// Reads a T, recording where it failed.
template <class T>
Expected<T, PathError> read_with_path(Json& v) {
  ReadPath path;
  auto r = from_json(v, Tag<T>{});
  if (r) return std::move(*r);
  return std::unexpected(PathError{std::move(r).error(), path.text()});
}

namespace codec {

enum class Presence : std::uint8_t {
  required,            // missing: "missing field `key`"
  optional,            // std::optional (or Json): missing or null reads as absent; absent is left out
  optional_null,       // as optional, but absent is written as null
  defaulted,           // missing keeps the member's default; always written
  omitted_when_empty,  // as defaulted, but an empty value is left out
  flatten,             // a record whose keys stand beside the outer record's
};

namespace detail {
template <class M>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <class M>
inline constexpr bool optional_like = is_optional<M> || std::is_same_v<M, Json>;
template <class M>
struct ValueOf {
  using type = M;
};
template <class T>
struct ValueOf<std::optional<T>> {
  using type = T;
};
}  // namespace detail

template <class R, class M>
struct Field {
  using Record = R;
  using Member = M;
  // The value a custom reader gives and a custom writer takes: T of a
  // std::optional<T> member (null and absence are handled around them).
  using Value = typename detail::ValueOf<M>::type;
  using Read = Result<Value> (*)(Json&);
  using Write = Json (*)(const Value&);

  std::string_view key;
  M R::*member;
  Presence presence;
  Read read = nullptr;
  Write write = nullptr;

  // The same field read (and, if given, written) by these functions instead
  // of `from_json` / `to_json_value`: `codec::optional("_meta", &X::meta).via(codec::object)`.
  constexpr Field via(Read reader, Write writer = nullptr) const {
    Field f = *this;
    f.read = reader;
    f.write = writer;
    return f;
  }
};

// Readers for `via`: any JSON object ("invalid type: ..., expected a map"),
// any JSON array ("... expected a sequence").
Result<Json> object(Json& v);
Result<Json> array(Json& v);

template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::*member) {
  return {key, member, Presence::required};
}
template <class R, class M>
constexpr Field<R, M> optional(std::string_view key, M R::*member) {
  static_assert(detail::optional_like<M>, "an optional field is a std::optional or a Json");
  return {key, member, Presence::optional};
}
template <class R, class M>
constexpr Field<R, M> optional_null(std::string_view key, M R::*member) {
  static_assert(detail::optional_like<M>, "an optional field is a std::optional or a Json");
  return {key, member, Presence::optional_null};
}
template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member) {
  return {key, member, Presence::defaulted};
}
template <class R, class M>
constexpr Field<R, M> omitted_when_empty(std::string_view key, M R::*member) {
  return {key, member, Presence::omitted_when_empty};
}
template <class R, class M>
constexpr Field<R, M> flatten(M R::*member) {
  return {{}, member, Presence::flatten};
}

template <class R, class... F>
struct RecordTable {
  static constexpr std::size_t size = sizeof...(F);
  std::string_view name;
  std::tuple<F...> fields;
  std::array<std::string_view, sizeof...(F)> keys;
  std::array<Presence, sizeof...(F)> presence;
  bool positional = true;
  bool has_flatten = false;
  bool table_order = false;

  // The same table, refusing the array form.
  constexpr RecordTable objects_only() const {
    RecordTable t = *this;
    t.positional = false;
    return t;
  }
  // The same table, converting the values after the walk in table order, so
  // that the first failing field of the table is reported whatever the order
  // of the input (the form of readers written by hand before the tables).
  constexpr RecordTable in_table_order() const {
    RecordTable t = *this;
    t.table_order = true;
    return t;
  }
};

template <class R, class... F>
constexpr RecordTable<R, F...> record(std::string_view name, F... fields) {
  static_assert((std::is_base_of_v<typename F::Record, R> && ...), "a field of another record");
  RecordTable<R, F...> t{name, std::tuple<F...>{fields...}, {fields.key...}, {fields.presence...}, true, false, false};
  t.has_flatten = ((fields.presence == Presence::flatten) || ... || false);
  return t;
}

// Errors of the array form and of kinds: "invalid length 1, expected struct
// X with 2 elements", "invalid length 3, expected fewer elements in array",
// "invalid type: string \"x\", expected struct X".
Error too_few_elements(std::size_t got, std::string_view record, std::size_t fields);
Error too_many_elements(std::size_t got);
Error not_a_struct(const Json& got, std::string_view record);
Error not_a_tagged_enum(const Json& got, std::string_view name);

namespace detail {

template <class R, class M>
Result<void> read_member(const Field<R, M>& f, R& r, Json& v) {
  if (f.read) {
    if constexpr (is_optional<M>) {
      if (v.is_null()) {
        r.*(f.member) = std::nullopt;
        return {};
      }
    }
    r.*(f.member) = NUVEX_TRY(f.read(v));
    return {};
  }
  r.*(f.member) = NUVEX_TRY(from_json(v, Tag<M>{}));
  return {};
}

template <class R, class... F>
struct RecordCodec {
  using Table = RecordTable<R, F...>;
  static constexpr std::size_t N = sizeof...(F);
  using Reader = Result<void> (*)(const Table&, R&, Json&);

  template <std::size_t I>
  static Result<void> read_field(const Table& t, R& r, Json& v) {
    return read_member(std::get<I>(t.fields), r, v);
  }

  static constexpr std::array<Reader, N> readers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Reader, N>{&read_field<I>...};
  }
  (std::make_index_sequence<N>{});

  // The field of `key`, searched from `from` on (keys mostly come in table order).
  static std::size_t find(const Table& t, std::string_view key, std::size_t from) {
    for (std::size_t j = from; j < N; ++j)
      if (t.keys[j] == key && t.presence[j] != Presence::flatten) return j;
    for (std::size_t j = 0; j < from && j < N; ++j)
      if (t.keys[j] == key && t.presence[j] != Presence::flatten) return j;
    return N;
  }

  // After the walk, in table order: missing required keys, flattened records.
  template <std::size_t I>
  static Result<void> finish(const Table& t, R& r, Json& object, bool seen) {
    const auto& f = std::get<I>(t.fields);
    if (f.presence == Presence::flatten) return read_member(f, r, object);
    if (!seen && f.presence == Presence::required) return std::unexpected(missing_field(f.key));
    return {};
  }

  static Result<void> read_object(const Table& t, R& r, Json& v) {
    ReadPath* path = ReadPath::current();
    const std::size_t depth = path ? path->depth() : 0;
    std::array<bool, N> seen{};
    std::size_t next = 0;
    for (auto& [key, value] : v.get_ref<Json::object_t&>()) {
      const std::size_t i = find(t, key, next);
      if (i == N) continue;
      if (seen[i]) {
        if (path) path->leave(depth);
        return std::unexpected(duplicate_field(key));
      }
      seen[i] = true;
      next = i + 1;
      if (path) path->enter(depth, t.keys[i]);
      NUVEX_TRY(readers[i](t, r, value));
    }
    if (path) path->leave(depth);
    Result<void> done;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((done = finish<I>(t, r, v, seen[I]), done.has_value()) && ...);
    }
    (std::make_index_sequence<N>{});
    return done;
  }

  static Result<void> read_array(const Table& t, R& r, Json& v) {
    auto& items = v.get_ref<Json::array_t&>();
    if (items.size() > N) return std::unexpected(too_many_elements(items.size()));
    ReadPath* path = ReadPath::current();
    const std::size_t depth = path ? path->depth() : 0;
    for (std::size_t i = 0; i < N; ++i) {
      if (i < items.size()) {
        if (path) path->enter(depth, i);
        NUVEX_TRY(readers[i](t, r, items[i]));
      } else if (t.presence[i] != Presence::defaulted && t.presence[i] != Presence::omitted_when_empty) {
        if (path) path->leave(depth);
        return std::unexpected(too_few_elements(items.size(), t.name, N));
      }
    }
    if (path) path->leave(depth);
    return {};
  }

  template <std::size_t I>
  static Result<void> convert(const Table& t, R& r, Json& object, Json* slot, ReadPath* path, std::size_t depth) {
    const auto& f = std::get<I>(t.fields);
    if (f.presence == Presence::flatten) return read_member(f, r, object);
    if (!slot) {
      if (f.presence == Presence::required) return std::unexpected(missing_field(f.key));
      return {};
    }
    if (path) path->enter(depth, f.key);
    NUVEX_TRY(read_member(f, r, *slot));
    if (path) path->leave(depth);
    return {};
  }

  static Result<void> read_object_in_table_order(const Table& t, R& r, Json& v) {
    ReadPath* path = ReadPath::current();
    const std::size_t depth = path ? path->depth() : 0;
    std::array<Json*, N> slots{};
    std::size_t next = 0;
    for (auto& [key, value] : v.get_ref<Json::object_t&>()) {
      const std::size_t i = find(t, key, next);
      if (i == N) continue;
      if (slots[i]) return std::unexpected(duplicate_field(key));
      slots[i] = &value;
      next = i + 1;
    }
    Result<void> done;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((done = convert<I>(t, r, v, slots[I], path, depth), done.has_value()) && ...);
    }
    (std::make_index_sequence<N>{});
    return done;
  }

  static Result<void> read(const Table& t, R& r, Json& v) {
    if (v.is_object()) return t.table_order ? read_object_in_table_order(t, r, v) : read_object(t, r, v);
    if (v.is_array() && t.positional && !t.has_flatten) return read_array(t, r, v);
    return std::unexpected(not_a_struct(v, t.name));
  }
};

template <class R, class M>
Json member_json(const Field<R, M>& f, const M& m) {
  if (!f.write) return to_json_value(m);
  if constexpr (is_optional<M>) {
    return m ? f.write(*m) : Json(nullptr);
  } else {
    return f.write(m);
  }
}

// Lists, maps and texts are empty when they hold nothing; an optional when
// absent; any other value when it equals its default.
template <class M>
bool is_empty(const M& m) {
  if constexpr (requires { m.empty(); }) {
    return m.empty();
  } else if constexpr (is_optional<M>) {
    return !m.has_value();
  } else if constexpr (std::equality_comparable<M>) {
    static const M empty{};
    return m == empty;
  } else {
    return false;
  }
}

template <class R, class M>
void write_member(const Field<R, M>& f, const R& r, Json::object_t& out) {
  const M& m = r.*(f.member);
  auto put = [&] { out.emplace_back(std::string(f.key), member_json(f, m)); };
  switch (f.presence) {
    case Presence::required:
    case Presence::defaulted:
    case Presence::optional_null: put(); return;
    case Presence::optional:
      if constexpr (is_optional<M>) {
        if (m) put();
      } else if constexpr (std::is_same_v<M, Json>) {
        if (!m.is_null()) put();
      } else {
        put();
      }
      return;
    case Presence::omitted_when_empty:
      if (!is_empty(m)) put();
      return;
    case Presence::flatten: {
      Json inner = member_json(f, m);
      if (inner.is_object())
        for (auto& [k, x] : inner.get_ref<Json::object_t&>()) out.emplace_back(k, std::move(x));
      return;
    }
  }
}

}  // namespace detail

// Reads the record's members into `r` (members the input leaves out keep
// their values).
template <class R, class... F>
Result<void> read_into(const RecordTable<R, F...>& t, Json& v, R& r) {
  return detail::RecordCodec<R, F...>::read(t, r, v);
}

template <class R, class... F>
Result<R> read(const RecordTable<R, F...>& t, Json& v) {
  R r{};
  NUVEX_TRY(read_into(t, v, r));
  return r;
}

template <class R, class... F>
Json write(const RecordTable<R, F...>& t, const R& r) {
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  members.reserve(sizeof...(F));
  std::apply([&](const auto&... f) { (detail::write_member(f, r, members), ...); }, t.fields);
  return out;
}

// ---- choices: an enumeration written as one of its names ----

template <class E>
struct Choice {
  std::string_view name;
  E value;
};

template <class E, std::size_t N>
struct ChoiceTable {
  std::array<Choice<E>, N> choices;
  std::array<std::string_view, N> names;

  // The name of `value`; empty when the table lacks it.
  constexpr std::string_view name_of(E value) const {
    for (const auto& c : choices)
      if (c.value == value) return c.name;
    return {};
  }
  constexpr std::optional<E> find(std::string_view name) const {
    for (const auto& c : choices)
      if (c.name == name) return c.value;
    return std::nullopt;
  }
};

template <class E, std::size_t N>
constexpr ChoiceTable<E, N> choices(const Choice<E> (&list)[N]) {
  ChoiceTable<E, N> t{};
  for (std::size_t i = 0; i < N; ++i) {
    t.choices[i] = list[i];
    t.names[i] = list[i].name;
  }
  return t;
}

namespace detail {
// "Name" or {"Name": null}; the name of the choice, or the error.
Result<std::string_view> choice_name(const Json& v);
}  // namespace detail

template <class E, std::size_t N>
Result<E> read_choice(const ChoiceTable<E, N>& t, const Json& v) {
  const std::string_view name = NUVEX_TRY(detail::choice_name(v));
  if (auto e = t.find(name)) return *e;
  return std::unexpected(unknown_variant(name, std::span<const std::string_view>(t.names)));
}

template <class E, std::size_t N>
Json write_choice(const ChoiceTable<E, N>& t, E value) {
  const std::string_view name = t.name_of(value);
  if (name.empty()) return Json(nullptr);
  return Json(name);
}

// ---- tagged unions: the tag key beside the alternative's own keys ----

template <class A>
struct Alternative {
  using Type = A;
  std::string_view tag;
};

template <class A>
constexpr Alternative<A> alternative(std::string_view tag) {
  return {tag};
}

template <class U, class... A>
struct UnionTable {
  std::string_view tag_key;
  std::string_view name;
  std::array<std::string_view, sizeof...(A)> tags;
};

// `U` is built from the alternative read (a std::variant<A...>, or a type
// with a constructor for each).
template <class U, class... A>
constexpr UnionTable<U, A...> tagged(std::string_view tag_key, std::string_view name, Alternative<A>... alternatives) {
  return {tag_key, name, {alternatives.tag...}};
}

namespace detail {
// The tag's text, or the error: not an object, tag missing, tag not a string.
Result<std::string_view> union_tag(const Json& v, std::string_view tag_key, std::string_view name);

template <class U, class A>
Result<U> read_alternative(Json& v) {
  return U(NUVEX_TRY(from_json(v, Tag<A>{})));
}
}  // namespace detail

template <class U, class... A>
Result<U> read_union(const UnionTable<U, A...>& t, Json& v) {
  const std::string_view tag = NUVEX_TRY(detail::union_tag(v, t.tag_key, t.name));
  using Reader = Result<U> (*)(Json&);
  static constexpr std::array<Reader, sizeof...(A)> readers{&detail::read_alternative<U, A>...};
  for (std::size_t i = 0; i < sizeof...(A); ++i)
    if (t.tags[i] == tag) return readers[i](v);
  return std::unexpected(unknown_variant(tag, std::span<const std::string_view>(t.tags)));
}

template <class U, class... A>
Json write_union(const UnionTable<U, A...>& t, const std::variant<A...>& value) {
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  members.emplace_back(std::string(t.tag_key), Json(t.tags[value.index()]));
  Json inner = std::visit([](const auto& a) { return to_json_value(a); }, value);
  if (inner.is_object()) {
    auto& from = inner.get_ref<Json::object_t&>();
    members.reserve(from.size() + 1);
    for (auto& [k, x] : from) members.emplace_back(k, std::move(x));
  }
  return out;
}

}  // namespace codec
}  // namespace nuvex::base
