// The o200k_base encoder on arbitrary bytes (tool output and model text reach
// the token counter unchecked): it must not crash, `count` must agree with
// `encode`, and the tokens must decode back to exactly the input.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "tokenizer/encoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex;
  static const auto encoder = tokenizer::o200k_base().value();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ids = encoder->encode(text);
  NUVEX_FUZZ_CHECK(encoder->count(text) == ids.size(), text);
  auto decoded = encoder->decode(ids);
  NUVEX_FUZZ_CHECK(decoded.has_value() && *decoded == text, text);
  return 0;
}
