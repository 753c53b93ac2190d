#include "providers/snowflake.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/record_codec.hpp"
#include "net/url.hpp"
#include "provider_types/formats/snowflake.hpp"
#include "provider_types/request_log.hpp"
#include "provider_types/retry.hpp"
#include "providers/hosted.hpp"
#include "providers/http_status.hpp"
#include "providers/replies/reply_records.hpp"
#include "providers/utils.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {

namespace {

using base::Json;
using provider_types::ModelConfig;
using provider_types::ProviderError;
using provider_types::ProviderResult;
namespace request_log = provider_types::request_log;

constexpr const char* kName = "snowflake";
constexpr const char* kDisplayName = "Snowflake";
constexpr std::string_view kAccountDomain = "snowflakecomputing.com";
constexpr const char* kInferencePath = "api/v2/cortex/inference:complete";

const std::vector<std::string>& known_models() {
  static const std::vector<std::string> models = {"claude-sonnet-4-5", "claude-haiku-4-5",  "claude-4-sonnet",
                                                  "claude-4-opus",     "claude-3-7-sonnet", "claude-3-5-sonnet"};
  return models;
}

// A setting, else a secret, else the store's not-found error naming both.
base::Result<std::string> setting_or_secret(const config::Config& config, std::string_view key) {
  if (auto value = config.get_param<std::string>(key)) return std::move(*value);
  if (auto value = config.get_secret<std::string>(key)) return std::move(*value);
  return std::unexpected(
      config::ConfigError::not_found(fmt::format("Did not find {} in either config file or keyring", key))
          .into_error());
}

bool is_2xx(int status) { return status >= 200 && status <= 299; }

struct ToolPieces {
  std::string id;
  std::string name;
  std::string input;
};

const std::string* text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// A success status whose body is {"code": ..., "message": ...} is a refusal.
struct CortexRefusal {
  Loose<std::string> code;
  Loose<std::string> message;
};
constexpr auto kCortexRefusal =
    base::codec::record<CortexRefusal>("CortexRefusal", base::codec::defaulted("code", &CortexRefusal::code),
                                       base::codec::defaulted("message", &CortexRefusal::message))
        .objects_only();
base::Result<CortexRefusal> from_json(Json& v, base::Tag<CortexRefusal>) { return base::codec::read(kCortexRefusal, v); }

}  // namespace

std::string snowflake::account_domain() {
  auto domain = config::Config::global().get_param<std::string>("SNOWFLAKE_ACCOUNT_DOMAIN");
  if (!domain || domain->empty()) return std::string(kAccountDomain);
  return base::ascii_lower(*domain);
}

base::Result<std::string> snowflake::normalize_host(std::string_view host, std::string_view domain) {
  std::string text = base::ascii_lower(host);
  // The domain goes after the host name, whatever else was written around
  // it: a scheme, a port and a path stay where they are.
  const auto scheme_end = text.find("://");
  const std::size_t authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const std::size_t authority_end = std::min(text.find_first_of("/?#", authority), text.size());
  std::size_t name_start = authority;
  if (const auto at = text.rfind('@', authority_end); at != std::string::npos && at >= authority) name_start = at + 1;
  const std::size_t name_end = std::min(text.find(':', name_start), authority_end);
  const std::string_view name = std::string_view(text).substr(name_start, name_end - name_start);
  const std::string under = "." + std::string(domain);
  if (!name.empty() && name != domain && !name.ends_with(under)) text.insert(name_end, under);
  if (!text.starts_with("https://") && !text.starts_with("http://")) text = "https://" + text;
  auto url = net::Url::parse(text);
  if (!url) return std::unexpected(url.error());
  if (url->scheme() != "https") return base::fail("Snowflake host must use HTTPS");
  return text;
}

