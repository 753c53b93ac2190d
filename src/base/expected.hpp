#pragma once

#include <concepts>
#include <expected>
#include <type_traits>
#include <utility>

namespace nuvex::base {

// std::expected that warns when a call's result is dropped. An alias template
// cannot carry [[nodiscard]] and libstdc++'s std::expected does not, so the
// project's result types are this thin subclass: same constructors, same
// members, and it converts both ways with std::expected. Where dropping a
// result is meant, say so with `(void)` and a comment giving the reason.
template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
  using Base = std::expected<T, E>;

 public:
  using Base::Base;
  using Base::operator=;

  constexpr Expected() = default;
  // Inherited constructors leave out the ones taking the base itself.
  constexpr Expected(const Base& other) : Base(other) {}
  constexpr Expected(Base&& other) noexcept(std::is_nothrow_move_constructible_v<Base>) : Base(std::move(other)) {}

  // std::expected's own comparison with "any value" would take the subclass
  // as that value and recurse; two results compare as their bases instead.
  // Both sides are template parameters so that neither converts into a result.
  template <class L, class R>
  requires std::same_as<L, Expected> && std::same_as<R, Expected>
  friend constexpr bool operator==(const L& a, const R& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }

  // Against an error alone, for the same reason.
  template <class L, class G>
  requires std::same_as<L, Expected>
  friend constexpr bool operator==(const L& a, const std::unexpected<G>& b) { return static_cast<const Base&>(a) == b; }
};

}  // namespace nuvex::base
