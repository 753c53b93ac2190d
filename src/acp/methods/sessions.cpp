// What a client reads and changes of one stored session and of the live
// agent serving it: its info, name, archive flag, project, stored
// conversation, working directory and system prompt. Archiving also lets go
// of the session's agent on this connection; the system-prompt changes live
// in that agent only and are gone with it.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "acp/activation.hpp"
#include "acp/custom_methods.hpp"
#include "acp/response_builder.hpp"
#include "acp/result_ext.hpp"
#include "acp/session_table.hpp"
#include "acp_sdk/errors.hpp"
#include "base/utf8.hpp"

namespace nuvex::acp {

namespace {

// The id trimmed; an empty one is refused.
AcpResult<std::string> trimmed_session_id(std::string_view session_id) {
  const std::string_view trimmed = base::trim_white_space(session_id);
  if (trimmed.empty()) return std::unexpected(invalid_params_with_data("sessionId cannot be empty"));
  return std::string(trimmed);
}

}  // namespace

AcpResult<custom_records::GetSessionInfoResponse> dispatch_get_session_info(
    const MethodContext& ctx, SessionTable&, Connection&, custom_records::GetSessionInfoRequest request,
    const acp_sdk::ClientConnection&, const base::CancellationToken& token) {
  const std::string id = NUVEX_TRY(trimmed_session_id(request.session_id));
  auto session = ctx.session_manager->get_session(id, false, token);
  if (!session) return std::unexpected(session_not_found(id));
  return custom_records::GetSessionInfoResponse{response_builder::build_session_info(*session)};
}

AcpResult<custom_records::EmptyResponse> dispatch_rename_session(const MethodContext& ctx, SessionTable&, Connection&,
                                                                 custom_records::RenameSessionRequest request,
                                                                 const acp_sdk::ClientConnection&,
                                                                 const base::CancellationToken& token) {
  NUVEX_TRY(
      internal_err(ctx.session_manager->update(request.session_id).user_provided_name(request.title).apply(token)));
  return custom_records::EmptyResponse{};
}

AcpResult<custom_records::EmptyResponse> dispatch_archive_session(const MethodContext& ctx, SessionTable& table,
                                                                  Connection&,
                                                                  custom_records::ArchiveSessionRequest request,
                                                                  const acp_sdk::ClientConnection&,
                                                                  const base::CancellationToken& token) {
  NUVEX_TRY(internal_err(
      ctx.session_manager->update(request.session_id).archived_at(std::chrono::system_clock::now()).apply(token)));
  // The entry goes first, outside any other lock; the agent manager then
  // stops what the session runs and forgets its agent.
  table.remove_acp_session(request.session_id);
  if (ctx.agent_manager) ctx.agent_manager->remove_session_if_loaded(request.session_id);
  return custom_records::EmptyResponse{};
}

AcpResult<custom_records::EmptyResponse> dispatch_unarchive_session(const MethodContext& ctx, SessionTable&,
                                                                    Connection&,
                                                                    custom_records::UnarchiveSessionRequest request,
                                                                    const acp_sdk::ClientConnection&,
                                                                    const base::CancellationToken& token) {
  NUVEX_TRY(internal_err(ctx.session_manager->update(request.session_id).archived_at(std::nullopt).apply(token)));
  return custom_records::EmptyResponse{};
}

AcpResult<custom_records::EmptyResponse> dispatch_truncate_session_conversation(
    const MethodContext& ctx, SessionTable&, Connection&, custom_records::TruncateSessionConversationRequest request,
    const acp_sdk::ClientConnection&, const base::CancellationToken& token) {
  const std::string id = NUVEX_TRY(trimmed_session_id(request.session_id));
  NUVEX_TRY(internal_err(ctx.session_manager->truncate_conversation(id, request.truncate_from, token)));
  return custom_records::EmptyResponse{};
}

AcpResult<custom_records::EmptyResponse> dispatch_update_working_dir(const MethodContext& ctx, SessionTable& table,
                                                                     Connection&,
                                                                     custom_records::UpdateWorkingDirRequest request,
                                                                     const acp_sdk::ClientConnection&,
                                                                     const base::CancellationToken& token) {
  const std::string_view trimmed = base::trim_white_space(request.working_dir);
  if (trimmed.empty()) return std::unexpected(invalid_params_with_data("working directory cannot be empty"));
  const std::filesystem::path working_dir(trimmed);
  NUVEX_TRY(validate_absolute_cwd(working_dir));
  if (!ctx.session_manager->get_session(request.session_id, false, token))
    return std::unexpected(session_not_found(request.session_id));
  auto agent = NUVEX_TRY(table.get_session_agent(request.session_id, token));
  // Each step keeps what the ones before it stored: a failed provider
  // refresh leaves the new directory in place.
  NUVEX_TRY(internal_err_ctx(agent->update_extension_working_dir(request.session_id, working_dir),
                             "Failed to update extension working directory"));
  auto reloaded = NUVEX_TRY(
      internal_err_ctx(ctx.session_manager->get_session(request.session_id, false, token), "Failed to reload session"));
  NUVEX_TRY(
      internal_err_ctx(agent->restore_provider_from_session(reloaded), "Failed to refresh provider from session"));
  return custom_records::EmptyResponse{};
}

AcpResult<custom_records::EmptyResponse> dispatch_update_session_project(
    const MethodContext& ctx, SessionTable&, Connection&, custom_records::UpdateSessionProjectRequest request,
    const acp_sdk::ClientConnection&, const base::CancellationToken& token) {
  const bool changed = NUVEX_TRY(
      internal_err(ctx.session_manager->storage()->update_project(request.session_id, request.project_id, token)));
  if (!changed) return std::unexpected(session_not_found(request.session_id));
  return custom_records::EmptyResponse{};
}

AcpResult<custom_records::EmptyResponse> dispatch_set_session_system_prompt(
    const MethodContext&, SessionTable& table, Connection&, custom_records::SetSessionSystemPromptRequest request,
    const acp_sdk::ClientConnection&, const base::CancellationToken& token) {
  const std::string id = NUVEX_TRY(trimmed_session_id(request.session_id));
  auto agent = NUVEX_TRY(table.get_session_agent(id, token));
  const bool clears = base::trim_white_space(request.text).empty();
  if (request.mode == custom_records::SessionSystemPromptMode::Append) {
    const std::string key(request.key ? base::trim_white_space(*request.key) : std::string_view{});
    if (key.empty()) return std::unexpected(invalid_params_with_data("key cannot be empty for append mode"));
    if (clears) {
      agent->prompt()->with_manager([&](agents::PromptManager& manager) { manager.remove_system_prompt_extra(key); });
    } else {
      agent->prompt()->extend_system_prompt(key, std::move(request.text));
    }
  } else if (clears) {
    agent->prompt()->with_manager([](agents::PromptManager& manager) { manager.clear_system_prompt_override(); });
  } else {
    agent->override_system_prompt(std::move(request.text));
  }
  return custom_records::EmptyResponse{};
}

}  // namespace nuvex::acp
