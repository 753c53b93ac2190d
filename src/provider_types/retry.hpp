#pragma once

// The one retry loop every remote provider wraps each request in: it runs the
// request, and on failure decides from the error's kind whether to refresh
// the credentials, wait and try again, or give up.

#include <expected>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/cancellation.hpp"
#include "base/expected.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/provider_error.hpp"
#include "provider_types/retry_policy.hpp"

namespace nuvex::provider_types {

namespace detail {

// Runs `attempt` until it succeeds (returns nothing) or the loop gives up;
// returns the error it gave up with.
std::optional<ProviderError> run_with_retries(const Provider& provider, const retry::RetryConfig& config,
                                              const CancellationToken& token,
                                              const std::function<std::optional<ProviderError>()>& attempt);

template <class Op>
using RetryResult = std::remove_cvref_t<std::invoke_result_t<Op&>>;

}  // namespace detail

struct ProviderRetry {
  // `op` starts one attempt and returns base::Expected<T, ProviderError>; it
  // is called afresh for every attempt, so it must build its request anew.
  // Waits between attempts end early when `token` is cancelled; the loop
  // then returns the error it was about to retry, so a cancelled call never
  // reports an error its request did not produce.
  template <class Op>
  static detail::RetryResult<Op> with_retry_config(const Provider& provider, Op&& op,
                                                   const retry::RetryConfig& config, const CancellationToken& token) {
    using Result = detail::RetryResult<Op>;
    using Value = typename Result::value_type;
    if constexpr (std::is_void_v<Value>) {
      auto error = detail::run_with_retries(provider, config, token, [&]() -> std::optional<ProviderError> {
        Result r = op();
        if (!r) return std::move(r).error();
        return std::nullopt;
      });
      if (error) return Result(std::unexpect, std::move(*error));
      return Result();
    } else {
      std::optional<Value> value;
      auto error = detail::run_with_retries(provider, config, token, [&]() -> std::optional<ProviderError> {
        Result r = op();
        if (!r) return std::move(r).error();
        value.emplace(std::move(*r));
        return std::nullopt;
      });
      if (error) return Result(std::unexpect, std::move(*error));
      return Result(std::move(*value));
    }
  }

  // With the provider's own policy.
  template <class Op>
  static detail::RetryResult<Op> with_retry(const Provider& provider, Op&& op, const CancellationToken& token) {
    return with_retry_config(provider, std::forward<Op>(op), provider.retry_config(), token);
  }
};

}  // namespace nuvex::provider_types
