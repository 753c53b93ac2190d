#include "provider_types/canonical/metadata_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace nuvex::canonical {
namespace {

using base::Json;

// The one model a document of one provider and one model converts to.
std::optional<CanonicalModel> convert_one(std::string_view provider, std::string_view key, const Json& model) {
  Json document = {{provider, {{"models", {{key, model}}}}}};
  auto registry = from_metadata_service(document.dump());
  EXPECT_TRUE(registry) << registry.error().full_message();
  if (!registry) return std::nullopt;
  EXPECT_EQ(registry->size(), 1u);
  auto all = registry->get_all_models_for_provider(provider);
  if (all.size() != 1) return std::nullopt;
  return all.front();
}

CanonicalModel defaults(std::string id, std::string name) {
  CanonicalModel m;
  m.id = std::move(id);
  m.name = std::move(name);
  m.modalities = {{Modality::Text}, {Modality::Text}};
  m.limit.context = 128000;
  return m;
}

TEST(MetadataService, MembersFallBackToTheirDefaultsWhenMalformed) {
  struct Case {
    const char* name;
    Json model;
    void (*expect)(CanonicalModel&);
  };
  const std::vector<Case> cases = {
      {"only a name", {{"name", "M"}}, [](CanonicalModel&) {}},
      {"every member",
       Json::parse(R"({"name": "M", "family": "fam", "attachment": true, "reasoning": false, "tool_call": true,
                       "temperature": true, "open_weights": false, "knowledge": "2025-01",
                       "release_date": "2025-02-03", "last_updated": "2025-04-05", "thinking_mode": "enabled",
                       "modalities": {"input": ["text", "image", "pdf"], "output": ["text", "audio"]},
                       "cost": {"input": 3, "output": 15.5, "cache_read": 0.3, "cache_write": 3.75},
                       "limit": {"context": 200000, "output": 64000}, "unknown": [1, 2]})"),
       [](CanonicalModel& m) {
         m.family = "fam";
         m.attachment = true;
         m.reasoning = false;
         m.tool_call = true;
         m.temperature = true;
         m.open_weights = false;
         m.knowledge = "2025-01";
         m.release_date = "2025-02-03";
         m.last_updated = "2025-04-05";
         m.thinking_mode = ThinkingMode::Enabled;
         m.modalities = {{Modality::Text, Modality::Image, Modality::Pdf}, {Modality::Text, Modality::Audio}};
         m.cost = {3.0, 15.5, 0.3, 3.75};
         m.limit = {200000, 64000};
       }},
      {"members of the wrong type",
       Json::parse(R"({"name": "M", "family": 7, "attachment": "yes", "tool_call": "true", "knowledge": false,
                       "release_date": null, "cost": {"input": "3", "output": null, "cache_read": true},
                       "limit": {"context": "200000", "output": "64000"}})"),
       [](CanonicalModel&) {}},
      {"context 0 is kept",
       {{"name", "M"}, {"limit", {{"context", 0}}}},
       [](CanonicalModel& m) { m.limit.context = 0; }},
      {"fractional or negative limits are none",
       {{"name", "M"}, {"limit", {{"context", 1.5}, {"output", -1}}}},
       [](CanonicalModel&) {}},
      {"a price that is a number, a negative one too",
       {{"name", "M"}, {"cost", {{"input", 3}, {"output", -1}}}},
       [](CanonicalModel& m) { m.cost = {.input = 3.0, .output = -1.0}; }},
      {"a null cost", {{"name", "M"}, {"cost", nullptr}}, [](CanonicalModel&) {}},
      {"an empty input list stays empty",
       {{"name", "M"}, {"modalities", {{"input", Json::array()}}}},
       [](CanonicalModel& m) { m.modalities.input.clear(); }},
      {"unknown words and non-strings are skipped, duplicates kept",
       {{"name", "M"}, {"modalities", {{"input", {1, "video", "smell", "video"}}, {"output", "text"}}}},
       [](CanonicalModel& m) {
         m.modalities.input = {Modality::Video, Modality::Video};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CanonicalModel expected = defaults("acme/m1", "M");
    c.expect(expected);
    EXPECT_EQ(convert_one("acme", "m1", c.model), expected);
  }
}

TEST(MetadataService, ThinkingModeComesFromTheDocumentElseFromTheTableOfKnownModels) {
  struct Case {
    const char* key;
    Json mode;  // null: absent
    std::optional<ThinkingMode> expected;
  };
  const std::vector<Case> cases = {
      {"claude-opus-4.6", nullptr, ThinkingMode::Adaptive},
      {"claude-opus-4.6", "no-such-mode", ThinkingMode::Adaptive},
      {"claude-opus-4.6", 3, ThinkingMode::Adaptive},
      {"claude-opus-4.6", "enabled", ThinkingMode::Enabled},
      {"claude-fable-5", nullptr, ThinkingMode::AlwaysOnAdaptive},
      {"claude-sonnet-5.5", nullptr, ThinkingMode::AlwaysOnAdaptive},
      {"claude-sonnet-4.5", "adaptive", ThinkingMode::Adaptive},
      {"claude-sonnet-4.5", "no-such-mode", std::nullopt},
      {"claude-sonnet-4.5", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.mode.dump());
    Json model = {{"name", "Claude"}};
    if (!c.mode.is_null()) model["thinking_mode"] = c.mode;
    auto converted = convert_one("anthropic", c.key, model);
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->thinking_mode, c.expected);
  }
}

