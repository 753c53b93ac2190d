// The readers of what a Databricks workspace answers: endpoint metadata,
// catalog pages and token answers of its sign-in. The first byte picks the
// reader, the rest is the reply. Whatever the text, no reader crashes, and
// what they read keeps their promises: an endpoint's upstream model is never
// the endpoint itself, catalog names are never empty, a token answer keeps
// its access token.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "fuzz_check.hpp"
#include "providers/databricks_endpoints.hpp"
#include "providers/databricks_v2.hpp"
#include "providers/workspace_oauth/workspace_oauth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex;
  using namespace nuvex::providers;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto json = base::parse_json(text);
  if (!json) return 0;
  switch (data[0] % 3) {
    case 0: {
      auto info = databricks_endpoints::endpoint_info_from_value(*json);
      if (!info) break;
      NUVEX_FUZZ_CHECK(info->name == (*json)["name"].get<std::string>(), text);
      NUVEX_FUZZ_CHECK(info->upstream_model != info->name, text);
      NUVEX_FUZZ_CHECK(info->upstream_provider.has_value() <= info->upstream_model.has_value(), text);
      (void)databricks_endpoints::model_info_from_endpoint(*info);
      break;
    }
    case 1:
      for (const auto* catalog : {&DatabricksV2Provider::kGatewayEndpoints, &DatabricksV2Provider::kModelServices}) {
        auto page = DatabricksV2Provider::parse_catalog_page(*json, *catalog);
        if (!page) continue;
        for (const auto& name : page->first) NUVEX_FUZZ_CHECK(!name.empty(), text);
        NUVEX_FUZZ_CHECK(!page->second || !page->second->empty(), text);
      }
      break;
    default: {
      auto token = workspace_oauth::extract_token_data(*json, "previous");
      if (!token) break;
      NUVEX_FUZZ_CHECK(token->access_token == (*json)["access_token"].get<std::string>(), text);
      NUVEX_FUZZ_CHECK(token->refresh_token.has_value(), text);
      break;
    }
  }
  return 0;
}
