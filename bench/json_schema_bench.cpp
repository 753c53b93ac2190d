// Validation of 100,000 small product records against one compiled schema
// of about 30 keywords; three in four records are valid, the rest break one
// rule each. Reported per pass over all records and per record. Then a
// recursive tree schema over one 10,000-node tree, beside a bare walk of it.

#include <random>

#include <benchmark/benchmark.h>

#include "json_schema/schema.hpp"

namespace {

using nuvex::base::Json;
namespace js = nuvex::json_schema;

constexpr std::size_t kInstances = 100'000;

const char* kSchema = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "type": "object",
  "required": ["id", "name", "email", "tags", "price", "created"],
  "additionalProperties": false,
  "properties": {
    "id": {"type": "integer", "minimum": 1, "maximum": 100000000},
    "name": {"type": "string", "minLength": 1, "maxLength": 64, "pattern": "^[A-Za-z][A-Za-z0-9 _-]*$"},
    "email": {"type": "string", "format": "email"},
    "tags": {"type": "array", "items": {"enum": ["red", "green", "blue", "sale"]}, "uniqueItems": true, "maxItems": 4},
    "price": {"type": "number", "exclusiveMinimum": 0, "multipleOf": 0.01},
    "created": {"type": "string", "format": "date-time"},
    "status": {"enum": ["active", "archived"]},
    "archived_at": {"type": "string"},
    "kind": {"const": "product"},
    "dims": {"$ref": "#/$defs/dims"},
    "meta": {"type": "object", "propertyNames": {"pattern": "^[a-z]+$"}, "maxProperties": 4}
  },
  "if": {"properties": {"status": {"const": "archived"}}, "required": ["status"]},
  "then": {"required": ["archived_at"]},
  "$defs": {
    "dims": {
      "type": "object",
      "required": ["w", "h"],
      "additionalProperties": false,
      "properties": {"w": {"type": "number", "minimum": 0}, "h": {"type": "number", "minimum": 0}}
    }
  }
})";

std::vector<Json> make_instances() {
  std::mt19937 rng(42);
  const char* tags[] = {"red", "green", "blue", "sale"};
  std::vector<Json> out;
  out.reserve(kInstances);
  for (std::size_t i = 0; i < kInstances; ++i) {
    Json v = {
        {"id", static_cast<int>(i + 1)},
        {"name", "Item " + std::to_string(i)},
        {"email", "seller" + std::to_string(i % 97) + "@example.com"},
        {"tags", Json::array({tags[i % 4], tags[(i + 1) % 4]})},
        {"price", static_cast<double>(rng() % 100000) / 100.0 + 0.01},
        {"created", "2024-05-17T10:20:30Z"},
        {"status", i % 3 ? "active" : "archived"},
        {"kind", "product"},
        {"dims", {{"w", 1.5}, {"h", 2}}},
    };
    if (i % 3 == 0) v["archived_at"] = "2024-06-01";
    if (i % 5 == 0) v["meta"] = {{"color", "x"}, {"size", "m"}};
    switch (i % 16) {
      case 3: v["id"] = "seven"; break;
      case 7: v.erase("email"); break;
      case 11: v["tags"].push_back("red"); break;
      case 13: v["dims"]["w"] = -1; break;
      default: break;
    }
    out.push_back(std::move(v));
  }
  return out;
}

const std::vector<Json>& instances() {
  static const std::vector<Json> all = make_instances();
  return all;
}

const js::Schema& schema() {
  static const js::Schema s = *js::compile(Json::parse(kSchema), {.assert_formats = true});
  return s;
}

