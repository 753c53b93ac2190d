#include "base/json.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/json_string.hpp"
#include "base/json_taking.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace nuvex::base {
namespace {

TEST(ParseJson, RefusesRepeatedKeyAndNamesIt) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"x":{"b":1,"c":2,"b":3}})", "duplicate field `b`"},
      {R"([{"k":1},{"k":1,"k":1}])", "duplicate field `k`"},
  };
  for (const auto& c : cases) {
    auto r = parse_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(ParseJson, LargeObjectsStillRefuseRepeats) {
  std::string text = "{";
  for (int i = 0; i < 1000; ++i) text += fmt::format("\"k{}\":{},", i, i);
  auto ok = parse_json(text + "\"last\":0}");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 1001u);
  EXPECT_EQ(ok->begin().key(), "k0");
  auto dup = parse_json(text + "\"k500\":0}");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "duplicate field `k500`");
}

TEST(ParseJson, RefusesNestingBeyondTheLimit) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json(nested(kMaxJsonDepth)));
  auto deep = parse_json(nested(kMaxJsonDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "JSON nested deeper than 512 levels");
  EXPECT_FALSE(parse_json(std::string(200000, '[')));
}

TEST(ParseJson, KeepsInsertionOrderAndTypes) {
  auto r = parse_json(R"({"z":1,"a":-2,"m":[true,null,1.5,"s"],"u":18446744073709551615})");
  ASSERT_TRUE(r);
  EXPECT_EQ(to_compact(*r), R"({"z":1,"a":-2,"m":[true,null,1.5,"s"],"u":18446744073709551615})");
  EXPECT_TRUE((*r)["a"].is_number_integer());
  EXPECT_TRUE((*r)["u"].is_number_unsigned());
  // The same key in sibling objects is not a repeat.
  EXPECT_TRUE(parse_json(R"([{"a":1},{"a":2}])"));
}

TEST(ParseJson, SyntaxErrorIsReadable) {
  for (const char* bad : {"{", "[1,]", "", "{\"a\" 1}", "nul", "[1] 2"}) {
    auto r = parse_json(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message().find("[json.exception"), std::string::npos);
    EXPECT_FALSE(r.error().message().empty());
  }
}

TEST(ParseJson, TellsTextThatStopsInsideAValueFromOtherSyntaxErrors) {
  struct Case {
    const char* text;
    bool input_ended;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", true},
           {"{", true},
           {R"({"a":)", true},
           {R"({"a":"tex)", true},
           {R"({"a":[1,2)", true},
           {"tru", true},
           {"1.", true},
           {"\"\xc3", true},  // a character cut in two
           {"[1,]", false},
           {"[1,}", false},
           {R"({"a":1}})", false},
           {"[1] 2", false},
           {"nux", false},
           {R"({"a":1,"a":2)", false},  // refused before the text ends
       }) {
    auto r = parse_json(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(is_json_input_ended(r.error()), c.input_ended) << c.text << ": " << r.error().message();
  }
  std::string deep(kMaxJsonDepth + 1, '[');
  auto r = parse_json(deep);
  ASSERT_FALSE(r);
  EXPECT_FALSE(is_json_input_ended(r.error()));
}

// Long plain strings of a large text skip the lexer. Whatever such a text
// holds, the tree or the error is the one the library gives for the whole
// text, the error's place in it included.
TEST(ParseJson, LargeTextsReadAsTheLibraryReadsThem) {
  const std::string a(20000, 'A');
  const std::string b(3000, 'b');
  std::string e_acute;
  for (int i = 0; i < 2000; ++i) e_acute += "\xc3\xa9";
  const std::string cases[] = {
      // Where a long string may stand.
      "{\"audio\":\"" + a + "\",\"mimeType\":\"audio/wav\"}",
      "\"" + a + "\"",
      "[\"\",\"" + a + "\",\"\",{\"k\":\"" + b + "\",\"" + b + "\":[\"\"]},\"" + b + "\"]",
      "{\"" + a + "\":1,\"x\":\"" + b + "\"}",
      "[[1,{\"x\":[true,\"" + b + "\"]}],\"" + a + "\"]",
      "{\"a\":\"" + e_acute + "\",\"b\":\"" + a + "\"}",
      "[\"" + b + "\x7f" + a + "\"]",
      // Strings the lexer must still read: escapes, a quote escaped first.
      "{\"a\":\"" + a + "\\\"" + b + "\"}",
      "[\"" + a + "\\u00e9\\n\",\"\\\"" + b + "\"]",
      "[\"\\\\\",\"" + a + "\"]",
      // Refusals, each with its place in the text and its kind.
      "[\"" + a + "\x01\"]",
      "[\"" + b + "\x1f" + a + "\"]",
      "[\"" + b + "\xc3(" + a + "\"]",
      "[\"" + a + "\xc3\"]",
      "[\"" + a + "\xed\xa0\x80\"]",
      "[\"" + a + "\xf4\x90\x80\x80\"]",
      "[\"" + a + "\",]",
      "{\"a\":\"" + a + "\"} x",
      "{\"a\":\"" + a,
      "[\"" + a + "\\",
      "[\"" + a + "\\x\"]",
      "[\"" + a + "\",\"" + b,
      std::string(kMaxJsonDepth, '[') + "\"" + a + "\"" + std::string(kMaxJsonDepth, ']'),
  };
  std::vector<std::string> texts(std::begin(cases), std::end(cases));
  // Plain runs are scanned many bytes a step: a byte that ends or spoils
  // one is found in any place of a step.
  for (std::size_t at = 0; at < 70; ++at) {
    for (const std::string_view odd : {"\\n", "\x01", "\x1f", "\xc3\xa9", "\xc3(", "\x7f", "\"x"}) {
      std::string run = b;
      run.insert(at, odd);
      texts.push_back("[\"" + run + "\",\"" + a + "\"]");
    }
  }
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    std::optional<Json> want;
    std::string refusal;
    try {
      want = Json::parse(text);
    } catch (const Json::exception& e) {
      refusal = json_library_error_text(e);
    }
    std::string taken = text;
    for (auto got : {parse_json(text), parse_json_taking(std::move(taken))}) {
      if (want) {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, *want);
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), refusal);
        EXPECT_EQ(is_json_input_ended(got.error()), text.ends_with(a) || text.ends_with(b) || text.ends_with('\\'));
      }
    }
  }
}

