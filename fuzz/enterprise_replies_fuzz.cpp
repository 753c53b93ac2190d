// The readers of what the enterprise services answer: a Databricks
// workspace's endpoint metadata, catalog pages and sign-in token answers, a
// Snowflake event stream, an Azure AI Foundry deployment page and the Azure
// command line's token output. The first byte picks the reader, the rest is
// the reply. Whatever the text, no reader crashes, and what they read keeps
// their promises: an endpoint's upstream model is never the endpoint itself,
// catalog names are never empty, a token answer keeps its access token, a
// folded Snowflake reply has at least one item and one tool item per id, a
// deployment page names no more deployments than it lists, a token's lifetime is never negative.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "fuzz_check.hpp"
#include "providers/azure_auth.hpp"
#include "providers/azure_foundry_deployments.hpp"
#include "providers/databricks_endpoints.hpp"
#include "providers/databricks_v2.hpp"
#include "providers/snowflake.hpp"
#include "providers/workspace_oauth/workspace_oauth.hpp"


extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex;
  using namespace nuvex::providers;
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 6 == 3) {
    const auto folded = snowflake::fold_events(text);
    const auto& items = folded["content_list"];
    NUVEX_FUZZ_CHECK(items.is_array() && !items.empty(), text);
    std::set<std::string> ids;
    for (const auto& item : items) {
      if (item["type"] != "tool_use") continue;
      NUVEX_FUZZ_CHECK(ids.insert(item["tool_use_id"].get<std::string>()).second, text);
      NUVEX_FUZZ_CHECK(!item["name"].get<std::string>().empty(), text);
    }
    return 0;
  }
  if (data[0] % 6 == 4) {
    auto token = azure_auth::parse_token_response(text);
    if (token) NUVEX_FUZZ_CHECK(azure_auth::usable_lifetime(token->expires_on, 1'700'000'000) >= 0, text);
    return 0;
  }
  auto json = base::parse_json(text);
  if (!json) return 0;
  switch (data[0] % 6) {
    case 5: {
      const auto page = azure_foundry::parse_deployment_page(*json);
      const auto value = json->is_object() ? json->find("value") : json->end();
      const std::size_t listed = value != json->end() && value->is_array() ? value->size() : 0;
      NUVEX_FUZZ_CHECK(page.entries.size() <= listed, text);
      if (page.next_link) (void)azure_foundry::with_api_version(*page.next_link, "v1");
      break;
    }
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
    case 2: {
      auto token = workspace_oauth::extract_token_data(*json, "previous");
      if (!token) break;
      NUVEX_FUZZ_CHECK(token->access_token == (*json)["access_token"].get<std::string>(), text);
      NUVEX_FUZZ_CHECK(token->refresh_token.has_value(), text);
      break;
    }
  }
  return 0;
}
