#include "core/context_management/prompt_size.hpp"

#include <fmt/format.h>

#include <span>

#include "core/context_limit/context_limit.hpp"
#include "core/context_management/context_tokens.hpp"

namespace nuvex::context_management {

namespace {

constexpr std::string_view kNeitherSentNorStored = "It was neither sent nor stored; shorten it or send it in parts.";

}  // namespace

base::Error prompt_refused_error(std::string refusal) {
  return base::Error::of(PromptRefused{}, std::move(refusal));
}

base::Error unread_prompt_refused_error(std::size_t limit) {
  return prompt_refused_error(fmt::format(
      "The prompt is too large for the model: more than {} bytes, more than the whole context window of any model "
      "holds. {}",
      limit, kNeitherSentNorStored));
}

base::Result<std::optional<std::string>> oversized_prompt_refusal(const provider_types::Provider& provider,
                                                                  const SessionTokenState& session,
                                                                  const conversation::Message& prompt,
                                                                  const base::CancellationToken& token) {
  if (provider.manages_own_context()) return std::nullopt;
  const std::string model = session.model_config ? session.model_config->model_name : std::string("unknown");
  auto limit = context_limit::get_context_limit(provider, model, token);
  if (!limit) return std::unexpected(limit.error().into_error());
  const std::span one(&prompt, 1);
  // Most prompts are far below the limit even at one token per byte; only
  // the others load the encoder.
  if (context_tokens_upper_bound(one) <= *limit) return std::nullopt;
  const auto tokens = NUVEX_TRY(count_context_tokens(one));
  if (static_cast<std::size_t>(tokens) <= *limit) return std::nullopt;
  return fmt::format(
      "The prompt is too large for the model: about {} tokens, more than its whole context window of {} tokens. "
      "{}",
      tokens, *limit, kNeitherSentNorStored);
}

}  // namespace nuvex::context_management
