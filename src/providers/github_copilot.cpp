#include "providers/github_copilot.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "base/record_codec.hpp"
#include "provider_types/formats/openai_reply.hpp"
#include "provider_types/formats/openai_request.hpp"
#include "provider_types/formats/openai_responses_request.hpp"
#include "provider_types/model_families.hpp"
#include "provider_types/request_log.hpp"
#include "provider_types/retry.hpp"
#include "providers/http_status.hpp"
#include "providers/openai_compatible.hpp"
#include "providers/replies/reply_records.hpp"
#include "providers/utils.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {

namespace github_copilot {

constinit const base::TaskLocal<bool> IS_AGENT_CALL;

namespace {

constexpr std::array<std::string_view, 6> kStreamingPrefixes{
    "gpt-4.1", "gpt-4o", "grok-code-fast-1", "gemini-2.5-pro", "gemini-3-flash-preview", "gemini-3.1-pro-preview"};

bool is_tool_response(const conversation::MessageContentBlock& block) {
  return block.as<conversation::ToolResponse>() != nullptr;
}

bool carries_image(const conversation::MessageContentBlock& block) {
  if (block.as<mcp::ImageContent>()) return true;
  const auto* response = block.as<conversation::ToolResponse>();
  if (!response || !response->tool_result) return false;
  return std::ranges::any_of(response->tool_result->content,
                             [](const mcp::Content& item) { return std::holds_alternative<mcp::ImageContent>(item); });
}

// The models list; its entries are model names or {"id": ...} objects.
struct CopilotModelList {
  Loose<std::vector<base::Json>> data;
};
constexpr auto kCopilotModelList =
    base::codec::record<CopilotModelList>("CopilotModelList", base::codec::defaulted("data", &CopilotModelList::data))
        .objects_only();
base::Result<CopilotModelList> from_json(base::Json& v, base::Tag<CopilotModelList>) {
  return base::codec::read(kCopilotModelList, v);
}

// How far a whole reply's choices are read to find the one that calls tools.
struct ChoiceMessage {
  Loose<std::vector<base::Json>> tool_calls;
};
struct ReplyChoice {
  Loose<ChoiceMessage> message;
};
struct ReplyChoices {
  Loose<std::vector<Loose<ReplyChoice>>> choices;
};
constexpr auto kChoiceMessage =
    base::codec::record<ChoiceMessage>("ChoiceMessage", base::codec::defaulted("tool_calls", &ChoiceMessage::tool_calls))
        .objects_only();
constexpr auto kReplyChoice =
    base::codec::record<ReplyChoice>("ReplyChoice", base::codec::defaulted("message", &ReplyChoice::message))
        .objects_only();
constexpr auto kReplyChoices =
    base::codec::record<ReplyChoices>("ReplyChoices", base::codec::defaulted("choices", &ReplyChoices::choices))
        .objects_only();
base::Result<ChoiceMessage> from_json(base::Json& v, base::Tag<ChoiceMessage>) {
  return base::codec::read(kChoiceMessage, v);
}
base::Result<ReplyChoice> from_json(base::Json& v, base::Tag<ReplyChoice>) { return base::codec::read(kReplyChoice, v); }
base::Result<ReplyChoices> from_json(base::Json& v, base::Tag<ReplyChoices>) {
  return base::codec::read(kReplyChoices, v);
}

bool has_calls(const Loose<ReplyChoice>& choice) {
  return choice && choice->message && choice->message->tool_calls && !choice->message->tool_calls->empty();
}

}  // namespace

Route route_for(std::string_view model_name) {
  if (provider_types::is_openai_responses_model(model_name)) return Route::Responses;
  if (std::ranges::any_of(kStreamingPrefixes, [&](std::string_view p) { return model_name.starts_with(p); }))
    return Route::StreamedChat;
  return Route::SingleChat;
}

RequestFlags request_flags(const std::vector<conversation::Message>& messages) {
  RequestFlags flags;
  const bool* agent = IS_AGENT_CALL.get();
  const bool last_is_tool_result =
      !messages.empty() && std::ranges::any_of(messages.back().content, is_tool_response);
  flags.user_initiated = !last_is_tool_result && !(agent && *agent);
  flags.vision = std::ranges::any_of(messages, [](const conversation::Message& m) {
    return std::ranges::any_of(m.content, carries_image);
  });
  return flags;
}

base::Json promote_tool_choice(base::Json reply) {
  const auto read = read_loose<ReplyChoices>(reply);
  if (!read || !read->choices) return reply;
  const auto& listed = *read->choices;
  const auto found = std::ranges::find_if(listed, has_calls);
  if (found == listed.end() || found == listed.begin()) return reply;
  // The choices read are the reply's own, one for one; the reply itself is reordered.
  auto& items = reply["choices"].get_ref<base::Json::array_t&>();
  const auto at = items.begin() + (found - listed.begin());
  std::rotate(items.begin(), at, at + 1);
  return reply;
}

provider_types::ProviderResult<std::vector<std::string>> model_names(const base::Json& reply) {
  const auto listing = read_loose<CopilotModelList>(reply);
  if (!listing || !listing->data)
    return std::unexpected(
        provider_types::ProviderError::request_failed("Missing 'data' array in GitHub Copilot models response"));
  std::vector<std::string> names;
  for (auto& entry : *listing->data) {
    if (auto name = read_loose<std::string>(entry)) names.push_back(std::move(*name));
    else if (auto model = read_loose<ModelEntry>(entry); model && model->id) names.push_back(std::move(*model->id));
  }
  std::stable_sort(names.begin(), names.end());
  return names;
}

std::filesystem::path token_cache_path(std::string_view host) { return DiskCache(normalize_host(host)).path(); }

}  // namespace github_copilot

