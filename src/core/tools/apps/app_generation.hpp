#pragma once

// Pages are written by the agent's own model: one non-streamed completion per
// creation or update, outside the session's conversation, offered exactly one
// tool whose arguments carry the page. The reply is refused when it was cut
// at the model's token limit, before anything is read from it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/model_config.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::tools::apps {

class AppStore;

// The arguments of `create_app_content`.
struct CreateAppContentResponse {
  std::string name;
  std::string description;
  std::string html;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<bool> resizable;
  bool operator==(const CreateAppContentResponse&) const = default;
};

// The arguments of `update_app_content`.
struct UpdateAppContentResponse {
  std::string description;
  std::string html;
  std::string prd;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<bool> resizable;
  bool operator==(const UpdateAppContentResponse&) const = default;
};

base::Result<CreateAppContentResponse> from_json(base::Json&, base::Tag<CreateAppContentResponse>);
base::Result<UpdateAppContentResponse> from_json(base::Json&, base::Tag<UpdateAppContentResponse>);

// The records' schemas, as the model sees them.
base::Json create_app_content_schema();
base::Json update_app_content_schema();
mcp::Tool create_app_content_tool();
mcp::Tool update_app_content_tool();

// What a generation takes from the extension: the agent's provider as it is
// now (null when it has none) and the session's model settings (or the
// reason there are none).
struct AppGenerationSource {
  std::function<std::shared_ptr<provider_types::Provider>()> provider;
  std::function<base::Result<provider_types::ModelConfig>(const std::string& session_id)> model_config_for_session;
};

base::Result<CreateAppContentResponse> generate_new_app_content(const AppGenerationSource& source,
                                                                const AppStore& store, const std::string& session_id,
                                                                const std::string& prd,
                                                                const base::CancellationToken& token);
base::Result<UpdateAppContentResponse> generate_updated_app_content(const AppGenerationSource& source,
                                                                    const std::string& session_id,
                                                                    const std::string& prd, const std::string& html,
                                                                    const std::string& feedback,
                                                                    const base::CancellationToken& token);

}  // namespace nuvex::tools::apps
