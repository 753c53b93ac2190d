#include "base/record_codec.hpp"

#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace nuvex::codec_test {
namespace {

using base::Json;
using base::Result;
using base::Tag;
namespace codec = base::codec;

struct Param {
  std::string key{};
  std::uint32_t weight = 0;
  bool operator==(const Param&) const = default;
};

struct Entry {
  std::string id{};
  std::optional<std::string> label{};
  std::optional<std::string> parent{};
  std::vector<std::string> tags{};
  std::map<std::string, std::string> env{};
  bool enabled = true;
  std::vector<Param> params{};
  bool operator==(const Entry&) const = default;
};

constexpr auto kParamFields =
    codec::record<Param>("Param", codec::required("key", &Param::key), codec::defaulted("weight", &Param::weight));
constexpr auto kEntryFields =
    codec::record<Entry>("Entry", codec::required("id", &Entry::id), codec::optional("label", &Entry::label),
                         codec::optional_null("parent", &Entry::parent), codec::defaulted("tags", &Entry::tags),
                         codec::omitted_when_empty("env", &Entry::env), codec::defaulted("enabled", &Entry::enabled),
                         codec::omitted_when_empty("params", &Entry::params));

Json to_json(const Param& p) { return codec::write(kParamFields, p); }
Result<Param> from_json(Json& v, Tag<Param>) { return codec::read(kParamFields, v); }
Json to_json(const Entry& e) { return codec::write(kEntryFields, e); }
Result<Entry> from_json(Json& v, Tag<Entry>) { return codec::read(kEntryFields, v); }

struct Holder {
  Entry entry{};
  bool operator==(const Holder&) const = default;
};
constexpr auto kHolderFields = codec::record<Holder>("Holder", codec::required("entry", &Holder::entry)).objects_only();
Json to_json(const Holder& h) { return codec::write(kHolderFields, h); }
Result<Holder> from_json(Json& v, Tag<Holder>) { return codec::read(kHolderFields, v); }

struct Nothing {
  bool operator==(const Nothing&) const = default;
};
constexpr auto kNothingFields = codec::record<Nothing>("Nothing");
Json to_json(const Nothing& n) { return codec::write(kNothingFields, n); }
Result<Nothing> from_json(Json& v, Tag<Nothing>) { return codec::read(kNothingFields, v); }

// A record whose keys stand beside those of another.
struct Inner {
  std::string engine{};
  std::optional<bool> streaming{};
  bool operator==(const Inner&) const = default;
};
struct Outer {
  std::string provider_id{};
  Inner inner{};
  bool toolshim = false;
  bool operator==(const Outer&) const = default;
};
constexpr auto kInnerFields = codec::record<Inner>("Inner", codec::required("engine", &Inner::engine),
                                                   codec::optional("streaming", &Inner::streaming));
constexpr auto kOuterFields =
    codec::record<Outer>("Outer", codec::required("providerId", &Outer::provider_id), codec::flatten(&Outer::inner),
                         codec::required("toolshim", &Outer::toolshim));
Json to_json(const Inner& i) { return codec::write(kInnerFields, i); }
Result<Inner> from_json(Json& v, Tag<Inner>) { return codec::read(kInnerFields, v); }
Json to_json(const Outer& o) { return codec::write(kOuterFields, o); }
Result<Outer> from_json(Json& v, Tag<Outer>) { return codec::read(kOuterFields, v); }

enum class Mode { fast, careful };
constexpr auto kModes = codec::choices<Mode>({{"fast", Mode::fast}, {"careful", Mode::careful}});
Json to_json(Mode m) { return codec::write_choice(kModes, m); }
Result<Mode> from_json(Json& v, Tag<Mode>) { return codec::read_choice(kModes, v); }

struct Circle {
  double radius = 0;
  bool operator==(const Circle&) const = default;
};
struct Square {
  double side = 0;
  std::optional<Mode> mode{};
  bool operator==(const Square&) const = default;
};
struct Dot {
  bool operator==(const Dot&) const = default;
};
constexpr auto kCircleFields = codec::record<Circle>("Circle", codec::required("radius", &Circle::radius));
constexpr auto kSquareFields =
    codec::record<Square>("Square", codec::required("side", &Square::side), codec::optional("mode", &Square::mode));
constexpr auto kDotFields = codec::record<Dot>("Dot");
Json to_json(const Circle& c) { return codec::write(kCircleFields, c); }
Result<Circle> from_json(Json& v, Tag<Circle>) { return codec::read(kCircleFields, v); }
Json to_json(const Square& s) { return codec::write(kSquareFields, s); }
Result<Square> from_json(Json& v, Tag<Square>) { return codec::read(kSquareFields, v); }
Json to_json(const Dot& d) { return codec::write(kDotFields, d); }
Result<Dot> from_json(Json& v, Tag<Dot>) { return codec::read(kDotFields, v); }

using Shape = std::variant<Circle, Square, Dot>;
constexpr auto kShapes = codec::tagged<Shape>("kind", "Shape", codec::alternative<Circle>("circle"),
                                              codec::alternative<Square>("square"), codec::alternative<Dot>("dot"));

// Read by hand-picked functions, and in table order.
struct Item {
  std::string name{};
  std::optional<Json> meta{};
  std::uint64_t size = 0;
  bool operator==(const Item&) const = default;
};
Result<std::uint64_t> size_from_text(Json& v) {
  const std::string text = NUVEX_TRY(base::take_string(v));
  std::uint64_t size = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (ec != std::errc() || end != text.data() + text.size()) return base::fail("not a size");
  return size;
}
Json size_to_text(const std::uint64_t& size) { return Json(std::to_string(size)); }
constexpr auto kItemFields = codec::record<Item>(
    "Item", codec::required("name", &Item::name), codec::optional("_meta", &Item::meta).via(codec::object),
    codec::defaulted("size", &Item::size).via(size_from_text, size_to_text));
constexpr auto kItemInOrder = kItemFields.in_table_order();
Json to_json(const Item& i) { return codec::write(kItemFields, i); }
Result<Item> from_json(Json& v, Tag<Item>) { return codec::read(kItemFields, v); }

template <class T>
Result<T> read_text(std::string_view text) {
  return base::read_json_text<T>(text);
}

template <class T>
std::string error_of(std::string_view text) {
  auto r = read_text<T>(text);
  if (r) return "(read)";
  return r.error().message();
}

TEST(RecordCodec, WritesInTableOrderByPresence) {
  struct Case {
    Entry entry;
    const char* json;
  };
  const std::vector<Case> cases = {
      {Entry{.id = "a"}, R"({"id":"a","parent":null,"tags":[],"enabled":true})"},
      {Entry{"a", "L", "p", {"t"}, {{"K", "v"}}, false, {Param{"k", 2}}},
       R"({"id":"a","label":"L","parent":"p","tags":["t"],"env":{"K":"v"},"enabled":false,)"
       R"("params":[{"key":"k","weight":2}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::to_compact(to_json(c.entry)), c.json);
    auto back = read_text<Entry>(c.json);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.entry);
  }
}

TEST(RecordCodec, ReadsKeysInAnyOrderIgnoringUnknownOnesAndNullOptionals) {
  auto e = read_text<Entry>(
      R"({"x":{"deep":[1]},"params":[{"weight":3,"key":"k","other":1}],"enabled":false,"label":null,"id":"z",)"
      R"("parent":null})");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(*e, (Entry{.id = "z", .enabled = false, .params = {Param{"k", 3}}}));
}

TEST(RecordCodec, RefusesWithTheCodecTexts) {
  struct Case {
    const char* json;
    const char* error;
  };
  const std::vector<Case> cases = {
      {R"({})", "missing field `id`"},
      {R"({"label":"x"})", "missing field `id`"},
      {R"({"id":"a","id":"b"})", "duplicate field `id`"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"id":null})", "invalid type: null, expected a string"},
      // A defaulted value may be left out, but null is not a list.
      {R"({"id":"a","tags":null})", "invalid type: null, expected a sequence"},
      // The first value that fails wins over a missing key.
      {R"({"tags":[1]})", "invalid type: integer `1`, expected a string"},
      {R"("a")", R"(invalid type: string "a", expected struct Entry)"},
      {R"(7)", "invalid type: integer `7`, expected struct Entry"},
      {R"(null)", "invalid type: null, expected struct Entry"},
      {R"({"id":"a","params":[{"weight":1}]})", "missing field `key`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Entry>(c.json), c.error) << c.json;
}

TEST(RecordCodec, ReadsPositionalArraysInTableOrder) {
  auto p = read_text<Param>(R"(["k", 4])");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, (Param{"k", 4}));
  // A defaulted value may be left off the end.
  auto short_p = read_text<Param>(R"(["k"])");
  ASSERT_TRUE(short_p) << short_p.error().message();
  EXPECT_EQ(*short_p, (Param{"k", 0}));

  struct Case {
    const char* json;
    const char* error;
  };
  const std::vector<Case> cases = {
      {R"([])", "invalid length 0, expected struct Param with 2 elements"},
      {R"(["k",1,2])", "invalid length 3, expected fewer elements in array"},
      {R"([1])", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Param>(c.json), c.error) << c.json;
  EXPECT_EQ(error_of<Entry>(R"(["a","l"])"), "invalid length 2, expected struct Entry with 7 elements");
  EXPECT_EQ(error_of<Holder>(R"([{"id":"a"}])"), "invalid type: sequence, expected struct Holder");
}

TEST(RecordCodec, FieldlessRecordTakesAnyObjectOrAnEmptyArray) {
  for (const char* ok : {"{}", R"({"a":1,"b":[2]})", "[]"}) EXPECT_TRUE(read_text<Nothing>(ok)) << ok;
  EXPECT_EQ(error_of<Nothing>("[1]"), "invalid length 1, expected fewer elements in array");
  EXPECT_EQ(error_of<Nothing>("null"), "invalid type: null, expected struct Nothing");
  EXPECT_EQ(base::to_compact(to_json(Nothing{})), "{}");
}

TEST(RecordCodec, FlattenedRecordTakesTheKeysTheOuterOneLeaves) {
  auto o = read_text<Outer>(R"({"engine":"openai","toolshim":true,"streaming":false,"providerId":"p"})");
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(*o, (Outer{"p", Inner{"openai", false}, true}));
  EXPECT_EQ(base::to_compact(to_json(*o)), R"({"providerId":"p","engine":"openai","streaming":false,"toolshim":true})");
  // Missing keys are named in table order, the flattened record's in its place.
  EXPECT_EQ(error_of<Outer>(R"({"providerId":"p"})"), "missing field `engine`");
  EXPECT_EQ(error_of<Outer>(R"({"engine":"e"})"), "missing field `providerId`");
  EXPECT_EQ(error_of<Outer>(R"(["p"])"), "invalid type: sequence, expected struct Outer");
}

TEST(RecordCodec, FieldsReadAndWrittenByTheirOwnFunctions) {
  auto i = read_text<Item>(R"({"size":"12","_meta":{"a":1},"name":"n"})");
  ASSERT_TRUE(i) << i.error().message();
  EXPECT_EQ(*i, (Item{"n", Json{{"a", 1}}, 12}));
  EXPECT_EQ(base::to_compact(to_json(*i)), R"({"name":"n","_meta":{"a":1},"size":"12"})");
  auto no_meta = read_text<Item>(R"({"name":"n","_meta":null})");
  ASSERT_TRUE(no_meta);
  EXPECT_EQ(no_meta->meta, std::nullopt);
  EXPECT_EQ(error_of<Item>(R"({"name":"n","_meta":[1]})"), "invalid type: sequence, expected a map");
}

TEST(RecordCodec, TableOrderReportsTheFirstFieldOfTheTable) {
  struct Case {
    const char* json;
    const char* input_order;
    const char* table_order;
  };
  const std::vector<Case> cases = {
      {R"({"_meta":1})", "invalid type: integer `1`, expected a map", "missing field `name`"},
      {R"({"size":5,"name":1})", "invalid type: integer `5`, expected a string",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of<Item>(c.json), c.input_order) << c.json;
    Json v = *base::parse_json(c.json);
    auto r = codec::read(kItemInOrder, v);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.table_order) << c.json;
  }
  Json v = *base::parse_json(R"({"size":"3","name":"n"})");
  auto r = codec::read(kItemInOrder, v);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, (Item{"n", std::nullopt, 3}));
}