TEST(MetadataService, ProvidersAreRenamedAndThoseWithoutAModelObjectSkipped) {
  auto registry = from_metadata_service(R"({
    "xai": {"models": {"grok-4": {"name": "Grok 4"}}},
    "mistral": {"models": {"devstral": {"name": "Devstral"}}},
    "llama": {"models": {"llama-4": {"name": "Llama 4"}}},
    "openai": {"models": {"gpt-4o": {"name": "GPT-4o"}}},
    "azure": {"models": {"gpt-4o": {"name": "GPT-4o on Azure"}}},
    "listed": {"models": [{"name": "in an array"}]},
    "text": {"models": "none"},
    "bare": {"name": "no models at all"},
    "not_an_object": 5})");
  ASSERT_TRUE(registry) << registry.error().full_message();
  EXPECT_EQ(registry->size(), 5u);
  ASSERT_TRUE(registry->get("x-ai", "grok-4"));
  EXPECT_EQ(registry->get("x-ai", "grok-4")->id, "x-ai/grok-4");
  EXPECT_EQ(registry->get("mistralai", "devstral")->id, "mistralai/devstral");
  EXPECT_EQ(registry->get("meta-llama", "llama-4")->id, "meta-llama/llama-4");
  EXPECT_FALSE(registry->get("xai", "grok-4"));
  EXPECT_EQ(registry->get("openai", "gpt-4o")->name, "GPT-4o");
  EXPECT_EQ(registry->get("azure", "gpt-4o")->name, "GPT-4o on Azure");
}

TEST(MetadataService, TwoKeysOfOneCatalogProviderFeedItAndTheLaterOneWins) {
  auto registry = from_metadata_service(R"({
    "x-ai": {"models": {"grok-4": {"name": "first"}, "grok-3": {"name": "only here"}}},
    "xai": {"models": {"grok-4": {"name": "second"}}}})");
  ASSERT_TRUE(registry) << registry.error().full_message();
  EXPECT_EQ(registry->get("x-ai", "grok-4")->name, "second");
  EXPECT_EQ(registry->get("x-ai", "grok-3")->name, "only here");
}

// Dated aliases strip to one name; which entry stands for it must not
// depend on the order the service lists them in.
TEST(MetadataService, AliasesOfOneNameCollapseOntoTheBestEntry) {
  struct Entry {
    const char* key;
    const char* name;
    std::optional<const char*> last_updated;
    std::optional<const char*> release_date;
  };
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    const char* chosen;
  };
  const std::vector<Case> cases = {
      {"the shortest key, however old",
       {{"gpt-4o-2024-08-06", "dated", "2025-01-01", "2025-01-01"}, {"gpt-4o", "bare", {}, {}}},
       "bare"},
      {"a later update",
       {{"gpt-4o-2024-11-20", "older", "2024-11-20", "2025-01-01"}, {"gpt-4o-2024-08-06", "newer", "2024-12-01", {}}},
       "newer"},
      {"an update date beats none",
       {{"gpt-4o-2024-11-20", "undated", {}, "2025-01-01"}, {"gpt-4o-2024-08-06", "dated", "2024-01-01", {}}},
       "dated"},
      {"then a later release",
       {{"gpt-4o-2024-11-20", "early", "2024-12-01", "2024-11-20"},
        {"gpt-4o-2024-08-06", "late", "2024-12-01", "2024-12-01"}},
       "late"},
      {"then the smaller key",
       {{"gpt-4o-2024-11-20", "larger", "2024-12-01", {}}, {"gpt-4o-2024-08-06", "smaller", "2024-12-01", {}}},
       "smaller"},
  };
  for (const auto& c : cases) {
    for (bool reversed : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (reversed ? ", reversed" : ""));
      Json models = Json::object();
      auto add = [&](const Entry& e) {
        Json m = {{"name", e.name}};
        if (e.last_updated) m["last_updated"] = *e.last_updated;
        if (e.release_date) m["release_date"] = *e.release_date;
        models[e.key] = m;
      };
      if (reversed) {
        for (auto it = c.entries.rbegin(); it != c.entries.rend(); ++it) add(*it);
      } else {
        for (const auto& e : c.entries) add(e);
      }
      auto registry = from_metadata_service(Json{{"openai", {{"models", models}}}}.dump());
      ASSERT_TRUE(registry) << registry.error().full_message();
      EXPECT_EQ(registry->size(), 1u);
      auto chosen = registry->get("openai", "gpt-4o");
      ASSERT_TRUE(chosen);
      EXPECT_EQ(chosen->name, c.chosen);
      EXPECT_EQ(chosen->id, "openai/gpt-4o");
    }
  }
}

