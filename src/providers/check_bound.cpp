#include "providers/check_bound.hpp"

#include <fmt/format.h>

namespace nuvex::providers {

namespace {

using provider_types::ProviderError;

constexpr std::string_view kHost = "the provider's host";
constexpr std::string_view kSignIn = "the sign-in the provider asked for";

std::string no_answer_tail() { return fmt::format(" did not answer within {}s", kCheckTimeout.count()); }
constexpr std::string_view kRefusedTail = " refused every connection";
std::string sign_in_tail() { return fmt::format(" was not made within {}s", kCheckTimeout.count()); }

std::string host_text(std::string_view host) {
  std::string text(kHost);
  if (!host.empty()) text += fmt::format(" {}", host);
  return text;
}

}  // namespace

ProviderError no_answer_error(std::string_view host) { return ProviderError::network_error(host_text(host) + no_answer_tail()); }

ProviderError refused_error(std::string_view host) { return ProviderError::network_error(host_text(host) + std::string(kRefusedTail)); }

ProviderError unmade_sign_in_error() { return ProviderError::authentication(std::string(kSignIn) + sign_in_tail()); }

bool is_no_answer(const ProviderError& error) {
  const std::string& text = error.text();
  return error.kind() == ProviderError::Kind::NetworkError && text.starts_with(kHost) &&
         (text.ends_with(no_answer_tail()) || text.ends_with(kRefusedTail));
}

bool is_unmade_sign_in(const ProviderError& error) {
  return error.kind() == ProviderError::Kind::Authentication && error.text() == std::string(kSignIn) + sign_in_tail();
}

}  // namespace nuvex::providers