TEST(RecordCodec, ChoicesReadAsNameOrSingleKeyMap) {
  for (const char* ok : {R"("careful")", R"({"careful":null})"}) {
    auto m = read_text<Mode>(ok);
    ASSERT_TRUE(m) << ok;
    EXPECT_EQ(*m, Mode::careful);
  }
  EXPECT_EQ(base::to_compact(to_json(Mode::fast)), R"("fast")");
  struct Case {
    const char* json;
    const char* error;
  };
  const std::vector<Case> cases = {
      {R"("slow")", "unknown variant `slow`, expected one of `fast`, `careful`"},
      {R"({"slow":null})", "unknown variant `slow`, expected one of `fast`, `careful`"},
      {R"("Fast")", "unknown variant `Fast`, expected one of `fast`, `careful`"},
      {R"({"fast":1})", "invalid type: integer `1`, expected unit"},
      {R"({"fast":null,"careful":null})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"(3)", "invalid type: integer `3`, expected string or map"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Mode>(c.json), c.error) << c.json;
}

TEST(RecordCodec, TaggedUnionsTakeTheTagAnywhereAndWriteItFirst) {
  struct Case {
    const char* in;
    Shape shape;
    const char* out;
  };
  const std::vector<Case> cases = {
      {R"({"radius":2.5,"kind":"circle"})", Circle{2.5}, R"({"kind":"circle","radius":2.5})"},
      {R"({"mode":{"careful":null},"side":1.0,"kind":"square","extra":true})", Square{1.0, Mode::careful},
       R"({"kind":"square","side":1.0,"mode":"careful"})"},
      {R"({"kind":"dot"})", Dot{}, R"({"kind":"dot"})"},
  };
  for (const auto& c : cases) {
    Json v = *base::parse_json(c.in);
    auto s = codec::read_union(kShapes, v);
    ASSERT_TRUE(s) << c.in << ": " << s.error().message();
    EXPECT_EQ(*s, c.shape);
    EXPECT_EQ(base::to_compact(codec::write_union(kShapes, c.shape)), c.out);
  }
  struct Bad {
    const char* in;
    const char* error;
  };
  const std::vector<Bad> bad = {
      {R"({"radius":1})", "missing field `kind`"},
      {R"({"kind":"hexagon"})", "unknown variant `hexagon`, expected one of `circle`, `square`, `dot`"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"([])", "invalid type: sequence, expected internally tagged enum Shape"},
      {R"({"kind":"circle"})", "missing field `radius`"},
  };
  for (const auto& b : bad) {
    Json v = *base::parse_json(b.in);
    auto s = codec::read_union(kShapes, v);
    ASSERT_FALSE(s) << b.in;
    EXPECT_EQ(s.error().message(), b.error) << b.in;
  }
}

TEST(RecordCodec, PathModeNamesTheFailingValue) {
  struct Case {
    const char* json;
    const char* path;
    const char* error;
  };
  const std::vector<Case> cases = {
      {R"({"entry":{"id":"a","params":[{"key":"k"},{"key":7}]}})", "entry.params[1].key",
       "invalid type: integer `7`, expected a string"},
      {R"({"entry":{"id":"a","params":[{"key":"k"},3]}})", "entry.params[1]",
       "invalid type: integer `3`, expected struct Param"},
      // A missing key is reported at the record that lacks it.
      {R"({"entry":{"params":[]}})", "entry", "missing field `id`"},
      {R"({})", ".", "missing field `entry`"},
      {R"({"entry":{"id":"a","env":{"K":1}}})", "entry.env.K", "invalid type: integer `1`, expected a string"},
      {R"({"entry":["a",null,null,[],{},true,[["k","w"]]]})", "entry[6][0][1]",
       R"(invalid type: string "w", expected u32)"},
  };
  for (const auto& c : cases) {
    Json v = *base::parse_json(c.json);
    auto r = base::read_with_path<Holder>(v);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().path, c.path) << c.json;
    EXPECT_EQ(r.error().error.message(), c.error) << c.json;
  }
  Json good = *base::parse_json(R"({"entry":{"id":"a"}})");
  auto read = base::read_with_path<Holder>(good);
  ASSERT_TRUE(read);
  EXPECT_EQ(base::to_compact(to_json(*read)), R"({"entry":{"id":"a","parent":null,"tags":[],"enabled":true}})");
  // Outside the path mode nothing is recorded.
  EXPECT_EQ(base::ReadPath::current(), nullptr);
}

}  // namespace
}  // namespace nuvex::codec_test
