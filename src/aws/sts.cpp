#include "aws/sts.hpp"

#include <fmt/format.h>

#include <pugixml.hpp>

#include "aws/endpoint.hpp"
#include "aws/sigv4.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "net/form_query.hpp"
#include "net/http_status.hpp"

namespace nuvex::aws {

namespace {

constexpr std::string_view kApiVersion = "2011-06-15";

std::string_view local_name(const pugi::xml_node& node) {
  const std::string_view name = node.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The one child element of `parent` named `name`: a missing or a repeated one
// is refused, so no guess is made about which value counts.
base::Result<pugi::xml_node> only_child(const pugi::xml_node& parent, std::string_view name) {
  pugi::xml_node found;
  for (const pugi::xml_node& child : parent.children()) {
    if (child.type() != pugi::node_element || local_name(child) != name) continue;
    if (found) return base::fail(fmt::format("<{}> is given twice in <{}>", name, local_name(parent)));
    found = child;
  }
  if (!found) return base::fail(fmt::format("no <{}> in <{}>", name, local_name(parent)));
  return found;
}

base::Result<std::string> text_of(const pugi::xml_node& parent, std::string_view name) {
  const pugi::xml_node node = NUVEX_TRY(only_child(parent, name));
  std::string text;
  for (const pugi::xml_node& part : node.children()) {
    if (part.type() == pugi::node_pcdata || part.type() == pugi::node_cdata) text += part.value();
    else if (part.type() == pugi::node_element) return base::fail(fmt::format("<{}> holds elements, not text", name));
  }
  return std::string(base::trim_white_space(text));
}

// The document's one root element, which must be named `name`.
base::Result<pugi::xml_node> root_element(const pugi::xml_document& doc, std::string_view name) {
  pugi::xml_node root;
  for (const pugi::xml_node& child : doc.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
      return base::fail("text outside the root element");
    if (child.type() != pugi::node_element) continue;
    if (root) return base::fail("more than one root element");
    root = child;
  }
  if (!root) return base::fail("no root element");
  if (local_name(root) != name) return base::fail(fmt::format("the root element is <{}>, not <{}>", local_name(root), name));
  return root;
}

base::Result<void> parse(pugi::xml_document& doc, std::string_view body) {
  const auto result = doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!result) return base::fail(fmt::format("not XML: {} at offset {}", result.description(), result.offset));
  return {};
}

base::Result<Credentials> read_credentials(std::string_view body, std::string_view action) {
  pugi::xml_document doc;
  NUVEX_TRY(parse(doc, body));
  const auto root = NUVEX_TRY(root_element(doc, fmt::format("{}Response", action)));
  const auto result = NUVEX_TRY(only_child(root, fmt::format("{}Result", action)));
  const auto credentials = NUVEX_TRY(only_child(result, "Credentials"));
  Credentials out{
      .access_key_id = NUVEX_TRY(text_of(credentials, "AccessKeyId")),
      .secret_access_key = NUVEX_TRY(text_of(credentials, "SecretAccessKey")),
      .session_token = NUVEX_TRY(text_of(credentials, "SessionToken")),
      .expiration = std::nullopt,
  };
  if (out.access_key_id.empty() || out.secret_access_key.empty() || out.session_token->empty())
    return base::fail("the credentials are empty");
  const std::string expiration = NUVEX_TRY(text_of(credentials, "Expiration"));
  auto at = base::parse_rfc3339_clamped(expiration);
  if (!at) return base::fail(fmt::format("Expiration is not an RFC 3339 time: {}", expiration));
  out.expiration = *at;
  return out;
}

// "AccessDenied: User ... is not authorized ...", when the body is the
// service's error document.
std::optional<std::string> read_error(std::string_view body) {
  pugi::xml_document doc;
  if (!parse(doc, body)) return std::nullopt;
  auto root = root_element(doc, "ErrorResponse");
  if (!root) return std::nullopt;
  auto error = only_child(*root, "Error");
  if (!error) return std::nullopt;
  auto code = text_of(*error, "Code");
  if (!code) return std::nullopt;
  auto message = text_of(*error, "Message");
  if (!message || message->empty()) return base::to_valid_utf8(*code);
  return base::to_valid_utf8(fmt::format("{}: {}", *code, *message));
}

std::string status_text(int status) {
  const auto reason = net::reason_phrase(status);
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

net::HttpRequest form_post(const StsEndpoint& endpoint, const std::vector<std::pair<std::string, std::string>>& fields) {
  return net::HttpRequest{
      .method = "POST",
      .url = endpoint.url + "/",
      .headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}, {"Accept", "text/xml"}},
      .body = net::form_query(fields),
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kStsTimeout),
      .connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kStsConnectTimeout),
      // The body carries the web identity token or a signed request; neither
      // goes anywhere but the endpoint named.
      .follow_redirects = false,
  };
}

