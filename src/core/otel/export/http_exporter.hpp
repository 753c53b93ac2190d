#pragma once

// Sends one signal's encoded requests to its OTLP/HTTP endpoint. The header
// values (credentials, as a rule) go on the request only: no error text or
// log line of this exporter names them.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "core/otel/export/otlp_env.hpp"

namespace nuvex::net {
class HttpClient;
}

namespace nuvex::otel::otlp {

struct HttpExporterSettings {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  bool json = false;
  bool gzip = false;
  std::chrono::milliseconds timeout{10000};
};

// The signal's settings from the variables; nothing when its endpoint is no URL.
std::optional<HttpExporterSettings> http_exporter_settings(Signal signal, const OtelEnv& env);

class OtlpHttpExporter {
 public:
  explicit OtlpHttpExporter(HttpExporterSettings settings);
  ~OtlpHttpExporter();
  OtlpHttpExporter(const OtlpHttpExporter&) = delete;
  OtlpHttpExporter& operator=(const OtlpHttpExporter&) = delete;

  bool json() const { return settings_.json; }

  // POSTs the body (compressed when asked), waiting at most the time-out;
  // a status outside 2xx fails with the status and the collector's text.
  // Cancelling the token ends the wait at once.
  base::Result<void> send(std::string body, const base::CancellationToken& token) const;

 private:
  HttpExporterSettings settings_;
  std::unique_ptr<net::HttpClient> client_;
};

// gzip of `data` (RFC 1952), or nothing when zlib fails.
std::optional<std::string> gzip_compress(std::string_view data);

}  // namespace nuvex::otel::otlp
