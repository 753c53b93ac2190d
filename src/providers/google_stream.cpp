// One streamGenerateContent request of GoogleProvider: the body, the POST
// inside the retry loop, and the reply stream with its log records.

#include <string>
#include <utility>

#include "net/form_query.hpp"
#include "provider_types/formats/google_request.hpp"
#include "provider_types/formats/google_stream.hpp"
#include "provider_types/request_log.hpp"
#include "providers/google.hpp"
#include "providers/http_status.hpp"
#include "providers/openai_compatible.hpp"
#include "providers/retried_post.hpp"

namespace nuvex::providers {

namespace {

using provider_types::MessageStream;
using provider_types::ModelConfig;
using provider_types::ProviderError;
using provider_types::ProviderResult;
namespace request_log = provider_types::request_log;

// The model name is encoded as one path segment: a "/" in it would name
// another resource, and a "?" or "#" would cut off the action and the
// "alt=sse" that asks for an event stream.
std::string stream_path(std::string_view model_name) {
  return "v1beta/models/" + net::percent_encode(model_name) + ":streamGenerateContent?alt=sse";
}

}  // namespace

ProviderResult<MessageStream> GoogleProvider::stream(const ModelConfig& model_config, std::string_view system,
                                                     const std::vector<conversation::Message>& messages,
                                                     const std::vector<mcp::Tool>& tools,
                                                     const base::CancellationToken& token) const {
  auto body =
      formats::google::create_request_with_thinking_budget(model_config, system, messages, tools, thinking_budget_);
  if (!body) return std::unexpected(ProviderError::from_error(body.error()));
  auto opened = request_log::start_log(model_config, *body);
  if (!opened) return std::unexpected(opened.error().to_provider_error());
  request_log::Handle log = std::move(*opened);

  const std::string path = stream_path(model_config.model_name);
  auto response = post_logged_with_retry(*this, {api_client_, path}, model_config, *body, log, token);
  if (!response) return std::unexpected(std::move(response).error());
  return logged(formats::google::response_to_streaming_message_from_lines(reply_lines(std::move(*response))),
                std::move(log));
}

}  // namespace nuvex::providers
