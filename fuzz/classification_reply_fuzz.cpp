// A text-classification service's reply: whatever the body, reading it
// either fails with an error or gives an injection score within 0..1.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/security/classification_client.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto score = security::read_injection_score(body);
  if (score) NUVEX_FUZZ_CHECK(*score >= 0.0F && *score <= 1.0F, body);
  return 0;
}
