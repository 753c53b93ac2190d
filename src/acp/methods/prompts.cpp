// The prompt templates the agent renders, for the desktop client to read and
// edit: the registry and the user's files in the configuration directory's
// prompts folder are the whole state.

#include "acp/methods/prompts.hpp"

#include <string>
#include <system_error>
#include <utility>

#include "acp/custom_methods.hpp"
#include "acp/result_ext.hpp"
#include "acp/session_table.hpp"
#include "base/file.hpp"
#include "core/prompt_template/prompt_template.hpp"

namespace nuvex::acp {

jsonrpc::ErrorObject prompt_not_found(std::string_view name) {
  return invalid_params_with_data("Prompt template '" + std::string(name) + "' not found");
}

jsonrpc::ErrorObject prompt_io_error(std::string_view name, const base::Error& error) {
  if (base::file_error_code(error) == std::errc::no_such_file_or_directory) return prompt_not_found(name);
  return internal_error_with_data("Failed to update prompt '" + std::string(name) + "': " + failure_text(error));
}

AcpResult<custom_records::ListPromptsResponse> dispatch_list_prompts(const MethodContext&, SessionTable&, Connection&,
                                                                     custom_records::ListPromptsRequest,
                                                                     const acp_sdk::ClientConnection&,
                                                                     const base::CancellationToken&) {
  custom_records::ListPromptsResponse response;
  for (auto& entry : prompt_template::list_templates()) {
    response.prompts.push_back(custom_records::PromptTemplateEntry{
        .name = std::move(entry.name),
        .description = std::move(entry.description),
        .default_content = std::move(entry.default_content),
        .user_content = std::move(entry.user_content),
        .is_customized = entry.is_customized,
    });
  }
  return response;
}

AcpResult<custom_records::GetPromptResponse> dispatch_get_prompt(const MethodContext&, SessionTable&, Connection&,
                                                                 custom_records::GetPromptRequest request,
                                                                 const acp_sdk::ClientConnection&,
                                                                 const base::CancellationToken&) {
  auto entry = prompt_template::get_template(request.name);
  if (!entry) return std::unexpected(prompt_not_found(request.name));
  std::string content = entry->user_content.value_or(entry->default_content);
  return custom_records::GetPromptResponse{
      .name = std::move(request.name),
      .content = std::move(content),
      .default_content = std::move(entry->default_content),
      .is_customized = entry->is_customized,
  };
}

AcpResult<custom_records::PromptOperationResponse> dispatch_save_prompt(const MethodContext&, SessionTable&,
                                                                        Connection&,
                                                                        custom_records::SavePromptRequest request,
                                                                        const acp_sdk::ClientConnection&,
                                                                        const base::CancellationToken&) {
  if (auto saved = prompt_template::save_template(request.name, request.content); !saved)
    return std::unexpected(prompt_io_error(request.name, saved.error()));
  return custom_records::PromptOperationResponse{"Saved prompt: " + request.name};
}

AcpResult<custom_records::PromptOperationResponse> dispatch_reset_prompt(const MethodContext&, SessionTable&,
                                                                         Connection&,
                                                                         custom_records::ResetPromptRequest request,
                                                                         const acp_sdk::ClientConnection&,
                                                                         const base::CancellationToken&) {
  if (auto reset = prompt_template::reset_template(request.name); !reset)
    return std::unexpected(prompt_io_error(request.name, reset.error()));
  return custom_records::PromptOperationResponse{"Reset prompt to default: " + request.name};
}

}  // namespace nuvex::acp