namespace {

using base::Json;
using provider_types::ModelConfig;
using provider_types::ProviderError;
using provider_types::ProviderResult;
namespace request_log = provider_types::request_log;
namespace gc = github_copilot;

constexpr const char* kName = "github_copilot";
constexpr const char* kDisplayName = "GitHub Copilot";

HeaderMap chat_headers(gc::RequestFlags flags) {
  HeaderMap headers;
  for (auto& [name, value] : gc::get_github_headers()) headers.emplace(std::move(name), std::move(value));
  if (flags.vision) headers.emplace("Copilot-Vision-Request", "true");
  headers.emplace("X-Initiator", flags.user_initiated ? "user" : "agent");
  return headers;
}

}  // namespace

provider_types::ProviderMetadata GithubCopilotProvider::metadata() {
  canonical::ProviderSetupMetadata setup{.setup_method = canonical::ProviderSetupMethod::OauthDeviceCode, .native_connect_query = "GitHub Copilot", .setup_capabilities = {.auth = true}};
  return provider_types::ProviderMetadata(
             kName, kDisplayName, "GitHub Copilot. Run `nuvex configure` and select copilot to set up.", "gpt-4.1",
             {"claude-haiku-4.5", "claude-opus-4.5", "claude-opus-4.6", "claude-opus-4.7", "claude-sonnet-4",
              "claude-sonnet-4.5", "claude-sonnet-4.6", "gemini-2.5-pro", "gemini-3-flash-preview",
              "gemini-3.1-pro-preview", "gpt-4.1", "gpt-4o", "grok-code-fast-1", "gpt-5-mini", "gpt-5.2",
              "gpt-5.2-codex", "gpt-5.3-codex", "gpt-5.4", "gpt-5.4-mini", "gpt-5.5"},
             "https://docs.github.com/en/copilot/using-github-copilot/ai-models",
             {
                 provider_types::ConfigKey::new_oauth_device_code("GITHUB_COPILOT_TOKEN", true, true, std::nullopt),
                 provider_types::ConfigKey("GITHUB_COPILOT_HOST", false, false, std::nullopt),
                 provider_types::ConfigKey("GITHUB_COPILOT_CLIENT_ID", false, false, std::nullopt),
                 provider_types::ConfigKey("GITHUB_COPILOT_TOKEN_URL", false, false, std::nullopt),
             })
      .with_setup(std::move(setup));
}

base::Result<std::shared_ptr<provider_types::Provider>> GithubCopilotProvider::from_env(
    std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig> tls) {
  auto settings = NUVEX_TRY(gc::CopilotSettings::from_config(config::Config::global()));
  return std::make_shared<GithubCopilotProvider>(
      std::make_shared<const gc::CopilotCredentials>(std::move(settings), std::move(tls)));
}

base::Result<void> GithubCopilotProvider::cleanup() {
  auto host =
      config::Config::global().get_param<std::string>("GITHUB_COPILOT_HOST").value_or(std::string(gc::kDefaultHost));
  return gc::DiskCache(gc::normalize_host(host)).clear();
}

ProviderResult<net::StreamingResponse> GithubCopilotProvider::post(std::string_view path,
                                                                   const ModelConfig& model_config,
                                                                   const Json& payload, gc::RequestFlags flags,
                                                                   bool streaming,
                                                                   const base::CancellationToken& token) const {
  return credentials_->request_with_token_retry(
      chat_headers(flags),
      [&](const ApiClient& client) -> base::Result<net::StreamingResponse> {
        auto request = NUVEX_TRY(client.request(path).model_headers(model_config));
        return std::move(request).streaming(streaming).response_post(payload, token);
      },
      token);
}