Json snowflake::fold_events(std::string_view body) {
  std::string text;
  std::vector<ToolPieces> tools;
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("data: ")) continue;
    auto event = base::parse_json(line.substr(6));
    if (!event || !event->is_object()) continue;
    auto choices = event->find("choices");
    if (choices == event->end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) continue;
    auto delta = (*choices)[0].find("delta");
    if (delta == (*choices)[0].end() || !delta->is_object()) continue;
    bool had_text = false;
    if (auto list = delta->find("content_list"); list != delta->end() && list->is_array()) {
      for (const auto& item : *list) {
        if (!item.is_object()) continue;
        if (const auto* type = text_member(item, "type"); type && *type == "text") {
          if (const auto* piece = text_member(item, "text")) {
            text += *piece;
            had_text = true;
          }
          continue;
        }
        // A piece naming a call opens it (or returns to it); one without an
        // id continues the call before it.
        const auto* id = text_member(item, "tool_use_id");
        ToolPieces* call = nullptr;
        if (id && !id->empty()) {
          for (auto& known : tools)
            if (known.id == *id) call = &known;
          if (!call && !tools.empty() && tools.back().id.empty()) {
            call = &tools.back();
            call->id = *id;
          }
          if (!call) call = &tools.emplace_back(ToolPieces{*id, {}, {}});
        } else {
          call = tools.empty() ? &tools.emplace_back() : &tools.back();
        }
        if (const auto* name = text_member(item, "name")) call->name += *name;
        if (const auto* input = text_member(item, "input")) call->input += *input;
      }
    }
    if (!had_text) {
      if (const auto* content = text_member(*delta, "content")) text += *content;
    }
  }

  Json content_list = Json::array();
  if (!text.empty()) content_list.push_back(Json{{"type", "text"}, {"text", text}});
  for (const auto& call : tools) {
    if (call.id.empty() || call.name.empty()) continue;
    Json input = Json::object();
    if (!call.input.empty()) {
      auto parsed = base::parse_json(call.input);
      input = parsed ? std::move(*parsed) : Json{{"raw_input", call.input}};
    }
    content_list.push_back(
        Json{{"type", "tool_use"}, {"tool_use_id", call.id}, {"name", call.name}, {"input", std::move(input)}});
  }
  if (content_list.empty()) content_list.push_back(Json{{"type", "text"}, {"text", ""}});
  return Json{{"role", "assistant"}, {"content", std::move(text)}, {"content_list", std::move(content_list)}};
}

base::Result<std::shared_ptr<SnowflakeProvider>> SnowflakeProvider::create(
    std::string_view host, std::string token, std::optional<provider_types::TlsConfig> tls,
    std::shared_ptr<const session_context::RequestHook> session_hook) {
  auto base_url = NUVEX_TRY(snowflake::normalize_host(host, snowflake::account_domain()));
  auto client = NUVEX_TRY(ApiClient::with_timeout_and_tls(std::move(base_url), {AuthMethod::BearerToken{std::move(token)}},
                                                          kDefaultApiTimeout, std::move(tls)));
  client = NUVEX_TRY(std::move(client).with_https_only());
  if (session_hook) client = std::move(client).with_request_builder(session_id_hook(std::move(session_hook)));
  client = NUVEX_TRY(std::move(client).with_header("User-Agent", "nuvex"));
  return std::shared_ptr<SnowflakeProvider>(new SnowflakeProvider(std::move(client)));
}

provider_types::ProviderMetadata SnowflakeProvider::metadata() {
  return provider_types::ProviderMetadata(
      kName, kDisplayName, "Access the latest models using Snowflake Cortex services.", "claude-sonnet-4-5",
      known_models(), "https://docs.snowflake.com/en/user-guide/snowflake-cortex/llm-functions",
      {
          provider_types::ConfigKey("SNOWFLAKE_HOST", true, false, std::nullopt, true),
          provider_types::ConfigKey("SNOWFLAKE_TOKEN", true, true, std::nullopt, true),
      });
}

