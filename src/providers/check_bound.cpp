#include "providers/check_bound.hpp"

#include <fmt/format.h>

namespace nuvex::providers {

namespace {

constexpr std::string_view kHost = "the provider's host";

std::string no_answer_tail() { return fmt::format(" did not answer within {}s", kCheckTimeout.count()); }

}  // namespace

provider_types::ProviderError no_answer_error(std::string_view host) {
  std::string text(kHost);
  if (!host.empty()) text += fmt::format(" {}", host);
  return provider_types::ProviderError::network_error(text + no_answer_tail());
}

bool is_no_answer(const provider_types::ProviderError& error) {
  const std::string& text = error.text();
  return error.kind() == provider_types::ProviderError::Kind::NetworkError && text.starts_with(kHost) &&
         text.ends_with(no_answer_tail());
}

}  // namespace nuvex::providers
