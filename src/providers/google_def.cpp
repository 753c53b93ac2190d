// Construction of GoogleProvider from the GOOGLE_ settings.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include "base/utf8.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/google.hpp"

namespace nuvex::providers {

namespace {

using base::Result;

// GEMINI25_THINKING_BUDGET as a 32-bit integer. Anything else is no budget
// at all, not an error: the request then takes its own default.
std::optional<std::int32_t> configured_thinking_budget(const ProviderSettings& settings) {
  auto text = settings.param("GEMINI25_THINKING_BUDGET");
  if (!text) return std::nullopt;
  const std::string_view t = base::trim_white_space(*text);
  std::int32_t budget = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), budget);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return budget;
}

}  // namespace

Result<std::shared_ptr<provider_types::Provider>> GoogleProviderDef::from_env(
    std::optional<provider_types::TlsConfig> tls, const ProviderSettings& settings) {
  auto key = settings.secret("GOOGLE_API_KEY");
  if (!key) return std::unexpected(key.error().into_error());
  auto host = settings.param("GOOGLE_HOST");
  std::string base_url = host ? std::move(*host) : std::string(kGoogleDefaultHost);
  return NUVEX_TRY(GoogleProvider::create(std::move(base_url), std::move(*key), std::move(tls),
                                          session_context::session_id_request_builder(),
                                          configured_thinking_budget(settings)));
}

}  // namespace nuvex::providers