TEST(MetadataService, FailuresEndTheWholeConversion) {
  struct Case {
    const char* text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"([{"name": "x"}])", "Expected object in metadata service response"},
      {R"("text")", "Expected object in metadata service response"},
      {"{}", "metadata service catalog is empty"},
      {R"({"a": {"models": {}}, "b": {}, "c": {"models": []}})", "metadata service catalog is empty"},
      {R"({"a": {"models": {"ok": {"name": "fine"}}}, "b": {"models": {"m-7": {"family": "f"}}}})",
       "Model m-7 missing name"},
      {R"({"a": {"models": {"m": {"name": 5}}}})", "Model m missing name"},
      {R"({"a": {"models": {"m": "just text"}}})", "Model m missing name"},
      {R"({"a": {"models": {"m": ["name"]}}})", "Model m missing name"},
      // The document is read once, as it comes: a fault met before a syntax
      // error or a repeated key further on still gives way to the JSON
      // reader's own error.
      {R"({"a": {"models": {"m": {}}}, "b": nul})",
       base::parse_json(R"({"a": {"models": {"m": {}}}, "b": nul})").error().message()},
      {R"({"a": {"models": {"m": {"name": "x", "name": "y"}}}})", "duplicate field `name`"},
      {R"([1, {"a": 1, "a": 2}])", "duplicate field `a`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto registry = from_metadata_service(c.text);
    ASSERT_FALSE(registry);
    EXPECT_EQ(registry.error().message(), c.message);
  }
  EXPECT_FALSE(from_metadata_service(R"({"a": {"models": )"));
}

// Every model of `registry` under the providers `text` names, in id order.
std::vector<CanonicalModel> models_of(const CanonicalModelRegistry& registry, std::string_view text) {
  auto document = base::parse_json(text);
  EXPECT_TRUE(document && document->is_object());
  std::set<std::string> providers;
  if (document && document->is_object())
    for (const auto& [key, value] : document->items())
      providers.insert(key == "xai" ? "x-ai" : key == "mistral" ? "mistralai" : key == "llama" ? "meta-llama" : key);
  std::vector<CanonicalModel> out;
  for (const auto& p : providers)
    for (auto& m : registry.get_all_models_for_provider(p)) out.push_back(std::move(m));
  std::ranges::sort(out, {}, &CanonicalModel::id);
  EXPECT_EQ(out.size(), registry.size());
  return out;
}

// The scan in place and the event reader on one document: the same catalog.
void expect_same_catalog(const std::string& text) {
  auto scanned = detail::scan_metadata_service(text);
  auto read = detail::read_metadata_service(text);
  ASSERT_TRUE(read) << read.error().full_message();
  ASSERT_TRUE(scanned);
  EXPECT_EQ(scanned->size(), read->size());
  EXPECT_EQ(models_of(*scanned, text), models_of(*read, text));
}

