#include "protocol_types/custom_requests/sources.hpp"

#include "base/record_codec.hpp"
#include "protocol_types/custom_requests/wire.hpp"

namespace nuvex::protocol_types {

namespace codec = base::codec;

namespace {

constexpr auto kSourceTypes = codec::choices<SourceType>({
    {"skill", SourceType::Skill},
    {"builtinSkill", SourceType::BuiltinSkill},
    {"recipe", SourceType::Recipe},
    {"subrecipe", SourceType::Subrecipe},
    {"agent", SourceType::Agent},
    {"project", SourceType::Project},
});

constexpr auto kSourceEntry = codec::record<SourceEntry>(
    "SourceEntry", codec::required("type", &SourceEntry::type), codec::required("name", &SourceEntry::name),
    codec::required("description", &SourceEntry::description), codec::required("content", &SourceEntry::content),
    codec::required("path", &SourceEntry::path), codec::required("global", &SourceEntry::global),
    codec::required("writable", &SourceEntry::writable),
    codec::omitted_when_empty("supportingFiles", &SourceEntry::supporting_files),
    codec::omitted_when_empty("properties", &SourceEntry::properties));

constexpr auto kGlobalScope = codec::record<SourceScope::Global>("Global");
constexpr auto kProjectDirScope = codec::record<SourceScope::ProjectDir>(
    "ProjectDir", codec::required("projectDir", &SourceScope::ProjectDir::project_dir));
constexpr auto kProjectIdScope = codec::record<SourceScope::ProjectId>(
    "ProjectId", codec::required("projectId", &SourceScope::ProjectId::project_id));
constexpr auto kScopes = codec::tagged<SourceScope>(
    "scope", "SourceScope", codec::alternative<SourceScope::Global>("global"),
    codec::alternative<SourceScope::ProjectDir>("projectDir"), codec::alternative<SourceScope::ProjectId>("projectId"));

constexpr auto kListSources = codec::record<ListSourcesRequest>(
    "ListSourcesRequest", codec::optional("type", &ListSourcesRequest::type),
    codec::optional("projectDir", &ListSourcesRequest::project_dir),
    codec::defaulted("includeProjectSources", &ListSourcesRequest::include_project_sources));
constexpr auto kCreateSource = codec::record<CreateSourceRequest>(
    "CreateSourceRequest", codec::required("type", &CreateSourceRequest::type),
    codec::required("name", &CreateSourceRequest::name),
    codec::required("description", &CreateSourceRequest::description),
    codec::required("content", &CreateSourceRequest::content), codec::required("target", &CreateSourceRequest::target),
    codec::defaulted("properties", &CreateSourceRequest::properties));
constexpr auto kUpdateSource = codec::record<UpdateSourceRequest>(
    "UpdateSourceRequest", codec::required("type", &UpdateSourceRequest::type),
    codec::required("path", &UpdateSourceRequest::path), codec::required("name", &UpdateSourceRequest::name),
    codec::required("description", &UpdateSourceRequest::description),
    codec::required("content", &UpdateSourceRequest::content),
    codec::optional("properties", &UpdateSourceRequest::properties));
constexpr auto kDeleteSource =
    codec::record<DeleteSourceRequest>("DeleteSourceRequest", codec::required("type", &DeleteSourceRequest::type),
                                       codec::required("path", &DeleteSourceRequest::path));
constexpr auto kExportSource =
    codec::record<ExportSourceRequest>("ExportSourceRequest", codec::required("type", &ExportSourceRequest::type),
                                       codec::required("path", &ExportSourceRequest::path));
constexpr auto kImportSources =
    codec::record<ImportSourcesRequest>("ImportSourcesRequest", codec::required("data", &ImportSourcesRequest::data),
                                        codec::required("target", &ImportSourcesRequest::target));
constexpr auto kListMentions = codec::record<ListAgentMentionsRequest>(
    "ListAgentMentionsRequest", codec::optional("cwd", &ListAgentMentionsRequest::cwd),
    codec::optional("sessionId", &ListAgentMentionsRequest::session_id));
constexpr auto kListSlashCommands = codec::record<ListSlashCommandsRequest>(
    "ListSlashCommandsRequest", codec::optional("cwd", &ListSlashCommandsRequest::cwd),
    codec::optional("sessionId", &ListSlashCommandsRequest::session_id));
constexpr auto kReportLevels = codec::choices<DiagnosticsReportLevel>(
    {{"summary", DiagnosticsReportLevel::Summary}, {"full", DiagnosticsReportLevel::Full}});
constexpr auto kDiagnostics = codec::record<DiagnosticsGetRequest>(
    "DiagnosticsGetRequest", codec::required("sessionId", &DiagnosticsGetRequest::session_id),
    codec::defaulted("level", &DiagnosticsGetRequest::level));

constexpr auto kListSourcesResponse = codec::record<ListSourcesResponse>(
    "ListSourcesResponse", codec::required("sources", &ListSourcesResponse::sources));
constexpr auto kCreateSourceResponse = codec::record<CreateSourceResponse>(
    "CreateSourceResponse", codec::required("source", &CreateSourceResponse::source));
constexpr auto kUpdateSourceResponse = codec::record<UpdateSourceResponse>(
    "UpdateSourceResponse", codec::required("source", &UpdateSourceResponse::source));
constexpr auto kExportSourceResponse =
    codec::record<ExportSourceResponse>("ExportSourceResponse", codec::required("json", &ExportSourceResponse::json),
                                        codec::required("filename", &ExportSourceResponse::filename));
constexpr auto kImportSourcesResponse = codec::record<ImportSourcesResponse>(
    "ImportSourcesResponse", codec::required("sources", &ImportSourcesResponse::sources));
constexpr auto kAgentMention = codec::record<AgentMention>("AgentMention", codec::required("name", &AgentMention::name),
                                                           codec::required("description", &AgentMention::description),
                                                           codec::required("sourceType", &AgentMention::source_type),
                                                           codec::optional("sourcePath", &AgentMention::source_path),
                                                           codec::required("mention", &AgentMention::mention));
constexpr auto kListMentionsResponse = codec::record<ListAgentMentionsResponse>(
    "ListAgentMentionsResponse", codec::required("agents", &ListAgentMentionsResponse::agents));
constexpr auto kListSlashCommandsResponse = codec::record<ListSlashCommandsResponse>(
    "ListSlashCommandsResponse", codec::required("availableCommands", &ListSlashCommandsResponse::available_commands));
constexpr auto kDiagnosticsResponse = codec::record<DiagnosticsGetResponse>(
    "DiagnosticsGetResponse", codec::required("report", &DiagnosticsGetResponse::report));

}  // namespace

std::string_view display_name(SourceType type) {
  switch (type) {
    case SourceType::Skill: return "skill";
    case SourceType::BuiltinSkill: return "builtin skill";
    case SourceType::Recipe: return "recipe";
    case SourceType::Subrecipe: return "subrecipe";
    case SourceType::Agent: return "agent";
    case SourceType::Project: return "project";
  }
  return "source";
}

std::string SourceEntry::to_load_text() const {
  std::string out;
  out.reserve(name.size() + description.size() + content.size() + 48);
  out += "## ";
  out += name;
  out += " (";
  out += display_name(type);
  out += ")\n\n";
  out += description;
  out += "\n\n### Content\n\n";
  out += content;
  return out;
}

NUVEX_WIRE_CHOICES(SourceType, kSourceTypes)
NUVEX_WIRE_TABLE(SourceEntry, kSourceEntry)
NUVEX_WIRE_TABLE(SourceScope::Global, kGlobalScope)
NUVEX_WIRE_TABLE(SourceScope::ProjectDir, kProjectDirScope)
NUVEX_WIRE_TABLE(SourceScope::ProjectId, kProjectIdScope)
NUVEX_WIRE_UNION(SourceScope, kScopes)
NUVEX_WIRE_TABLE(ListSourcesRequest, kListSources)
NUVEX_WIRE_TABLE(CreateSourceRequest, kCreateSource)
NUVEX_WIRE_TABLE(UpdateSourceRequest, kUpdateSource)
NUVEX_WIRE_TABLE(DeleteSourceRequest, kDeleteSource)
NUVEX_WIRE_TABLE(ExportSourceRequest, kExportSource)
NUVEX_WIRE_TABLE(ImportSourcesRequest, kImportSources)
NUVEX_WIRE_TABLE(ListAgentMentionsRequest, kListMentions)
NUVEX_WIRE_TABLE(ListSlashCommandsRequest, kListSlashCommands)
NUVEX_WIRE_CHOICES(DiagnosticsReportLevel, kReportLevels)
NUVEX_WIRE_TABLE(DiagnosticsGetRequest, kDiagnostics)
NUVEX_WIRE_TABLE(ListSourcesResponse, kListSourcesResponse)
NUVEX_WIRE_TABLE(CreateSourceResponse, kCreateSourceResponse)
NUVEX_WIRE_TABLE(UpdateSourceResponse, kUpdateSourceResponse)
NUVEX_WIRE_TABLE(ExportSourceResponse, kExportSourceResponse)
NUVEX_WIRE_TABLE(ImportSourcesResponse, kImportSourcesResponse)
NUVEX_WIRE_TABLE(AgentMention, kAgentMention)
NUVEX_WIRE_TABLE(ListAgentMentionsResponse, kListMentionsResponse)
NUVEX_WIRE_TABLE(ListSlashCommandsResponse, kListSlashCommandsResponse)
NUVEX_WIRE_TABLE(DiagnosticsGetResponse, kDiagnosticsResponse)

}  // namespace nuvex::protocol_types
