#pragma once

namespace nuvex::base {

// One visitor from several lambdas: `std::visit(Overloaded{[](A&) {}, [](B&) {}}, v)`.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace nuvex::base
