#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/expected.hpp"

namespace nuvex::base {

// A failure with a chain of causes. The first link is the outermost message;
// `.context()` wraps the error in a new outermost link. A link may carry a
// typed value (a ProviderError, an HttpError, ...) so that callers can find a
// typed cause anywhere in the chain.
class Error {
 public:
  struct Link {
    std::string message;
    std::shared_ptr<const void> payload;
    const std::type_info* type = nullptr;
  };

  explicit Error(std::string message) { chain_.push_back(Link{std::move(message), nullptr, nullptr}); }

  // An error whose outermost link carries `value`; `message` is its display text.
  template <class T>
  static Error of(T value, std::string message) {
    Error e(std::move(message));
    e.chain_.front().payload = std::make_shared<const T>(std::move(value));
    e.chain_.front().type = &typeid(T);
    return e;
  }

  // The outermost message.
  const std::string& message() const { return chain_.front().message; }
  const std::vector<Link>& chain() const { return chain_; }

  // Wraps this error: `message` becomes the outermost link, this error its cause.
  Error context(std::string message) && {
    chain_.insert(chain_.begin(), Link{std::move(message), nullptr, nullptr});
    return std::move(*this);
  }
  Error context(std::string message) const& { return Error(*this).context(std::move(message)); }

  // Appends `cause` (and its own chain) below this error.
  Error caused_by(Error cause) && {
    for (auto& l : cause.chain_) chain_.push_back(std::move(l));
    return std::move(*this);
  }

  // The first typed value of type T in the chain, outermost first.
  template <class T>
  const T* find() const {
    for (const auto& l : chain_)
      if (l.type && *l.type == typeid(T)) return static_cast<const T*>(l.payload.get());
    return nullptr;
  }

  // All messages joined by ": ", outermost first.
  std::string full_message() const;

 private:
  std::vector<Link> chain_;
};

template <class T>
using Result = Expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

// Adds a context line to the error of a failed result.
template <class T>
Result<T> with_context(Result<T>&& r, std::string_view message) {
  if (r) return std::move(r);
  return std::unexpected(std::move(r).error().context(std::string(message)));
}

}  // namespace nuvex::base

// Evaluates `expr` (a std::expected); on failure returns its error from the
// enclosing function, otherwise yields its value. Do not use it inside a
// braced initializer (`T{NUVEX_TRY(a), NUVEX_TRY(b)}`): returning from the
// middle of one skips the destructors of the members already built. Assign
// member by member instead.
#define NUVEX_TRY(expr)                                             \
  __extension__({                                                   \
    auto&& nuvex_try_result_ = (expr);                              \
    if (!nuvex_try_result_) [[unlikely]]                            \
      return std::unexpected(std::move(nuvex_try_result_).error()); \
    std::move(nuvex_try_result_).value();                           \
  })
