// Our OTLP trace encoding beside the reference OpenTelemetry exporters: the
// same span, sent by each to one collector, decodes to the same fields with
// the same values, save those that must differ (ids, times).

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/process.hpp"
#include "core/otel/export/http_exporter.hpp"
#include "core/otel/export/otlp_encode.hpp"
#include "fakes/otlp_collector.hpp"

namespace nuvex::otel::otlp {
namespace {

const std::filesystem::path kNpm = NUVEX_NPM_DIR;
const std::filesystem::path kScript = std::filesystem::path(NUVEX_FIXTURES_DIR) / "otlp/reference_span.mjs";

// The missing piece that keeps the reference from running, or empty.
std::string reference_missing() {
  for (const char* package : {"@opentelemetry/api", "@opentelemetry/sdk-trace",
                              "@opentelemetry/exporter-trace-otlp-proto", "@opentelemetry/exporter-trace-otlp-http"})
    if (!std::filesystem::exists(kNpm / "node_modules" / package / "package.json"))
      return std::string(package) + " is not installed in " + kNpm.string() + " (run scripts/install-deps.sh)";
  auto node = base::run_process(base::ProcessSpec{.program = "node", .args = {"--version"}});
  if (!node || !node->status.success()) return "node is not on PATH";
  return "";
}

// The spans the reference script sends, made by our own code, in the order
// they end.
std::vector<FinishedSpan> our_spans() {
  FinishedSpan s;
  s.name = "reference";
  s.timing = span::begin();
  s.attributes = {
      {"attr.string", std::string("text")}, {"attr.int", std::int64_t{42}}, {"attr.double", 1.5}, {"attr.bool", true}};
  s.events = {{"checkpoint", span::now_unix_nano(), {{"attr.int", std::int64_t{7}}}}};
  FinishedSpan child;
  child.name = "child";
  {
    const span::Scope scope(&s.timing.context);
    child.timing = span::begin();
  }
  span::end(child.timing);
  span::end(s.timing);
  return {child, s};
}

bool is_lower_hex(const std::string& text) { return text.find_first_not_of("0123456789abcdef") == std::string::npos; }
bool is_decimal(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

const std::set<std::string> kIdKeys = {"trace_id", "span_id", "parent_span_id", "traceId", "spanId", "parentSpanId"};
const std::set<std::string> kTimeKeys = {"start_time_unix_nano", "end_time_unix_nano", "time_unix_nano",
                                         "startTimeUnixNano",    "endTimeUnixNano",    "timeUnixNano"};

// protoc's tree with the values that must differ replaced by what they must
// be: ids by their length in bytes, times by "nanoseconds" once checked to
// be whole numbers.
base::Json proto_layout(const base::Json& tree) {
  if (!tree.is_object()) return tree;
  base::Json out = base::Json::object();
  for (const auto& [key, values] : tree.items()) {
    base::Json list = base::Json::array();
    for (const auto& v : values) {
      if (kIdKeys.contains(key)) {
        list.push_back("bytes[" + std::to_string(v.get<std::string>().size()) + "]");
      } else if (kTimeKeys.contains(key)) {
        list.push_back(is_decimal(v.get<std::string>()) ? "nanoseconds" : "not a time: " + v.get<std::string>());
      } else {
        list.push_back(proto_layout(v));
      }
    }
    out[key] = std::move(list);
  }
  return out;
}

// The JSON body likewise, ids as lower-case hex and times as decimal strings
// (a time as a number is a fault: it does not fit a double). The JSON mapping
// lets a writer leave out fields at their default (0, false, "", []), so those
// go; an "intValue" may be a number or a decimal string, so it is read as the
// integer it names. Keys compare without their order.
nlohmann::json json_layout(const base::Json& value, const std::string& key = "") {
  if (kIdKeys.contains(key)) {
    const bool hex = value.is_string() && is_lower_hex(value.get<std::string>());
    return hex ? "hex[" + std::to_string(value.get<std::string>().size()) + "]" : "not hex: " + value.dump();
  }
  if (kTimeKeys.contains(key))
    return value.is_string() && is_decimal(value.get<std::string>()) ? "nanoseconds" : "not a time: " + value.dump();
  if (key == "intValue") {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_string() && is_decimal(value.get<std::string>())) return std::stoll(value.get<std::string>());
    return "not an int64: " + value.dump();
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, v] : value.items()) {
      const bool at_default = (v.is_number() && v == 0) || (v.is_boolean() && !v.get<bool>()) ||
                              (v.is_string() && v.get<std::string>().empty()) || (v.is_array() && v.empty());
      if (!at_default) out[k] = json_layout(v, k);
    }
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& v : value) out.push_back(json_layout(v));
    return out;
  }
  return nlohmann::json::parse(value.dump());
}

struct Form {
  const char* name;
  bool json;
  const char* content_type;
};

class ReferenceClient : public ::testing::TestWithParam<Form> {};

TEST_P(ReferenceClient, TheSameSpanDecodesToTheSameFields) {
  if (const auto missing = reference_missing(); !missing.empty()) GTEST_SKIP() << missing;
  const Form form = GetParam();
  fakes::OtlpCollector collector;
  const std::string url = collector.origin() + "/v1/traces";

  auto reference =
      base::run_process(base::ProcessSpec{.program = "node",
                                          .args = {kScript.string(), kNpm.string(), url, form.json ? "json" : "proto"},
                                          .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(reference) << reference.error().full_message();
  ASSERT_TRUE(reference->status.success()) << reference->stderr_data;

  HttpExporterSettings settings;
  settings.url = url;
  settings.json = form.json;
  const OtlpHttpExporter exporter(std::move(settings));
  const std::vector<FinishedSpan> spans = our_spans();
  const std::vector<Attribute> resource = {{"service.name", std::string("nuvex")}};
  ASSERT_TRUE(exporter.send(form.json ? encode_traces_json(resource, spans) : encode_traces_protobuf(resource, spans),
                            base::CancellationToken{}));

  const auto seen = collector.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].content_type, form.content_type);
  EXPECT_EQ(seen[1].content_type, form.content_type);
  auto theirs = fakes::decode_otlp_tree(seen[0].raw);
  auto ours = fakes::decode_otlp_tree(seen[1].raw);
  ASSERT_TRUE(theirs) << theirs.error().full_message();
  ASSERT_TRUE(ours) << ours.error().full_message();
  if (form.json) {
    EXPECT_EQ(json_layout(*ours).dump(2), json_layout(*theirs).dump(2));
  } else {
    EXPECT_EQ(proto_layout(*ours).dump(2), proto_layout(*theirs).dump(2));
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, ReferenceClient,
                         ::testing::Values(Form{"protobuf", false, "application/x-protobuf"},
                                           Form{"json", true, "application/json"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nuvex::otel::otlp
