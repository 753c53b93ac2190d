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

std::string encode_metrics_protobuf(const std::vector<Attribute>& resource, std::span<const Metric> metrics);
std::string encode_metrics_json(const std::vector<Attribute>& resource, std::span<const Metric> metrics);

}  // namespace nuvex::otel::otlp