TEST(ParseJson, LongStringsKeepTheStrictChecks) {
  const std::string a(20000, 'A');
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"{\"" + a + "\":1,\"" + a + "\":2}", "duplicate field `"},
      {"{\"k\":\"" + a + "\",\"k\":\"\"}", "duplicate field `k`"},
      {std::string(kMaxJsonDepth + 1, '[') + "\"" + a + "\"" + std::string(kMaxJsonDepth + 1, ']'),
       "JSON nested deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    std::string taken = c.text;
    for (auto got : {parse_json(c.text), parse_json_taking(std::move(taken))}) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message().substr(0, 60);
    }
  }
}

TEST(WriteJson, CompactPrettyAndFloats) {
  Json v = Json::object();
  v["b"] = 0.1;
  v["a"] = Json::array({1, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()});
  v["e"] = Json::object();
  EXPECT_EQ(to_compact(v), R"({"b":0.1,"a":[1,null,null],"e":{}})");
  EXPECT_EQ(to_pretty(v), "{\n  \"b\": 0.1,\n  \"a\": [\n    1,\n    null,\n    null\n  ],\n  \"e\": {}\n}");
  // Shortest round-trip form.
  for (double d : {0.1, 1.0 / 3.0, 1e300, 5e-324, 123456789.125}) {
    auto back = parse_json(to_compact(Json(d)));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->get<double>(), d);
  }
  // Invalid UTF-8 never throws.
  EXPECT_NO_THROW(to_compact(Json(std::string("\xff\xfe"))));
}

// A string written straight into a text must be what the tree writes of it,
// byte for byte: every byte alone and amid long plain runs, escapes, and
// ill-formed UTF-8 (which the library replaces) at the edges of the rules.
TEST(WriteJson, AppendedStringsAreWhatTheTreeWrites) {
  std::vector<std::string> cases;
  const std::string run(40, 'x');
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    cases.push_back(byte);
    cases.push_back(run + byte + run);  // met inside the scan a word at a time
  }
  cases.insert(cases.end(), {
      "", run, run + "\"" + run + "\\\n\t\r\b\f\x01\x1f\x7f/" + run,
      "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf \xf4\x8f\xbf\xbf",  // 2, 3, 4 bytes, U+FFFF, U+10FFFF
      run + "\xc0\x80",            // overlong
      run + "\xe0\x80\x80" + run,  // overlong of three bytes
      "\xed\xa0\x80",              // a surrogate
      "\xf4\x90\x80\x80",          // above U+10FFFF
      run + "\xe2\x82",            // cut at the end
      "\x80" + run + "\"",         // a lone continuation byte
      "\xf5\x80\x80\x80",
  });
  for (const auto& text : cases) {
    std::string out = "[";
    append_json_string(out, text);
    EXPECT_EQ(out, "[" + to_compact(Json(text))) << testing::PrintToString(text);
  }
}