ProviderResult<Json> SnowflakeProvider::post(const ModelConfig& model_config, const Json& body,
                                             const base::CancellationToken& token) const {
  auto request = api_client_.request(kInferencePath).model_headers(model_config);
  if (!request) return std::unexpected(ProviderError::from_error(request.error()));
  auto sent = std::move(*request).streaming(true).response_post(body, token);
  if (!sent) return std::unexpected(ProviderError::from_error(sent.error()));
  const int status = sent->status;
  const std::string url = sanitize_url(sent->url);
  // A copy: the header's text goes with the response once its body is read.
  std::optional<std::string> content_type;
  if (auto header = sent->header("content-type")) content_type.emplace(*header);
  const std::string type = content_type ? base::ascii_lower(*content_type) : std::string();

  std::string text;
  if (is_2xx(status) && type.find("json") == std::string::npos) {
    auto bytes = read_response_body_with_limit(std::move(*sent), kDefaultBodyLimit, token);
    if (!bytes) {
      // A reply cut short is no empty answer: the attempt failed on the way.
      if (bytes.error().kind() == ProviderError::Kind::RequestFailed &&
          bytes.error().text().starts_with("Failed to read response body")) {
        return std::unexpected(ProviderError::network_error(bytes.error().text()));
      }
      return std::unexpected(std::move(bytes).error());
    }
    text = decode_body_text(*bytes, content_type);
  } else {
    text = read_error_body(std::move(*sent), token).value_or(std::string());
  }

  std::optional<Json> payload;
  if (auto parsed = base::parse_json(text)) payload = std::move(*parsed);
  if (auto refusal = is_2xx(status) && payload ? read_loose<CortexRefusal>(*payload) : std::nullopt;
      refusal && refusal->code.present) {
    return std::unexpected(ProviderError::request_failed(fmt::format("{} - {}", refusal->code ? *refusal->code : "Unknown code",
                                                                     refusal->message ? *refusal->message : "Unknown message")));
  }
  if (!is_2xx(status)) return std::unexpected(map_http_error_to_provider_error(status, payload, url));
  return snowflake::fold_events(text);
}

ProviderResult<provider_types::MessageStream> SnowflakeProvider::stream(
    const ModelConfig& model_config, std::string_view system, const std::vector<conversation::Message>& messages,
    const std::vector<mcp::Tool>& tools, const base::CancellationToken& token) const {
  auto body = formats::snowflake::create_request(model_config, system, messages, tools);
  if (!body) return std::unexpected(ProviderError::from_error(body.error()));
  auto opened = request_log::start_log(model_config, *body);
  if (!opened) return std::unexpected(opened.error().to_provider_error());
  request_log::Handle log = std::move(*opened);
  auto reply = provider_types::ProviderRetry::with_retry(
      *this, [&]() -> ProviderResult<Json> { return post(model_config, *body, token); }, token);
  if (!reply) {
    (void)request_log::error(log, reply.error());
    return std::unexpected(std::move(reply).error());
  }
  auto message = formats::snowflake::response_to_message(*reply);
  if (!message) return std::unexpected(ProviderError::from_error(message.error()));
  const auto usage = formats::snowflake::get_usage(*reply);
  if (auto written = request_log::write(log, *reply, usage); !written) {
    return std::unexpected(written.error().to_provider_error());
  }
  return provider_types::stream_from_single_message(std::move(*message),
                                                    conversation::ProviderUsage(get_model(*reply), usage));
}

ProviderResult<std::vector<std::string>> SnowflakeProvider::fetch_supported_models(
    const base::CancellationToken&) const {
  return known_models();
}

provider_types::ProviderMetadata SnowflakeProviderDef::metadata() {
  canonical::ProviderSetupMetadata setup{
      .setup_method = canonical::ProviderSetupMethod::ConfigFields,
      .group = canonical::ProviderSetupGroup::Additional,
      .field_overrides =
          {
              {"SNOWFLAKE_HOST", "Host URL", "https://your-account.snowflakecomputing.com"},
              {"SNOWFLAKE_TOKEN", "Access Token", "Paste your access token"},
          },
  };
  return SnowflakeProvider::metadata().with_setup(std::move(setup));
}

base::Result<std::shared_ptr<provider_types::Provider>> SnowflakeProviderDef::from_env(
    std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig> tls) {
  const auto& config = config::Config::global();
  auto host = NUVEX_TRY(setting_or_secret(config, "SNOWFLAKE_HOST"));
  auto token = NUVEX_TRY(setting_or_secret(config, "SNOWFLAKE_TOKEN"));
  return NUVEX_TRY(SnowflakeProvider::create(host, std::move(token), std::move(tls),
                                             session_context::session_id_request_builder()));
}

}  // namespace nuvex::providers
