#include "core/otel/export/http_exporter.hpp"

#include <zlib.h>

#include <fmt/format.h>

#include "net/http_client.hpp"

namespace nuvex::otel::otlp {

namespace {

// Enough of a collector's reply to say why it refused, not a whole page.
constexpr std::size_t kMaxReplyText = 200;

}  // namespace

std::optional<HttpExporterSettings> http_exporter_settings(Signal signal, const OtelEnv& env) {
  auto url = signal_endpoint(signal, env);
  if (!url) return std::nullopt;
  HttpExporterSettings s;
  s.url = std::move(*url);
  s.headers = signal_headers(signal, env);
  s.json = signal_protocol_is_json(signal, env);
  s.gzip = signal_gzip(signal, env);
  s.timeout = signal_timeout(signal, env);
  return s;
}

OtlpHttpExporter::OtlpHttpExporter(HttpExporterSettings settings)
    : settings_(std::move(settings)), client_(std::make_unique<net::HttpClient>()) {}

OtlpHttpExporter::~OtlpHttpExporter() = default;

base::Result<void> OtlpHttpExporter::send(std::string body, const base::CancellationToken& token) const {
  net::HttpRequest request;
  request.method = "POST";
  request.url = settings_.url;
  request.headers.emplace_back("Content-Type", settings_.json ? "application/json" : "application/x-protobuf");
  if (settings_.gzip) {
    if (auto packed = gzip_compress(body)) {
      body = std::move(*packed);
      request.headers.emplace_back("Content-Encoding", "gzip");
    }
  }
  for (const auto& header : settings_.headers) request.headers.push_back(header);
  // The headers hold credentials meant for the collector alone.
  for (const auto& header : settings_.headers) request.origin_bound_headers.push_back(header.first);
  request.body = std::move(body);
  request.timeout = settings_.timeout;
  auto response = client_->send(request, token);
  if (!response)
    return base::fail(fmt::format("OTLP export to {} failed: {}", settings_.url, response.error().message()));
  if (response->status < 200 || response->status >= 300) {
    std::string reply = response->body.substr(0, kMaxReplyText);
    return base::fail(fmt::format("OTLP export to {} failed with status {}{}{}", settings_.url, response->status,
                                  reply.empty() ? "" : ": ", reply));
  }
  return {};
}

std::optional<std::string> gzip_compress(std::string_view data) {
  z_stream stream{};
  // 15 window bits + 16: a gzip header and trailer rather than zlib's.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::nullopt;
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  const auto written = stream.total_out;
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(written);
  return out;
}

}  // namespace nuvex::otel::otlp
