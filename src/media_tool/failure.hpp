#pragma once

// The program's one error value. Every mode either returns its result object
// or a Failure whose description becomes the failure line; errors of the
// libraries underneath are carried in the same type with their own texts.

#include <exception>
#include <expected>
#include <new>
#include <string>
#include <utility>

namespace vestrel {

struct Failure {
  std::string description;
};

template <class T>
using Result = std::expected<T, Failure>;

inline std::unexpected<Failure> fail(std::string description) { return std::unexpected(Failure{std::move(description)}); }

// Runs `work`, which returns a Result, with what it throws (running out of
// memory included) made a failure like any other: nothing a library throws
// ends the program past its failure line.
template <class F>
auto failure_on_throw(F&& work) -> decltype(work()) {
  try {
    return std::forward<F>(work)();
  } catch (const std::bad_alloc&) {
    return fail("Out of memory");
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("Unexpected failure");
  }
}

// The errno text of `error`, as the system prints it.
std::string system_error_text(int error);

}  // namespace vestrel

// Evaluates a Result; on failure returns its Failure from the enclosing
// function, otherwise yields the value (GCC statement expression).
#define VESTREL_TRY(expr)                                         \
  __extension__({                                                 \
    auto&& vestrel_try_result_ = (expr);                          \
    if (!vestrel_try_result_) [[unlikely]]                        \
      return std::unexpected(std::move(vestrel_try_result_).error()); \
    std::move(vestrel_try_result_).value();                       \
  })
