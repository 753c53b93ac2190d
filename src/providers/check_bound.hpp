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
#include "provider_types/sign_in_watch.hpp"

namespace nuvex::providers {

inline constexpr std::chrono::seconds kCheckTimeout{30};

// The NetworkError of a call that got no answer within kCheckTimeout: "the
// provider's host 127.0.0.1:8080 did not answer within 30s", without the
// host when the call sent nothing that named one.
provider_types::ProviderError no_answer_error(std::string_view host);
// The NetworkError of a call whose every connection to `host` was refused,
// however long it tried: "the provider's host localhost:11434 refused every
// connection".
provider_types::ProviderError refused_error(std::string_view host);
// The Authentication error of a call that waited for a sign-in nobody made
// within kCheckTimeout.
provider_types::ProviderError unmade_sign_in_error();

// Whether `error` is one of the first two: a host that kept the call waiting.
bool is_no_answer(const provider_types::ProviderError& error);
// Whether `error` is the third.
bool is_unmade_sign_in(const provider_types::ProviderError& error);

// Runs `call` (a provider call on this thread, handed the token to pass on),
// cancelled after kCheckTimeout. A call whose every connection to the host
// it sent its last request to was refused fails with `refused_error`, when
// it gave up and when the bound ended it; another call that fails once the
// bound has run out fails with the error of what it was waiting for: a
// sign-in it asked for and that was not made, else that host.
template <class Call>
std::invoke_result_t<Call&, const base::CancellationToken&> within_check_bound(Call&& call) {
  const net::HostWatch hosts;
  const provider_types::SignInWatch sign_ins;
  const base::CancellationToken bounded =
      base::CancellationToken().child_with_deadline(base::deadline_after(kCheckTimeout));
  auto result = call(bounded);
  if (result) return result;
  if (hosts.refused_every()) return std::unexpected(refused_error(hosts.last()));
  if (!bounded.is_cancelled()) return result;
  if (sign_ins.unfinished()) return std::unexpected(unmade_sign_in_error());
  return std::unexpected(no_answer_error(hosts.last()));
}

}  // namespace nuvex::providers
