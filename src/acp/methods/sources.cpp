// The sources a desktop client lists and edits: skills, agents (with the
// project's review checks), projects and built-in skills. The handlers turn
// the client's choice of place into a scope and hand the connection's extra
// agent roots to the operations that read agent files.

#include <utility>

#include "acp/custom_methods.hpp"
#include "acp/method_context.hpp"
#include "acp/methods/source_errors.hpp"
#include "core/source_ops/editing.hpp"
#include "core/source_ops/interchange.hpp"
#include "core/source_ops/listing.hpp"

namespace nuvex::acp {

AcpResult<custom_records::ListSourcesResponse> dispatch_list_sources(const MethodContext& ctx, SessionTable&,
                                                                     Connection&,
                                                                     custom_records::ListSourcesRequest request,
                                                                     const acp_sdk::ClientConnection&,
                                                                     const base::CancellationToken&) {
  auto listed = source_ops::list_sources_with_roots(request.type, request.project_dir,
                                                    request.include_project_sources, ctx.source_roots);
  if (!listed) return std::unexpected(to_error_object(listed.error()));
  return custom_records::ListSourcesResponse{std::move(*listed)};
}

AcpResult<custom_records::CreateSourceResponse> dispatch_create_source(const MethodContext&, SessionTable&,
                                                                       Connection&,
                                                                       custom_records::CreateSourceRequest request,
                                                                       const acp_sdk::ClientConnection&,
                                                                       const base::CancellationToken&) {
  auto scope = source_ops::resolve_source_scope(request.target);
  if (!scope) return std::unexpected(to_error_object(scope.error()));
  auto created = source_ops::create_source(request.type, request.name, request.description, request.content,
                                           scope->global, scope->project_dir, request.properties);
  if (!created) return std::unexpected(to_error_object(created.error()));
  return custom_records::CreateSourceResponse{std::move(*created)};
}

AcpResult<custom_records::UpdateSourceResponse> dispatch_update_source(const MethodContext& ctx, SessionTable&,
                                                                       Connection&,
                                                                       custom_records::UpdateSourceRequest request,
                                                                       const acp_sdk::ClientConnection&,
                                                                       const base::CancellationToken&) {
  auto updated = source_ops::update_source_with_roots(request.type, request.path, request.name, request.description,
                                                      request.content, request.properties, ctx.source_roots);
  if (!updated) return std::unexpected(to_error_object(updated.error()));
  return custom_records::UpdateSourceResponse{std::move(*updated)};
}

AcpResult<custom_records::EmptyResponse> dispatch_delete_source(const MethodContext& ctx, SessionTable&, Connection&,
                                                                custom_records::DeleteSourceRequest request,
                                                                const acp_sdk::ClientConnection&,
                                                                const base::CancellationToken&) {
  auto deleted = source_ops::delete_source_with_roots(request.type, request.path, ctx.source_roots);
  if (!deleted) return std::unexpected(to_error_object(deleted.error()));
  return custom_records::EmptyResponse{};
}

AcpResult<custom_records::ExportSourceResponse> dispatch_export_source(const MethodContext& ctx, SessionTable&,
                                                                       Connection&,
                                                                       custom_records::ExportSourceRequest request,
                                                                       const acp_sdk::ClientConnection&,
                                                                       const base::CancellationToken&) {
  auto exported = source_ops::export_source_with_roots(request.type, request.path, ctx.source_roots);
  if (!exported) return std::unexpected(to_error_object(exported.error()));
  return custom_records::ExportSourceResponse{std::move(exported->json), std::move(exported->filename)};
}

AcpResult<custom_records::ImportSourcesResponse> dispatch_import_sources(const MethodContext&, SessionTable&,
                                                                         Connection&,
                                                                         custom_records::ImportSourcesRequest request,
                                                                         const acp_sdk::ClientConnection&,
                                                                         const base::CancellationToken&) {
  auto scope = source_ops::resolve_source_scope(request.target);
  if (!scope) return std::unexpected(to_error_object(scope.error()));
  auto imported = source_ops::import_sources(request.data, scope->global, scope->project_dir);
  if (!imported) return std::unexpected(to_error_object(imported.error()));
  return custom_records::ImportSourcesResponse{std::move(*imported)};
}

}  // namespace nuvex::acp
