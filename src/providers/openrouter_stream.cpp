// One Chat Completions request of OpenRouterProvider: the body with the
// router's own fields, the POST inside the retry loop, the one resend when
// switching reasoning off is refused, and the reply stream.

#include <string>
#include <utility>

#include "base/log.hpp"
#include "provider_types/formats/openai_request.hpp"
#include "provider_types/prompt_cache.hpp"
#include "provider_types/request_log.hpp"
#include "providers/http_status.hpp"
#include "providers/openai_compatible.hpp"
#include "providers/openrouter.hpp"
#include "providers/openrouter_format.hpp"
#include "providers/retried_post.hpp"

namespace nuvex::providers {

namespace {

using base::Json;
using provider_types::ModelConfig;
using provider_types::ProviderError;
using provider_types::ProviderResult;
namespace request_log = provider_types::request_log;

constexpr std::string_view kReasoningMandatory = "Reasoning is mandatory";

}  // namespace

ModelConfig OpenRouterProvider::effective_model_config(const ModelConfig& model_config) const {
  if (!configured_parameters_) return model_config;
  ModelConfig effective = model_config;
  if (!effective.request_params) effective.request_params.emplace();
  return std::move(effective).with_merged_request_params(*configured_parameters_);
}

ProviderResult<net::StreamingResponse> OpenRouterProvider::post_chat_completions(
    const ModelConfig& model_config, const Json& body, const base::CancellationToken& token) const {
  return post_with_retry(*this, {api_client_, "api/v1/chat/completions"}, model_config, body, token);
}

ProviderResult<provider_types::MessageStream> OpenRouterProvider::stream(
    const ModelConfig& model_config, std::string_view system, const std::vector<conversation::Message>& messages,
    const std::vector<mcp::Tool>& tools, const base::CancellationToken& token) const {
  std::string session_id;
  if (session_id_source_) session_id = session_id_source_().value_or("");
  const ModelConfig config = effective_model_config(model_config);
  const std::string& model = config.model_name;

  auto built = formats::create_request(config, system, messages, tools, provider_types::ImageWireFormat::OpenAi, true);
  if (!built) return std::unexpected(ProviderError::from_error(built.error()));
  Json body = std::move(*built);

  if (body.is_object() && !session_id.empty()) {
    body["user"] = session_id;
    body["session_id"] = session_id;
  }
  if (provider_types::CacheSemantics::for_model(name_, model).kind == provider_types::CacheSemantics::Kind::Explicit &&
      !config.prompt_cache_disabled())
    provider_types::apply_chat_payload_breakpoints(body);
  if (model.starts_with("google/gemini")) {
    openrouter_format::escape_dollar_ref_keys(body);
    openrouter_format::add_reasoning_details_to_request(body, messages);
  }
  const bool reasoning_off = openrouter_format::apply_reasoning_config(body, config);
  // The router's own fields win over anything the parameters put there.
  if (body.is_object()) {
    body["transforms"] = Json::array({"middle-out"});
    body["usage"] = {{"include", true}};
  }

  auto opened = request_log::start_log(config, body);
  if (!opened) return std::unexpected(opened.error().to_provider_error());
  request_log::Handle log = std::move(*opened);

  auto response = post_chat_completions(config, body, token);
  if (!response && reasoning_off && response.error().kind() == ProviderError::Kind::RequestFailed &&
      response.error().text().find(kReasoningMandatory) != std::string::npos) {
    base::log::info("The endpoint requires reasoning; retrying once with low effort",
                    {{"model", model}, {"error", response.error().text()}});
    (void)request_log::error(log, response.error());
    body["reasoning"] = {{"effort", "low"}};
    opened = request_log::start_log(config, body);
    if (!opened) return std::unexpected(opened.error().to_provider_error());
    log = std::move(*opened);
    response = post_chat_completions(config, body, token);
  }
  if (!response) {
    (void)request_log::error(log, response.error());
    return std::unexpected(std::move(response).error());
  }
  return stream_openai_compat(std::move(*response), std::move(log));
}

}  // namespace nuvex::providers
