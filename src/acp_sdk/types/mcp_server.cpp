#include "acp_sdk/types/mcp_server.hpp"

#include "acp_sdk/types/tagging.hpp"
#include "base/record_codec.hpp"

namespace nuvex::acp_sdk {

namespace codec = base::codec;

namespace {

constexpr auto kEnvVariable = codec::record<EnvVariable>("EnvVariable", codec::required("name", &EnvVariable::name),
                                                         codec::required("value", &EnvVariable::value),
                                                         codec::optional("_meta", &EnvVariable::meta));

constexpr auto kHttpHeader = codec::record<HttpHeader>("HttpHeader", codec::required("name", &HttpHeader::name),
                                                       codec::required("value", &HttpHeader::value),
                                                       codec::optional("_meta", &HttpHeader::meta));

constexpr auto kStdio = codec::record<McpServerStdio>(
    "McpServerStdio", codec::required("name", &McpServerStdio::name),
    codec::required("command", &McpServerStdio::command), codec::required("args", &McpServerStdio::args),
    codec::required("env", &McpServerStdio::env), codec::optional("_meta", &McpServerStdio::meta));

constexpr auto kHttp = codec::record<McpServerHttp>(
    "McpServerHttp", codec::required("name", &McpServerHttp::name), codec::required("url", &McpServerHttp::url),
    codec::required("headers", &McpServerHttp::headers), codec::optional("_meta", &McpServerHttp::meta));

constexpr auto kSse = codec::record<McpServerSse>(
    "McpServerSse", codec::required("name", &McpServerSse::name), codec::required("url", &McpServerSse::url),
    codec::required("headers", &McpServerSse::headers), codec::optional("_meta", &McpServerSse::meta));

constexpr auto kAcp = codec::record<McpServerAcp>("McpServerAcp", codec::required("name", &McpServerAcp::name),
                                                  codec::required("serverId", &McpServerAcp::server_id),
                                                  codec::optional("_meta", &McpServerAcp::meta));

}  // namespace

Json to_json(const EnvVariable& v) { return codec::write(kEnvVariable, v); }
Result<EnvVariable> from_json(Json& v, Tag<EnvVariable>) { return codec::read(kEnvVariable, v); }
Json to_json(const HttpHeader& v) { return codec::write(kHttpHeader, v); }
Result<HttpHeader> from_json(Json& v, Tag<HttpHeader>) { return codec::read(kHttpHeader, v); }

Json to_json(const McpServer& v) {
  return std::visit(
      [](const auto& server) -> Json {
        using S = std::decay_t<decltype(server)>;
        if constexpr (std::is_same_v<S, McpServerStdio>) return codec::write(kStdio, server);
        if constexpr (std::is_same_v<S, McpServerHttp>)
          return detail::with_tag("type", "http", codec::write(kHttp, server));
        if constexpr (std::is_same_v<S, McpServerSse>)
          return detail::with_tag("type", "sse", codec::write(kSse, server));
        if constexpr (std::is_same_v<S, McpServerAcp>)
          return detail::with_tag("type", "acp", codec::write(kAcp, server));
      },
      v);
}

// "http", "sse" and "acp" are tagged; every agent takes stdio, the kind
// written without a tag, so any other object is read as stdio.
Result<McpServer> from_json(Json& v, Tag<McpServer>) {
  if (const std::string* type = detail::tag_text(v, "type")) {
    if (*type == "http") return McpServer(NUVEX_TRY(codec::read(kHttp, v)));
    if (*type == "sse") return McpServer(NUVEX_TRY(codec::read(kSse, v)));
    if (*type == "acp") return McpServer(NUVEX_TRY(codec::read(kAcp, v)));
  }
  return McpServer(NUVEX_TRY(codec::read(kStdio, v)));
}

}  // namespace nuvex::acp_sdk
