#pragma once

// The bound a check puts on each request it makes to a model provider. The
// provider's own request timeout is made for long replies; a check that gets
// no answer at all gives up much sooner, and says which host kept it waiting.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/cancellation.hpp"
#include "net/http_client.hpp"
#include "provider_types/provider_error.hpp"

namespace nuvex::providers {

inline constexpr std::chrono::seconds kCheckTimeout{30};

// The NetworkError of a call that got no answer within kCheckTimeout: "the
// provider's host 127.0.0.1:8080 did not answer within 30s", without the
// host when the call sent nothing that named one.
provider_types::ProviderError no_answer_error(std::string_view host);

// Whether `error` is one of those.
bool is_no_answer(const provider_types::ProviderError& error);

// Runs `call` (a provider call on this thread, handed the token to pass on),
// cancelled after kCheckTimeout. A call that fails once the bound has run out
// fails with `no_answer_error` of the host it sent its last request to.
template <class Call>
std::invoke_result_t<Call&, const base::CancellationToken&> within_check_bound(Call&& call) {
  const net::HostWatch hosts;
  const base::CancellationToken bounded =
      base::CancellationToken().child_with_deadline(base::deadline_after(kCheckTimeout));
  auto result = call(bounded);
  if (!result && bounded.is_cancelled()) return std::unexpected(no_answer_error(hosts.last()));
  return result;
}

}  // namespace nuvex::providers