// A document of more than a megabyte, so that it is scanned on several
// threads, in every textual form the service could use: white space between
// tokens, escapes, text outside ASCII, numbers in each JSON form, and
// values of no interest nested deep.
std::string large_document() {
  const std::vector<std::string> numbers = {"0",      "-0",        "7",     "-3",   "1.5",    "2.0",
                                            "1E+2",   "2.5e-3",    "-0.0",  "1e2",  "128000", "18446744073709551615",
                                            "-9223372036854775808", "123456789012345678901234567890"};
  std::string out = "{\n";
  for (int p = 0; p < 64; ++p) {
    const std::string provider = p == 0 ? "xai" : p == 1 ? "x-ai" : p == 2 ? "mistral" : "p\\u00e9" + std::to_string(p);
    out += (p == 0 ? "  \"" : ",\n  \"") + provider + "\" : {\"id\": \"x\", \"models\" : {";
    for (int m = 0; m < 60; ++m) {
      const std::string n = numbers[static_cast<std::size_t>(p + m) % numbers.size()];
      const std::string key = "model-" + std::to_string(m % 40) + (m >= 40 ? "-2024080" + std::to_string(m % 10) : "");
      out += (m == 0 ? "\n    \"" : ",\n    \"") + key + "\": {";
      out += R"("name": "M\u00e9 \"q\" \\ \/ \ud83d\ude00 é )" + std::to_string(p) + "\", ";
      if (m % 3 == 0) out += R"("family": "fam\n", "knowledge": "2024-0)" + std::to_string(m % 9 + 1) + "\", ";
      out += "\"last_updated\": \"2025-0" + std::to_string(m % 7 + 1) + "-01\", ";
      if (m % 2 == 0) out += "\"release_date\": \"2024-1" + std::to_string(m % 3) + "-01\", ";
      out += R"("attachment": )" + std::string(m % 2 ? "true" : "false") + ", \"tool_call\"\t:\ttrue, ";
      if (m % 5 == 0) out += R"("reasoning": null, "temperature": "yes", "open_weights": true, )";
      out += R"("thinking_mode": ")" + std::string(m % 4 == 0 ? "adaptive" : "other") + "\", ";
      out += R"("modalities": {"input": ["text", "image", 3, ["pdf"], "video"], "output": )" +
             std::string(m % 6 == 0 ? "[]" : R"(["text"])") + "}, ";
      out += "\"cost\": {\"input\": " + n + ", \"output\": " + numbers[static_cast<std::size_t>(m) % numbers.size()] +
             ", \"cache_read\": \"1\", \"cache_write\": [1]}, ";
      out += "\"limit\": {\"context\": " + n + ", \"output\": " + numbers[static_cast<std::size_t>(p) % numbers.size()] +
             "}, ";
      out += R"("provider": {"npm": "@x/y", "deep": [[{"a": [{"b": {"c": [1, 2.5e10, null, "\u0041"]}}]}]]}, )";
      out += R"("interleaved": false, "status": "beta")";
      out += "}";
    }
    out += "}}";
  }
  out += "\n}\n";
  return out;
}

TEST(MetadataServiceScan, GivesTheEventReadersCatalog) {
  const std::string large = large_document();
  ASSERT_GT(large.size(), std::size_t{1} << 20);
  expect_same_catalog(large);
  const std::vector<std::string> documents = {
      R"({"a": {"models": {"m": {"name": "x"}}}})",
      R"( {"a":{"models":{"m":{"name":"x","cost":{"input":3,"output":1e-3},"limit":{"context":0}}}}} )",
      R"({"x-ai": {"models": {"grok-4": {"name": "first"}}}, "xai": {"models": {"grok-4": {"name": "second"}}}})",
      R"({"a": 5, "b": [1, {"models": {}}], "c": {"models": []}, "d": {"models": {"m": {"name": "x"}}}})",
      R"({"a": {"models": {"m-2024-01-01": {"name": "dated"}, "m": {"name": "bare"}, "m-latest": {"name": "l"}}}})",
      R"({"k\u0065y": {"models": {"\u006d": {"n\u0061me": "escaped keys"}}}})",
      "{\"a\": {\"models\": {\"m\": {\"name\": \"\xe2\x82\xac \xf0\x9f\x98\x80 \xed\x9f\xbf \xee\x80\x80\"}}}}",
  };
  for (const auto& text : documents) {
    SCOPED_TRACE(text);
    expect_same_catalog(text);
  }
  // 512 containers open at once is the most either reader takes.
  const auto nested = [](int arrays) {
    return R"({"a": {"models": {"m": {"name": "x", "deep": )" + std::string(arrays, '[') + std::string(arrays, ']') +
           "}}}}";
  };
  expect_same_catalog(nested(508));
  EXPECT_FALSE(detail::scan_metadata_service(nested(509)));
  EXPECT_EQ(from_metadata_service(nested(509)).error().message(), "JSON nested deeper than 512 levels");
}

