#include "core/agents/extension_manager/native_identity_client.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "mcp_sdk/streamable_http/error.hpp"

namespace nuvex::agents::extension_manager {

namespace {

using mcp::streamable_http::HttpSide;

constexpr std::string_view kSessionHeader = "agent-session-id";
constexpr std::string_view kWorkingDirHeader = "agent-working-dir";
constexpr std::string_view kAcpSessionHeader = "acp-session-id";

bool valid_header_value(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == 0x09 || (b >= 0x20 && b != 0x7f);
  });
}

class NativeIdentityClient final : public HttpSide {
 public:
  explicit NativeIdentityClient(std::shared_ptr<HttpSide> inner) : inner_(std::move(inner)) {}

  base::Result<net::StreamingResponse> post(const std::string& uri, const base::Json& message, std::string body,
                                            net::Headers headers, const base::CancellationToken& token) override {
    auto rebuilt = native_identity_headers(message, std::move(headers));
    if (!rebuilt) return std::unexpected(mcp::streamable_http_io_error(std::move(rebuilt).error()));
    return inner_->post(uri, message, std::move(body), std::move(*rebuilt), token);
  }

  base::Result<net::StreamingResponse> get(const std::string& uri, net::Headers headers,
                                           const base::CancellationToken& token) override {
    return inner_->get(uri, std::move(headers), token);
  }

  base::Result<net::HttpResponse> remove(const std::string& uri, net::Headers headers,
                                         std::chrono::milliseconds timeout) override {
    return inner_->remove(uri, std::move(headers), timeout);
  }

 private:
  const std::shared_ptr<HttpSide> inner_;
};

}  // namespace

base::Result<net::Headers> native_identity_headers(const base::Json& message, net::Headers headers) {
  std::erase_if(headers, [](const auto& h) {
    return base::equal_ignoring_ascii_case(h.first, kSessionHeader) ||
           base::equal_ignoring_ascii_case(h.first, kWorkingDirHeader) ||
           base::equal_ignoring_ascii_case(h.first, kAcpSessionHeader);
  });
  if (!message.is_object()) return headers;
  const auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return headers;
  const auto meta = params->find("_meta");
  if (meta == params->end() || !meta->is_object()) return headers;
  for (std::string_view name : {kSessionHeader, kWorkingDirHeader}) {
    const auto value = meta->find(name);
    if (value == meta->end() || !value->is_string()) continue;
    const auto& text = value->get_ref<const std::string&>();
    if (!valid_header_value(text)) return base::fail(fmt::format("invalid header value for {}", name));
    headers.emplace_back(std::string(name), text);
  }
  return headers;
}

std::shared_ptr<HttpSide> native_identity_client(std::shared_ptr<HttpSide> inner) {
  return std::make_shared<NativeIdentityClient>(std::move(inner));
}

}  // namespace nuvex::agents::extension_manager