std::vector<std::pair<std::string, std::string>> role_fields(std::string_view action, const RoleRequest& role) {
  std::vector<std::pair<std::string, std::string>> fields{{"Action", std::string(action)},
                                                          {"Version", std::string(kApiVersion)},
                                                          {"RoleArn", role.role_arn},
                                                          {"RoleSessionName", role.session_name}};
  if (role.duration_seconds) fields.emplace_back("DurationSeconds", std::to_string(*role.duration_seconds));
  return fields;
}

base::Result<Credentials> send(const net::HttpRequest& request, std::string_view action, const RoleRequest& role,
                               const net::HttpClient& http, const base::CancellationToken& token) {
  auto response = http.send(request, token);
  if (!response)
    return base::fail(fmt::format("STS {} of role {} failed: {}", action, role.role_arn, response.error().full_message()));
  auto credentials = read_sts_reply(response->status, response->body, action);
  if (!credentials)
    return base::fail(fmt::format("STS {} of role {} {}", action, role.role_arn, credentials.error().message()));
  return credentials;
}

}  // namespace

base::Result<StsEndpoint> sts_endpoint(const Environment& env, const std::optional<std::string>& region) {
  if (!region) {
    return StsEndpoint{NUVEX_TRY(service_endpoint(env, "AWS_ENDPOINT_URL_STS", "https://sts.amazonaws.com", "")),
                       "us-east-1"};
  }
  const std::string_view domain = region->starts_with("cn-") ? "amazonaws.com.cn" : "amazonaws.com";
  return StsEndpoint{
      NUVEX_TRY(service_endpoint(env, "AWS_ENDPOINT_URL_STS", fmt::format("https://sts.{{region}}.{}", domain), *region)),
      *region};
}

base::Result<void> check_session_name(std::string_view name) {
  const bool ok = name.size() >= 2 && name.size() <= 64 && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("+=,.@_-").find(c) != std::string_view::npos;
  });
  if (!ok)
    return base::fail(fmt::format("role session name must be 2 to 64 of letters, digits and +=,.@_-: {}", name));
  return {};
}

base::Result<Credentials> read_sts_reply(int status, std::string_view body, std::string_view action) {
  if (status != 200) {
    if (auto error = read_error(body)) return base::fail(fmt::format("answered status {}: {}", status_text(status), *error));
    return base::fail(fmt::format("answered status {}", status_text(status)));
  }
  auto credentials = read_credentials(body, action);
  if (!credentials) return base::fail(fmt::format("answered no credentials: {}", credentials.error().message()));
  return credentials;
}

base::Result<Credentials> assume_role(const StsEndpoint& endpoint, const RoleRequest& role, const Credentials& source,
                                      const net::HttpClient& http, const base::CancellationToken& token) {
  auto fields = role_fields("AssumeRole", role);
  if (role.external_id) fields.emplace_back("ExternalId", *role.external_id);
  auto request = form_post(endpoint, fields);
  NUVEX_TRY(sign_request(request, source,
                         {.region = endpoint.region, .service = "sts", .time = std::chrono::system_clock::now()}));
  return send(request, "AssumeRole", role, http, token);
}

base::Result<Credentials> assume_role_with_web_identity(const StsEndpoint& endpoint, const RoleRequest& role,
                                                        std::string_view web_identity_token,
                                                        const net::HttpClient& http,
                                                        const base::CancellationToken& token) {
  auto fields = role_fields("AssumeRoleWithWebIdentity", role);
  fields.emplace_back("WebIdentityToken", std::string(web_identity_token));
  return send(form_post(endpoint, fields), "AssumeRoleWithWebIdentity", role, http, token);
}

}  // namespace nuvex::aws
