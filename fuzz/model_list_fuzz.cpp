// The readers of model listings: whatever the status and body, a listing is
// only ever read from a 2xx reply, comes out sorted, reads the same twice,
// and for OpenRouter the tool-capable ids are among those the tool shim
// admits. Gemini ids never hold a "/".
//
// Input: one byte choosing the reader (bit 0), the tool-shim flag (bit 1)
// and the status (bits 2-4), then the body.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "providers/google_models.hpp"
#include "providers/openrouter_models.hpp"

namespace {

using namespace nuvex;
using providers::google_models_from_reply;
using providers::openrouter_models_from_reply;
using Listing = provider_types::ProviderResult<std::vector<std::string>>;

std::string describe(const Listing& listing) {
  if (!listing) return "error " + listing.error().debug();
  std::string out = "ids";
  for (const auto& id : *listing) out += " " + id;
  return out;
}

void check_listing(const Listing& listing, int status, std::string_view body) {
  if (!listing) return;
  NUVEX_FUZZ_CHECK(status >= 200 && status <= 299, body);
  NUVEX_FUZZ_CHECK(std::ranges::is_sorted(*listing), describe(listing));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::array kStatuses = {200, 201, 400, 401, 403, 404, 429, 500};
  const int status = kStatuses[(data[0] >> 2) & 7];
  const bool tool_shim = (data[0] & 2) != 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const provider_types::ProviderResult<std::string> reply(body);

  if (data[0] & 1) {
    const auto listing = google_models_from_reply(status, "application/json", reply, "https://host.test/v1beta/models");
    check_listing(listing, status, body);
    NUVEX_FUZZ_CHECK(describe(listing) == describe(google_models_from_reply(status, "application/json", reply,
                                                                            "https://host.test/v1beta/models")),
                     body);
    if (listing)
      for (const auto& id : *listing) NUVEX_FUZZ_CHECK(id.find('/') == std::string::npos, id);
    return 0;
  }

  const auto listing = openrouter_models_from_reply(status, reply, tool_shim);
  check_listing(listing, status, body);
  NUVEX_FUZZ_CHECK(describe(listing) == describe(openrouter_models_from_reply(status, reply, tool_shim)), body);
  const auto tools_only = openrouter_models_from_reply(status, reply, false);
  const auto admitted = openrouter_models_from_reply(status, reply, true);
  NUVEX_FUZZ_CHECK(tools_only.has_value() == admitted.has_value(), body);
  if (tools_only)
    NUVEX_FUZZ_CHECK(std::ranges::includes(*admitted, *tools_only), describe(tools_only) + "\n" + describe(admitted));
  return 0;
}