// Whatever the event reader refuses the scan gives up on, so that the
// reason given is the event reader's own; a few rare forms the event reader
// takes the scan leaves to it as well.
TEST(MetadataServiceScan, GivesUpOnWhatTheEventReaderRefuses) {
  const auto in_model = [](std::string value) {
    return R"({"a": {"models": {"m": {"name": "x", "v": )" + value + "}}}}";
  };
  std::string many_keys = "{";
  for (int i = 0; i < 40; ++i) many_keys += "\"k" + std::to_string(i % 39) + "\": 1" + (i < 39 ? "," : "}");
  const std::vector<std::string> refused = {
      "",
      " \n",
      "[]",
      "{}",
      R"({"a": {"models": {}}})",
      R"({"a": {"models": {"m": {"family": "no name"}}}})",
      R"({"a": {"models": {"m": 5}}})",
      R"({"a": {"models": {"m": {"name": "x"}}}} x)",
      R"({"a": {"models": {"m": {"name": "x"}}}} {})",
      R"({"a": {"models": {"m": {"name": "x"}}},})",
      R"({"a": {"models": {"m": {"name": "x"}}}, "a": 1})",
      R"({"a": {"models": {"m": {"name": "x"}}, "models": 1}})",
      R"({"a": {"models": {"m": {"name": "x"}, "m": {"name": "y"}}}})",
      R"({"a": {"models": {"m": {"name": "x", "cost": {"input": 1, "input": 2}}}}})",
      R"({"a": {"models": {"m": {"name": "x"})",
      R"({"a": {"models": {"m": {"name": "x)",
      R"({"a" {"models": {}}})",
      R"({'a': {}})",
      "{\"a\xff\": {}}",
      "{\"a\": {\"models\": {\"m\": {\"name\": \"x\"}}}}\xc3\xa9",
      in_model("[1,]"),
      in_model("[1 2]"),
      in_model(R"({"b": 1,})"),
      in_model(R"({"b": 1, "b": 2})"),
      in_model(R"([{"b": {"c": 1, "c": 2}}])"),
      in_model(many_keys),
      in_model("01"),
      in_model("1."),
      in_model("-"),
      in_model(".5"),
      in_model("+1"),
      in_model("1e"),
      in_model("1e400"),
      in_model("-1e400"),
      in_model(std::string(400, '9')),
      in_model("tru"),
      in_model("True"),
      in_model("nul"),
      in_model("NaN"),
      in_model("\"\x01\""),
      in_model("\"tab\there\""),
      in_model(R"("\x")"),
      in_model(R"("\u12G4")"),
      in_model(R"("\udc00")"),
      in_model(R"("\ud800x")"),
      in_model(R"("\ud800\u0041")"),
      in_model("\"\xc0\x80\""),
      in_model("\"\xc1\xbf\""),
      in_model("\"\xe0\x9f\xbf\""),
      in_model("\"\xed\xa0\x80\""),
      in_model("\"\xf0\x8f\xbf\xbf\""),
      in_model("\"\xf4\x90\x80\x80\""),
      in_model("\"\xf5\x80\x80\x80\""),
      in_model("\"\xe2\x82\""),
      in_model("\"\x80\""),
      in_model("\"\xff\""),
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(detail::scan_metadata_service(text));
    auto read = detail::read_metadata_service(text);
    ASSERT_FALSE(read);
    auto converted = from_metadata_service(text);
    ASSERT_FALSE(converted);
    EXPECT_EQ(converted.error().message(), read.error().message());
  }

  // A fault in one provider of a document scanned on several threads.
  std::string large = large_document();
  large.insert(large.size() / 2, "\x01");
  EXPECT_FALSE(detail::scan_metadata_service(large));
  EXPECT_EQ(from_metadata_service(large).error().message(), detail::read_metadata_service(large).error().message());

  const std::vector<std::string> left_to_the_event_reader = {
      "\xef\xbb\xbf" R"({"a": {"models": {"m": {"name": "x"}}}})",
      in_model("1e-400"),
  };
  for (const auto& text : left_to_the_event_reader) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(detail::scan_metadata_service(text));
    auto converted = from_metadata_service(text);
    ASSERT_TRUE(converted) << converted.error().full_message();
    EXPECT_EQ(converted->size(), 1u);
  }
}

}  // namespace
}  // namespace nuvex::canonical
