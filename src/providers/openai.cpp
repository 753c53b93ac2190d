#include "providers/openai.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <span>

#include "base/ascii.hpp"
#include "net/form_query.hpp"
#include "net/url.hpp"
#include "provider_types/diagnostics.hpp"
#include "provider_types/formats/openai_reply.hpp"
#include "provider_types/formats/openai_request.hpp"
#include "provider_types/formats/openai_responses.hpp"
#include "provider_types/formats/openai_responses_records.hpp"
#include "provider_types/formats/openai_responses_request.hpp"
#include "provider_types/model_families.hpp"
#include "provider_types/retry.hpp"
#include "providers/http_status.hpp"
#include "providers/openai_compatible.hpp"
#include "providers/replies/reply_records.hpp"

namespace nuvex::providers {

using base::Result;

namespace {

using net::Url;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_leading(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  return s;
}

std::string_view trim_trailing(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// The parse result of a URL that already carries a scheme; the error is the
// parser's message.
Result<Url> parse_url(const std::string& text) { return Url::parse(text, {.any_scheme = true}); }

// Scheme, user information, host and a non-default port: what the URL
// serializes to before its path.
std::string origin_of(const Url& url) {
  std::string out = url.scheme() + "://";
  if (auto user = url.user()) {
    out += *user;
    if (auto password = url.password()) out += ":" + *password;
    out += "@";
  }
  out += base::ascii_lower(url.host().value_or(""));
  if (auto port = url.port_unless_default()) out += ":" + *port;
  return out;
}

QueryPairs query_pairs(const Url& url) {
  const auto query = url.query();
  return query ? net::parse_form_query(*query) : QueryPairs{};
}

bool is_version_segment(std::string_view s) {
  return s.size() >= 2 && s[0] == 'v' && std::ranges::all_of(s.substr(1), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string ensure_url_scheme(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.find("://") != std::string_view::npos) return std::string(t);
  const std::string_view authority = t.substr(0, t.find_first_of("/?"));
  std::string_view host;
  if (authority.starts_with('[')) host = authority.substr(1, authority.find(']') - 1);
  else host = authority.substr(0, authority.find(':'));
  const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "0.0.0.0";
  return fmt::format("{}://{}", loopback ? "http" : "https", t);
}

Result<ParsedBaseUrl> parse_openai_base_url(std::string_view text) {
  const std::string with_scheme = ensure_url_scheme(text);
  auto url = parse_url(with_scheme);
  if (!url)
    return std::unexpected(std::move(url).error().context(fmt::format("Invalid OPENAI_BASE_URL '{}'", with_scheme)));
  const std::string origin = origin_of(*url);
  QueryPairs query = query_pairs(*url);
  const std::string raw_path = url->path();
  const std::string_view path = trim_trailing(raw_path, '/');
  if (path.empty() || path == "/v1") return ParsedBaseUrl{origin, std::move(query), true};
  if (path.ends_with("/v1")) {
    return ParsedBaseUrl{origin + std::string(path.substr(0, path.size() - 3)), std::move(query), true};
  }
  return ParsedBaseUrl{origin + std::string(path), std::move(query), false};
}

std::string derive_base_path(std::string_view url_path) {
  const std::string_view a = trim_leading(url_path, '/');
  const std::string_view b = trim_trailing(a, '/');
  if (b.empty()) return "v1/chat/completions";
  if (b.ends_with("chat/completions")) return std::string(a);
  const auto slash = b.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? b : b.substr(slash + 1);
  if (is_version_segment(last)) return fmt::format("{}/chat/completions", b);
  return fmt::format("{}/v1/chat/completions", b);
}

HeaderMap parse_custom_headers(std::string text) {
  HeaderMap out;
  std::string_view rest = text;
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      out.insert_or_assign(std::string(trim(piece.substr(0, eq))), std::string(trim(piece.substr(eq + 1))));
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return out;
}

Result<OpenAiProviderBuilder> OpenAiProviderBuilder::try_map_api_client(
    const std::function<Result<ApiClient>(ApiClient)>& f) && {
  api_client_ = NUVEX_TRY(f(std::move(api_client_)));
  return std::move(*this);
}

OpenAiProvider OpenAiProviderBuilder::build() && { return OpenAiProvider(std::move(*this)); }

OpenAiProvider::OpenAiProvider(OpenAiProviderBuilder b)
    : api_client_(std::move(b.api_client_)),
      base_path_(std::move(b.base_path_)),
      name_(std::move(b.name_)),
      organization_(std::move(b.organization_)),
      project_(std::move(b.project_)),
      custom_models_(std::move(b.custom_models_)),
      context_limit_cache_(std::make_shared<ContextLimitCache>()),
      custom_headers_(std::move(b.custom_headers_)),
      supports_streaming_(b.supports_streaming_),
      skip_canonical_filtering_(b.skip_canonical_filtering_),
      preserves_thinking_(b.preserves_thinking_),
      desktop_bridge_(b.desktop_bridge_),
      dynamic_models_(b.dynamic_models_),
      discovery_timeout_(b.discovery_timeout_) {}

bool OpenAiProvider::may_break_replies_mid_text(const provider_types::ModelConfig& model_config) const {
  return desktop_bridge_ && model_config.model_name.starts_with("cr/claude-");
}

std::string OpenAiProvider::normalize_base_path(std::string_view path) {
  std::string normalized;
  if (path.starts_with('/')) {
    normalized = "/";
    path.remove_prefix(1);
  }
  normalized += trim_trailing(path, '/');
  return normalized;
}

bool OpenAiProvider::is_responses_path(std::string_view path) {
  const std::string n = base::ascii_lower(normalize_base_path(path));
  return n.ends_with("responses") || n.find("/responses") != std::string::npos;
}

bool OpenAiProvider::is_chat_completions_path(std::string_view path) {
  return base::ascii_lower(normalize_base_path(path)).find("chat/completions") != std::string::npos;
}

std::string OpenAiProvider::map_base_path(std::string_view base_path, std::string_view target,
                                          std::string_view fallback) {
  std::string n = normalize_base_path(base_path);
  if (n.ends_with(target)) return n;
  if (n.find(fmt::format("/{}", target)) != std::string::npos) return n;
  const auto replace_first = [&](std::string_view what) {
    if (const auto at = n.find(what); at != std::string::npos) n.replace(at, what.size(), target);
    return n;
  };
  if (is_chat_completions_path(n)) return replace_first("chat/completions");
  if (is_responses_path(n)) return replace_first("responses");
  if (n.empty() || !n.starts_with('/')) return std::string(fallback);
  return "/" + std::string(trim_leading(fallback, '/'));
}

Result<OpenAiProviderBuilder> OpenAiProvider::from_declarative_config(declarative::DeclarativeProviderConfig config,
                                                                      std::optional<provider_types::TlsConfig> tls,
                                                                      const ConfigKeyResolver& resolver) {
  std::optional<std::vector<provider_types::ModelInfo>> custom_models = NUVEX_TRY(declarative::declared_models(config));
  NUVEX_TRY(declarative::validate_auth(config));

  std::optional<std::string> api_key;
  if (!config.api_key_env.empty()) {
    auto secret = resolver(config.api_key_env);
    if (secret) {
      api_key = std::move(*secret);
    } else if (config.requires_auth) {
      return base::fail(fmt::format("missing required key {}: {}", config.api_key_env, secret.error().display()));
    }
  }

  auto url = parse_url(ensure_url_scheme(config.base_url));
  if (!url)
    return std::unexpected(std::move(url).error().context(fmt::format("Invalid base URL '{}'", config.base_url)));
  const std::string base_url = origin_of(*url);
  const std::string base_path =
      config.base_path ? std::string(trim_leading(*config.base_path, '/')) : derive_base_path(url->path());

  AuthMethod auth;
  if (api_key && !api_key->empty()) auth.value = AuthMethod::BearerToken{std::move(*api_key)};
  const auto timeout = std::chrono::seconds(config.timeout_seconds.value_or(600));
  auto client = NUVEX_TRY(ApiClient::with_timeout_and_tls(base_url, std::move(auth), timeout, std::move(tls)));
  if (url->query()) client = std::move(client).with_query(query_pairs(*url));
  if (config.headers) client = NUVEX_TRY(std::move(client).with_headers(*config.headers));

  return OpenAiProviderBuilder(std::move(client))
      .base_path(base_path)
      .custom_headers(std::move(config.headers))
      .supports_streaming(config.supports_streaming.value_or(true))
      .name(std::move(config.name))
      .custom_models(std::move(custom_models))
      .dynamic_models(config.dynamic_models)
      .skip_canonical_filtering(config.skip_canonical_filtering)
      .preserves_thinking(config.preserves_thinking);
}

namespace {

using provider_types::ModelConfig;
using provider_types::ModelInfo;
using provider_types::ThinkingEffort;
namespace request_log = provider_types::request_log;

constexpr std::string_view kChatOnlyProviders[] = {"nearai", "pleumrouter", "custom_velmora"};
constexpr std::string_view kMaxTokensProviders[] = {
    "groq",    "kimi",     "cerebras", "lmstudio", "inception", "custom_deepseek",
    "mistral", "moonshot", "nearai",   "ovhcloud"};

bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

// The last member fills the gap, so a body's key order after removals is
// fixed and the same wherever it is logged or compared.
void swap_remove(base::Json& object, const std::string& key) {
  if (!object.is_object() || !object.contains(key)) return;
  auto& members = object.get_ref<base::Json::object_t&>();
  const auto last = std::prev(members.end());
  base::Json out = base::Json::object();
  for (auto it = members.begin(); it != last; ++it) {
    if (it->first == key) {
      out[last->first] = std::move(last->second);
    } else {
      out[it->first] = std::move(it->second);
    }
  }
  object = std::move(out);
}

std::string_view effort_wire_value(ThinkingEffort effort) {
  switch (effort) {
    case ThinkingEffort::Off:
    case ThinkingEffort::Low: return "low";
    case ThinkingEffort::Medium: return "medium";
    case ThinkingEffort::High: return "high";
    case ThinkingEffort::Max: return "xhigh";
  }
  return "low";
}

conversation::ProviderUsage whole_reply_usage(const ModelConfig& config, const base::Json& reply,
                                              conversation::Usage counts) {
  conversation::ProviderUsage usage(config.model_name, counts);
  if (const auto totals = read_loose<WholeReply>(reply); totals && totals->usage) {
    if (auto cost = formats::openai::get_cost(*totals->usage)) {
      usage.cost = *cost;
      usage.cost_source = conversation::CostSource::ProviderReported;
    }
  }
  return usage;
}

}  // namespace

const ModelInfo* OpenAiProvider::declared_model(std::string_view model_name) const {
  if (!custom_models_) return nullptr;
  auto it = std::ranges::find_if(*custom_models_, [&](const ModelInfo& m) { return m.name == model_name; });
  return it == custom_models_->end() ? nullptr : &*it;
}

bool OpenAiProvider::uses_responses_api(std::string_view model_name) const {
  if (listed(kChatOnlyProviders, name_)) return false;
  const std::string path = normalize_base_path(base_path_);
  if (path != "v1/chat/completions") {
    if (is_responses_path(path)) return true;
    if (is_chat_completions_path(path)) return false;
  }
  return provider_types::is_openai_responses_model(model_name);
}

ProviderResult<base::Json> OpenAiProvider::chat_completions_body(const ModelConfig& model_config,
                                                                 const ModelInfo* declared, std::string_view system,
                                                                 const std::vector<conversation::Message>& messages,
                                                                 const std::vector<mcp::Tool>& tools) const {
  const auto declared_format = declared ? declared->thinking_preservation_format : std::nullopt;
  formats::OpenAiFormatOptions options;
  options.emit_reasoning_content = preserves_thinking_ || declared_format.has_value();
  options.send_images = model_config.supports_vision.value_or(false);
  options.thinking_format = declared_format;
  auto built = formats::create_request_with_options(
      model_config, system, messages, tools, provider_types::ImageWireFormat::OpenAi, supports_streaming_, options);
  if (!built) return std::unexpected(ProviderError::from_error(built.error()));
  base::Json body = std::move(*built);

  if (declared && declared->request_params) {
    for (const auto& [key, value] : *declared->request_params) {
      if (key == "model" || key == "stream" || key == "messages" || key == "stream_options") continue;
      body[key] = value;
    }
  }
  if (name_ == "zai_coding_plan" && body.value("stream", base::Json()) == true && !body.contains("tool_stream")) {
    body["tool_stream"] = true;
  }
  if (listed(kMaxTokensProviders, name_) && body.contains("max_completion_tokens")) {
    base::Json limit = body["max_completion_tokens"];
    swap_remove(body, "max_completion_tokens");
    if (!body.contains("max_tokens")) body["max_tokens"] = std::move(limit);
  }
  if (name_ == "pleumrouter" || name_ == "nearai") {
    const auto model = body.find("model");
    const bool keeps_effort = model != body.end() && model->is_string() &&
                              provider_types::is_openai_responses_model(model->get_ref<const std::string&>());
    if (!keeps_effort) swap_remove(body, "reasoning_effort");
    if (auto found = body.find("messages"); found != body.end() && found->is_array()) {
      for (auto& message : *found) {
        if (message.is_object() && message.value("role", base::Json()) == "developer") message["role"] = "system";
      }
    }
  }
  if (name_ == "meta") {
    if (auto effort = model_config.thinking_effort()) {
      body["reasoning_effort"] = effort_wire_value(*effort);
    } else {
      swap_remove(body, "reasoning_effort");
    }
  }
  return body;
}

ProviderResult<net::StreamingResponse> OpenAiProvider::send_with_retry(const ModelConfig& model_config,
                                                                       const std::string& path, const std::string& body,
                                                                       request_log::Handle& log,
                                                                       const base::CancellationToken& token) const {
  auto response = provider_types::diagnostics::native::scope(name_, [&] {
    return provider_types::ProviderRetry::with_retry(
        *this,
        [&]() -> ProviderResult<net::StreamingResponse> {
          auto request = api_client_.request(path).model_headers(model_config);
          if (!request) return std::unexpected(ProviderError::from_error(request.error()));
          auto sent = std::move(*request).streaming(supports_streaming_).response_post_text(body, token);
          if (!sent) return std::unexpected(ProviderError::from_error(sent.error()));
          return handle_status(std::move(*sent), token);
        },
        token);
  });
  // The failure is returned whether or not the log accepts it.
  if (!response) (void)request_log::error(log, response.error());
  return response;
}

ProviderResult<MessageStream> OpenAiProvider::stream(const ModelConfig& model_config, std::string_view system,
                                                     const std::vector<conversation::Message>& messages,
                                                     const std::vector<mcp::Tool>& tools,
                                                     const base::CancellationToken& token) const {
  const ModelInfo* declared = declared_model(model_config.model_name);
  ModelConfig effective = model_config;
  if (declared && declared->supports_vision && declared->supports_vision != model_config.supports_vision) {
    effective.supports_vision = declared->supports_vision;
  }

  if (uses_responses_api(effective.model_name)) {
    auto body = formats::create_responses_request(effective, system, messages, tools);
    if (!body) return std::unexpected(ProviderError::from_error(body.error()));
    (*body)["stream"] = supports_streaming_;
    return stream_responses_payload(effective, *body, token);
  }
  auto body = chat_completions_body(effective, declared, system, messages, tools);
  if (!body) return std::unexpected(std::move(body).error());
  return stream_chat_payload(effective, *body, token);
}

ProviderResult<MessageStream> OpenAiProvider::stream_responses_payload(const ModelConfig& model_config,
                                                                       const base::Json& body,
                                                                       const base::CancellationToken& token) const {
  auto opened = request_log::start_log_with_text(model_config, body);
  if (!opened) return std::unexpected(opened.error().to_provider_error());
  request_log::Handle log = std::move(opened->handle);

  auto response =
      send_with_retry(model_config, map_base_path(base_path_, "responses", "v1/responses"), opened->text, log, token);
  if (!response) return std::unexpected(std::move(response).error());
  if (supports_streaming_) return stream_responses_compat(std::move(*response), std::move(log));

  auto document = read_json_response(std::move(*response), token);
  if (!document) return std::unexpected(std::move(document).error());
  base::Json consumed = *document;
  auto typed = formats::from_json(consumed, base::Tag<formats::ResponsesApiResponse>{});
  if (!typed) {
    return std::unexpected(
        ProviderError::execution_error("Failed to parse responses API response: " + typed.error().message()));
  }
  auto message = formats::responses_api_to_message(*typed);
  if (!message) return std::unexpected(ProviderError::from_error(message.error()));

  auto usage = whole_reply_usage(model_config, *document, formats::get_responses_usage(*typed));
  usage.response_id = typed->id;
  const auto reason = document->is_object()
                          ? document->value(base::Json::json_pointer("/incomplete_details/reason"), base::Json())
                          : base::Json();
  usage.finish_reasons = std::vector<std::string>{reason.is_string() ? reason.get<std::string>() : typed->status};

  if (auto written = request_log::write(log, *message, usage.usage); !written) {
    return std::unexpected(written.error().to_provider_error());
  }
  return provider_types::stream_from_single_message(std::move(*message), std::move(usage));
}

ProviderResult<MessageStream> OpenAiProvider::stream_chat_payload(const ModelConfig& model_config,
                                                                  const base::Json& body,
                                                                  const base::CancellationToken& token) const {
  auto opened = request_log::start_log_with_text(model_config, body);
  if (!opened) return std::unexpected(opened.error().to_provider_error());
  request_log::Handle log = std::move(opened->handle);

  auto response = send_with_retry(model_config, base_path_, opened->text, log, token);
  if (!response) return std::unexpected(std::move(response).error());
  if (supports_streaming_) return stream_openai_compat(std::move(*response), std::move(log));

  auto document = read_json_response(std::move(*response), token);
  if (!document) return std::unexpected(std::move(document).error());
  auto message = formats::openai::response_to_message(*document);
  if (!message) {
    return std::unexpected(ProviderError::request_failed("Failed to parse message: " + message.error().message()));
  }
  const auto totals = read_loose<WholeReply>(*document);
  auto usage = whole_reply_usage(model_config, *document,
                                 formats::openai::get_usage(totals && totals->usage ? *totals->usage : base::Json()));
  formats::openai::record_response_metadata(usage, *document);

  if (auto written = request_log::write(log, *message, usage.usage); !written) {
    return std::unexpected(written.error().to_provider_error());
  }
  return provider_types::stream_from_single_message(std::move(*message), std::move(usage));
}

}  // namespace nuvex::providers
