#pragma once

// The export requests of the three signals, as OTLP protobuf (the messages
// ExportTraceServiceRequest, ExportMetricsServiceRequest and
// ExportLogsServiceRequest) or in OTLP's JSON mapping (ids as hex, 64-bit
// integers as decimal strings, enums as numbers). Every request carries one
// resource and one instrumentation scope, "nuvex".

#include <span>
#include <string>
#include <vector>

#include "core/otel/export/otlp_records.hpp"

namespace nuvex::otel::otlp {

inline constexpr std::string_view kScopeName = "nuvex";

std::string encode_traces_protobuf(const std::vector<Attribute>& resource, std::span<const FinishedSpan> spans);
std::string encode_traces_json(const std::vector<Attribute>& resource, std::span<const FinishedSpan> spans);

std::string encode_logs_protobuf(const std::vector<Attribute>& resource, std::span<const LogRecord> records);
std::string encode_logs_json(const std::vector<Attribute>& resource, std::span<const LogRecord> records);

// One log record encoded on the thread that wrote it (the LogRecord message's
// bytes, or its JSON object), so the exporter thread only joins them into a
// request and frees one block per record, not each of its texts.
struct EncodedLog {
  std::string text;
};
EncodedLog encode_log_record(const LogRecord& record, bool json);
std::string encode_logs_request(const std::vector<Attribute>& resource, std::span<const EncodedLog> records, bool json);

std::string encode_metrics_protobuf(const std::vector<Attribute>& resource, std::span<const Metric> metrics);
std::string encode_metrics_json(const std::vector<Attribute>& resource, std::span<const Metric> metrics);

}  // namespace nuvex::otel::otlp