void per_instance(benchmark::State& state) {
  state.counters["per_instance"] =
      benchmark::Counter(kInstances, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_IsValid100k(benchmark::State& state) {
  const auto& s = schema();
  const auto& all = instances();
  std::size_t valid = 0;
  for (auto _ : state) {
    valid = 0;
    for (const auto& v : all) valid += js::is_valid(s, v);
    benchmark::DoNotOptimize(valid);
  }
  state.counters["valid"] = static_cast<double>(valid);
  per_instance(state);
}
BENCHMARK(BM_IsValid100k)->Unit(benchmark::kMillisecond);

void BM_Validate100k(benchmark::State& state) {
  const auto& s = schema();
  const auto& all = instances();
  std::size_t errors = 0;
  for (auto _ : state) {
    errors = 0;
    for (const auto& v : all) errors += js::validate(s, v).size();
    benchmark::DoNotOptimize(errors);
  }
  state.counters["errors"] = static_cast<double>(errors);
  per_instance(state);
}
BENCHMARK(BM_Validate100k)->Unit(benchmark::kMillisecond);

// The same checks with the records in cache: the validator's own cost.
void BM_IsValidHot(benchmark::State& state) {
  const auto& s = schema();
  const auto& all = instances();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(js::is_valid(s, all[i]));
    i = (i + 1) % 64;
  }
}
BENCHMARK(BM_IsValidHot)->Unit(benchmark::kNanosecond);

// The floor: visiting every value and string byte of the same records once,
// which is mostly the cost of bringing 100,000 scattered trees into cache.
std::size_t walk(const Json& v) {
  std::size_t n = 1;
  if (v.is_string()) return n + v.get_ref<const std::string&>().size();
  if (v.is_object())
    for (const auto& [key, value] : v.items()) n += key.size() + walk(value);
  if (v.is_array())
    for (const auto& item : v) n += walk(item);
  return n;
}

void BM_Walk100k(benchmark::State& state) {
  const auto& all = instances();
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& v : all) n += walk(v);
    benchmark::DoNotOptimize(n);
  }
  per_instance(state);
}
BENCHMARK(BM_Walk100k)->Unit(benchmark::kMillisecond);

// A directory tree whose node is a file or a directory, both sharing the
// children definition: every node is checked under both branches, so without
// remembering a definition's answer per place the cost doubles per level.
const char* kTreeSchema = R"({
  "$ref": "#/$defs/node",
  "$defs": {
    "node": {"oneOf": [{"$ref": "#/$defs/file"}, {"$ref": "#/$defs/dir"}]},
    "file": {"type": "object",
             "properties": {"name": {"type": "string"}, "size": {"type": "integer"},
                            "children": {"$ref": "#/$defs/children"}},
             "required": ["name", "size"]},
    "dir": {"type": "object",
            "properties": {"name": {"type": "string"}, "children": {"$ref": "#/$defs/children"}},
            "required": ["name", "children"], "not": {"required": ["size"]}},
    "children": {"type": "array", "items": {"$ref": "#/$defs/node"}}
  }
})";

constexpr std::size_t kTreeNodes = 10'000;

// Directories of eight entries, two of them directories, built depth first
// (at most twelve levels) until there are kTreeNodes nodes.
Json make_tree() {
  std::size_t made = 1;
  auto build = [&](auto& self, std::size_t depth) -> Json {
    Json children = Json::array();
    for (std::size_t i = 0; i < 8 && made < kTreeNodes; ++i) {
      ++made;
      if (i % 4 == 0 && depth < 12) {
        children.push_back(self(self, depth + 1));
      } else {
        children.push_back({{"name", "f" + std::to_string(made)}, {"size", static_cast<int>(made)}});
      }
    }
    return {{"name", "d" + std::to_string(depth)}, {"children", std::move(children)}};
  };
  return build(build, 0);
}

const Json& tree() {
  static const Json t = make_tree();
  return t;
}

void BM_TreeIsValid10k(benchmark::State& state) {
  const js::Schema s = *js::compile(Json::parse(kTreeSchema));
  const Json& t = tree();
  for (auto _ : state) benchmark::DoNotOptimize(js::is_valid(s, t));
  state.counters["valid"] = js::is_valid(s, t);
}
BENCHMARK(BM_TreeIsValid10k)->Unit(benchmark::kMicrosecond);

// The floor for the row above: visiting every value of the same tree once.
void BM_TreeWalk10k(benchmark::State& state) {
  const Json& t = tree();
  for (auto _ : state) benchmark::DoNotOptimize(walk(t));
  state.counters["values"] = static_cast<double>(walk(t));
}
BENCHMARK(BM_TreeWalk10k)->Unit(benchmark::kMicrosecond);

void BM_Compile(benchmark::State& state) {
  Json doc = Json::parse(kSchema);
  for (auto _ : state) benchmark::DoNotOptimize(js::compile(doc));
}
BENCHMARK(BM_Compile)->Unit(benchmark::kMicrosecond);

}  // namespace