// The strict compact text is written by a walk of its own: it must be what
// the library's strict writer gives, byte for byte, for every kind of value,
// and refuse what the library refuses, in the library's words.
TEST(WriteJson, StrictTextIsWhatTheLibraryWrites) {
  auto library = [](const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::strict); };
  const std::string run(40, 'x');
  Json nested = Json::object();
  nested["role"] = "assistant";
  nested["content"] = run + "\"\\\n\t\x01\x7f caf\xc3\xa9 \xf0\x9f\x98\x80";
  nested["tool_calls"] = Json::array({Json::object(), Json::array(), nullptr, true, false});
  nested["k\"ey\n"] = Json{{"a", 1}, {"b", Json::array({Json::array({2})})}};
  Json numbers = Json::array({0, -1, 42, std::numeric_limits<std::int64_t>::min(),
                              std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::uint64_t>::max(),
                              0.1, -0.0, 1e300, 5e-324, 0.7f, std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity()});
  for (const Json& v : {Json(nullptr), Json(true), Json(""), Json(run), Json::object(), Json::array(), nested,
                        numbers, Json::binary({1, 2, 3}), Json::array({nested, numbers})}) {
    auto text = to_compact_strict(v);
    ASSERT_TRUE(text) << library(v);
    EXPECT_EQ(*text, library(v));
  }
  for (int b = 0; b < 0x80; ++b) {
    const Json v = Json::array({run + std::string(1, static_cast<char>(b)) + run});
    EXPECT_EQ(*to_compact_strict(v), library(v)) << b;
  }

  Json bad_value = Json::object();
  bad_value["ok"] = "fine";
  bad_value["bad"] = Json::array({run + "\xc0\x80"});
  Json bad_key = Json::object();
  bad_key["ok"] = 1;
  bad_key[std::string("\xff")] = 2;
  for (const Json& v : {bad_value, bad_key, Json(std::string("\xed\xa0\x80"))}) {
    std::string refusal;
    try {
      (void)library(v);
    } catch (const Json::exception& e) {
      refusal = json_library_error_text(e);
    }
    ASSERT_FALSE(refusal.empty());
    auto text = to_compact_strict(v);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), refusal);
  }
}

TEST(ReadScalars, RangeAndTypeErrors) {
  EXPECT_EQ(*read_i32(Json(2147483647)), 2147483647);
  EXPECT_EQ(read_i32(Json(2147483648LL)).error().message(), "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(read_i32(Json(1.5)).error().message(), "invalid type: floating point `1.5`, expected i32");
  EXPECT_EQ(read_i32(Json(1.0)).error().message(), "invalid type: floating point `1.0`, expected i32");
  EXPECT_EQ(read_u64(Json(-1)).error().message(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(*read_u64(Json(std::numeric_limits<std::uint64_t>::max())), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(*read_f64(Json(3)), 3.0);
  EXPECT_EQ(read_bool(Json("true")).error().message(), "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(read_string(Json(nullptr)).error().message(), "invalid type: null, expected a string");
}

TEST(RecordMembers, RequiredOptionalAndFlags) {
  Json v = *parse_json(R"({"s":"x","n":null,"f":true,"g":null,"o":{"k":1},"a":[]})");
  EXPECT_EQ(*take_required_string(find_member(v, "s"), "s"), "x");
  EXPECT_EQ(take_required_string(find_member(v, "missing"), "missing").error().message(), "missing field `missing`");
  EXPECT_EQ(present(find_member(v, "n")), nullptr);
  EXPECT_NE(find_member(v, "n"), nullptr);
  EXPECT_EQ(*take_optional_string(find_member(v, "n")), std::nullopt);
  EXPECT_TRUE(*read_flag(find_member(v, "f")));
  EXPECT_FALSE(*read_flag(find_member(v, "absent")));
  EXPECT_FALSE(read_flag(find_member(v, "g")));  // a flag is a boolean, never null
  EXPECT_EQ((*take_required_object(find_member(v, "o"), "o"))["k"], 1);
  EXPECT_EQ(take_optional_object(find_member(v, "a")).error().message(), "invalid type: sequence, expected a map");
  // Taking moves the member out of the tree.
  EXPECT_TRUE(find_member(v, "o")->is_null());
}

TEST(SwapRemove, MovesLastMemberIntoTheGap) {
  struct Case {
    const char* key;
    const char* after;
    bool removed;
  };
  const Case cases[] = {
      {"a", R"({"d":4,"b":2,"c":3})", true},
      {"c", R"({"a":1,"b":2,"d":4})", true},
      {"d", R"({"a":1,"b":2,"c":3})", true},
      {"x", R"({"a":1,"b":2,"c":3,"d":4})", false},
  };
  for (const auto& c : cases) {
    Json v = *parse_json(R"({"a":1,"b":2,"c":3,"d":4})");
    EXPECT_EQ(swap_remove(v, c.key).has_value(), c.removed) << c.key;
    EXPECT_EQ(to_compact(v), c.after) << c.key;
    EXPECT_EQ(v.count(c.key), 0u);
  }
}

TEST(Errors, UnknownVariantListsAccepted) {
  EXPECT_EQ(unknown_variant("audio", {"text", "image"}).message(),
            "unknown variant `audio`, expected one of `text`, `image`");
}

}  // namespace
}  // namespace nuvex::base
