// The readers of the hosted gateways' replies: LiteLLM's "model/info",
// Tetrate's error documents, NanoGPT's model listing and Ollama's
// "api/show". Whatever the body, each reads the same twice; LiteLLM keeps no
// wildcard route; a Tetrate document maps to the kind its code names and a
// credits error links the billing page; a NanoGPT list comes only from a
// 2xx reply and is sorted; the context length is one the reply holds.
//
// The Copilot token exchange reply and its cache file, Copilot's model list
// and the device-code answers read the same twice; an exchange reply and a
// cached state read back as they were written; a device code's lifetime and
// poll interval stay within their bounds.
//
// Input: one byte choosing the reader (bits 5-7, then bits 0-1 when those are
// zero) and the status (bits 2-4), then the body.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "net/sign_in_address.hpp"
#include "providers/github_copilot.hpp"
#include "providers/github_copilot_auth.hpp"
#include "providers/litellm.hpp"
#include "providers/nano_gpt.hpp"
#include "providers/oauth_device_flow.hpp"
#include "providers/ollama_cloud.hpp"
#include "providers/tetrate.hpp"

namespace {

using namespace nuvex;
using provider_types::ProviderError;

template <class T>
std::string describe(const provider_types::ProviderResult<T>& result) {
  if (!result) return "error " + result.error().debug();
  return "ok " + std::to_string(result->size());
}

void litellm_info(const base::Json& document, const std::string& body) {
  const auto models = providers::litellm::models_from_info(document);
  NUVEX_FUZZ_CHECK(describe(models) == describe(providers::litellm::models_from_info(document)), body);
  if (!models) return;
  for (const auto& model : *models) NUVEX_FUZZ_CHECK(model.name.find("/*") == std::string::npos, model.name);
}

void tetrate_error(const base::Json& document, const std::string& body) {
  const auto error = providers::TetrateProvider::error_from_tetrate_error_payload(document, "v1/chat/completions");
  NUVEX_FUZZ_CHECK(error.debug() ==
                       providers::TetrateProvider::error_from_tetrate_error_payload(document, "v1/chat/completions").debug(),
                   body);
  if (error.kind() == ProviderError::Kind::CreditsExhausted)
    NUVEX_FUZZ_CHECK(error.top_up_url() == std::string("https://router.tetrate.ai/billing"), error.debug());
  // Without a usable code the document stands for a server error.
  const bool coded = document.is_object() && document.contains("error") && document["error"].is_object() &&
                     document["error"].contains("code") && document["error"]["code"].is_number_integer();
  if (!coded) NUVEX_FUZZ_CHECK(error.kind() == ProviderError::Kind::ServerError, error.debug());
}

void nano_gpt_models(int status, const base::Result<base::Json>& document, const std::string& body) {
  const auto listed = providers::nano_gpt::models_from_reply(status, document);
  NUVEX_FUZZ_CHECK(describe(listed) == describe(providers::nano_gpt::models_from_reply(status, document)), body);
  if (!listed) return;
  NUVEX_FUZZ_CHECK(status >= 200 && status <= 299, body);
  NUVEX_FUZZ_CHECK(std::ranges::is_sorted(*listed), body);
}

void ollama_show(const base::Json& document, const std::string& body) {
  const auto limit = providers::ollama_cloud::context_length_of(document);
  NUVEX_FUZZ_CHECK(limit == providers::ollama_cloud::context_length_of(document), body);
  if (!limit) return;
  bool held = false;
  for (const auto& [key, value] : document["model_info"].items())
    held = held || (key.ends_with(".context_length") && value.is_number_integer() && value.get<std::size_t>() == *limit);
  NUVEX_FUZZ_CHECK(held, body);
}

void copilot_token_info(const std::string& body) {
  const auto info = providers::github_copilot::read_token_info(body);
  NUVEX_FUZZ_CHECK(info.has_value() == providers::github_copilot::read_token_info(body).has_value(), body);
  if (!info) return;
  const std::string written = providers::github_copilot::to_json(*info).dump();
  const auto again = providers::github_copilot::read_token_info(written);
  NUVEX_FUZZ_CHECK(again && providers::github_copilot::to_json(*again).dump() == written, written);
}

void copilot_state(const std::string& body) {
  const auto state = providers::github_copilot::read_state(body);
  NUVEX_FUZZ_CHECK(state.has_value() == providers::github_copilot::read_state(body).has_value(), body);
  if (!state) return;
  const std::string written = providers::github_copilot::to_json(*state).dump();
  const auto again = providers::github_copilot::read_state(written);
  NUVEX_FUZZ_CHECK(again && providers::github_copilot::to_json(*again).dump() == written, written);
}

void copilot_models(const base::Json& document, const std::string& body) {
  const auto names = providers::github_copilot::model_names(document);
  NUVEX_FUZZ_CHECK(describe(names) == describe(providers::github_copilot::model_names(document)), body);
}

void device_code(const std::string& body) {
  const auto answer = providers::oauth_device_flow::read_device_code_response(body);
  NUVEX_FUZZ_CHECK(answer.has_value() == providers::oauth_device_flow::read_device_code_response(body).has_value(), body);
  if (!answer) return;
  NUVEX_FUZZ_CHECK(answer->expires_in <= std::chrono::seconds(3600), body);
  // A page the user is sent to is only ever https, or http on loopback.
  NUVEX_FUZZ_CHECK(net::is_sign_in_address(answer->verification_uri), body);
  NUVEX_FUZZ_CHECK(!answer->verification_uri_complete || net::is_sign_in_address(*answer->verification_uri_complete),
                   body);
  NUVEX_FUZZ_CHECK(answer->interval >= std::chrono::seconds(1) && answer->interval <= std::chrono::seconds(60), body);
}

void poll_answer(int status, const std::string& body) {
  const auto outcome = providers::oauth_device_flow::read_poll_answer(status, body);
  const auto again = providers::oauth_device_flow::read_poll_answer(status, body);
  NUVEX_FUZZ_CHECK(outcome.has_value() == again.has_value(), body);
  if (outcome) NUVEX_FUZZ_CHECK(outcome->index() == again->index(), body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::array kStatuses = {200, 204, 400, 401, 402, 404, 429, 503};
  const int status = kStatuses[(data[0] >> 2) & 7];
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto document = base::parse_json(body);
  switch (data[0] >> 5) {
    case 0: break;
    case 1: copilot_token_info(body); return 0;
    case 2: copilot_state(body); return 0;
    case 3:
      if (document) copilot_models(*document, body);
      return 0;
    case 4: device_code(body); return 0;
    default: poll_answer(status, body); return 0;
  }
  switch (data[0] & 3) {
    case 0:
      if (document) litellm_info(*document, body);
      break;
    case 1:
      if (document) tetrate_error(*document, body);
      break;
    case 2: nano_gpt_models(status, document, body); break;
    default:
      if (document) ollama_show(*document, body);
      break;
  }
  return 0;
}