ProviderResult<provider_types::MessageStream> GithubCopilotProvider::stream(
    const ModelConfig& model_config, std::string_view system, const std::vector<conversation::Message>& messages,
    const std::vector<mcp::Tool>& tools, const base::CancellationToken& token) const {
  const auto flags = gc::request_flags(messages);
  const auto route = gc::route_for(model_config.model_name);

  Json body;
  if (route == gc::Route::Responses) {
    auto built = formats::create_responses_request(model_config, system, messages, tools);
    if (!built) return std::unexpected(ProviderError::request_failed(built.error().message()));
    body = std::move(*built);
    body["stream"] = true;
  } else {
    auto built = formats::create_request(model_config, system, messages, tools, provider_types::ImageWireFormat::OpenAi,
                                         route == gc::Route::StreamedChat);
    if (!built) return std::unexpected(ProviderError::from_error(built.error()));
    body = std::move(*built);
  }

  auto opened = request_log::start_log(model_config, body);
  if (!opened) return std::unexpected(opened.error().to_provider_error());
  request_log::Handle log = std::move(*opened);
  const std::string_view path = route == gc::Route::Responses ? "responses" : "chat/completions";

  if (route != gc::Route::SingleChat) {
    auto response = provider_types::ProviderRetry::with_retry(
        *this,
        [&]() -> ProviderResult<net::StreamingResponse> {
          auto sent = NUVEX_TRY(post(path, model_config, body, flags, true, token));
          return handle_status_with_limit(std::move(sent), kDefaultBodyLimit, token);
        },
        token);
    if (!response) {
      (void)request_log::error(log, response.error());
      return std::unexpected(std::move(response).error());
    }
    return route == gc::Route::Responses ? stream_responses_compat(std::move(*response), std::move(log))
                                         : stream_openai_compat(std::move(*response), std::move(log));
  }

  auto response = provider_types::ProviderRetry::with_retry(
      *this, [&] { return post(path, model_config, body, flags, false, token); }, token);
  if (!response) return std::unexpected(std::move(response).error());
  auto document = handle_response(std::move(*response), token);
  if (!document) return std::unexpected(std::move(document).error());
  Json reply = gc::promote_tool_choice(std::move(*document));
  auto message = formats::openai::response_to_message(reply);
  if (!message) return std::unexpected(ProviderError::from_error(message.error()));
  conversation::Usage usage;
  if (const auto totals = read_loose<WholeReply>(reply); totals && totals->usage) {
    usage = formats::openai::get_usage(*totals->usage);
  } else {
    base::log::debug("Failed to get usage data");
  }
  conversation::ProviderUsage provider_usage(get_model(reply), usage);
  if (auto written = request_log::write(log, reply, usage); !written)
    return std::unexpected(written.error().to_provider_error());
  return provider_types::stream_from_single_message(std::move(*message), std::move(provider_usage));
}

ProviderResult<std::pair<conversation::Message, conversation::ProviderUsage>> GithubCopilotProvider::complete(
    const ModelConfig& model_config, std::string_view system, const std::vector<conversation::Message>& messages,
    const std::vector<mcp::Tool>& tools, const base::CancellationToken& token) const {
  base::TaskLocal<bool>::Scope agent(gc::IS_AGENT_CALL, true);
  return Provider::complete(model_config, system, messages, tools, token);
}

ProviderResult<std::vector<std::string>> GithubCopilotProvider::fetch_supported_models(
    const base::CancellationToken& token) const {
  const HeaderMap headers{
      {"accept", "application/json"}, {"content-type", "application/json"}, {"Copilot-Integration-Id", "vscode-chat"}};
  auto response = credentials_->request_with_token_retry(
      headers, [&](const ApiClient& client) { return client.request("models").response_get(token); }, token);
  if (!response) return std::unexpected(std::move(response).error());
  auto accepted = handle_status_with_limit(std::move(*response), kDefaultBodyLimit, token);
  if (!accepted) return std::unexpected(std::move(accepted).error());
  auto document = read_json_response_with_limit(std::move(*accepted), kDefaultBodyLimit, token);
  if (!document) return std::unexpected(std::move(document).error());
  return gc::model_names(*document);
}

ProviderResult<void> GithubCopilotProvider::configure_oauth(const base::CancellationToken& token) const {
  return credentials_->configure_oauth(token);
}

}  // namespace nuvex::providers
