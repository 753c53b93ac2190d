#pragma once

// Sources are what the user keeps on disk for the agent: skills, recipes,
// sub-recipes, agents and projects. `SourceEntry` is the in-memory
// description of one source for every service that lists or loads them, and
// also its wire record. Beside it, the records of the custom methods that
// list and edit sources, list mentions and slash commands, and fetch a
// diagnostics report.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "acp_sdk/types/session_update.hpp"
#include "base/record.hpp"
#include "protocol_types/custom_requests/wire.hpp"

namespace nuvex::protocol_types {

using base::Json;

enum class SourceType { Skill, BuiltinSkill, Recipe, Subrecipe, Agent, Project };

// How a kind reads in text for people and the model: "builtin skill" where
// the JSON says "builtinSkill".
std::string_view display_name(SourceType type);

struct SourceEntry {
  SourceType type = SourceType::Skill;
  std::string name{};
  std::string description{};
  // The source's body text.
  std::string content{};
  std::string path{};
  // Kept in the user's global location rather than in a project.
  bool global = false;
  bool writable = false;
  std::vector<std::string> supporting_files{};
  std::map<std::string, Json> properties{};
  bool operator==(const SourceEntry&) const = default;

  // The text with which the source is handed to the model: a heading with
  // name and kind, the description, then the content under "### Content".
  std::string to_load_text() const;
};

// Where a new or imported source goes; tagged by "scope".
struct SourceScope {
  struct Global {
    bool operator==(const Global&) const = default;
  };
  struct ProjectDir {
    std::string project_dir{};
    bool operator==(const ProjectDir&) const = default;
  };
  struct ProjectId {
    std::string project_id{};
    bool operator==(const ProjectId&) const = default;
  };
  std::variant<Global, ProjectDir, ProjectId> kind{};

  SourceScope() = default;
  SourceScope(Global v) : kind(v) {}
  SourceScope(ProjectDir v) : kind(std::move(v)) {}
  SourceScope(ProjectId v) : kind(std::move(v)) {}

  bool operator==(const SourceScope&) const = default;
};

struct ListSourcesRequest {
  std::optional<SourceType> type{};
  std::optional<std::string> project_dir{};
  bool include_project_sources = false;
  bool operator==(const ListSourcesRequest&) const = default;
};
struct CreateSourceRequest {
  SourceType type = SourceType::Skill;
  std::string name{};
  std::string description{};
  std::string content{};
  SourceScope target{};
  std::map<std::string, Json> properties{};
  bool operator==(const CreateSourceRequest&) const = default;
};
struct UpdateSourceRequest {
  SourceType type = SourceType::Skill;
  // The source to change, as its entry lists it.
  std::string path{};
  std::string name{};
  std::string description{};
  std::string content{};
  std::optional<std::map<std::string, Json>> properties{};
  bool operator==(const UpdateSourceRequest&) const = default;
};
struct DeleteSourceRequest {
  SourceType type = SourceType::Skill;
  std::string path{};
  bool operator==(const DeleteSourceRequest&) const = default;
};
struct ExportSourceRequest {
  SourceType type = SourceType::Skill;
  std::string path{};
  bool operator==(const ExportSourceRequest&) const = default;
};
struct ImportSourcesRequest {
  // An exported source document.
  std::string data{};
  SourceScope target{};
  bool operator==(const ImportSourcesRequest&) const = default;
};
struct ListAgentMentionsRequest {
  std::optional<std::string> cwd{};
  std::optional<std::string> session_id{};
  bool operator==(const ListAgentMentionsRequest&) const = default;
};
struct ListSlashCommandsRequest {
  std::optional<std::string> cwd{};
  std::optional<std::string> session_id{};
  bool operator==(const ListSlashCommandsRequest&) const = default;
};

enum class DiagnosticsReportLevel { Summary, Full };

struct DiagnosticsGetRequest {
  std::string session_id{};
  DiagnosticsReportLevel level = DiagnosticsReportLevel::Summary;
  bool operator==(const DiagnosticsGetRequest&) const = default;
};

struct ListSourcesResponse {
  std::vector<SourceEntry> sources{};
  bool operator==(const ListSourcesResponse&) const = default;
};
struct CreateSourceResponse {
  SourceEntry source{};
  bool operator==(const CreateSourceResponse&) const = default;
};
struct UpdateSourceResponse {
  SourceEntry source{};
  bool operator==(const UpdateSourceResponse&) const = default;
};
struct ExportSourceResponse {
  std::string json{};
  // The suggested file name.
  std::string filename{};
  bool operator==(const ExportSourceResponse&) const = default;
};
struct ImportSourcesResponse {
  std::vector<SourceEntry> sources{};
  bool operator==(const ImportSourcesResponse&) const = default;
};

// One thing a prompt can mention.
struct AgentMention {
  std::string name{};
  std::string description{};
  SourceType source_type = SourceType::Agent;
  std::optional<std::string> source_path{};
  // "@" and the name.
  std::string mention{};
  bool operator==(const AgentMention&) const = default;
};
struct ListAgentMentionsResponse {
  std::vector<AgentMention> agents{};
  bool operator==(const ListAgentMentionsResponse&) const = default;
};
struct ListSlashCommandsResponse {
  std::vector<acp_sdk::AvailableCommand> available_commands{};
  bool operator==(const ListSlashCommandsResponse&) const = default;
};
struct DiagnosticsGetResponse {
  Json report{};
  bool operator==(const DiagnosticsGetResponse&) const = default;
};

// Keys in camel case, in member order.
NUVEX_WIRE_RECORD(SourceType);
NUVEX_WIRE_RECORD(SourceEntry);
NUVEX_WIRE_RECORD(SourceScope::Global);
NUVEX_WIRE_RECORD(SourceScope::ProjectDir);
NUVEX_WIRE_RECORD(SourceScope::ProjectId);
NUVEX_WIRE_RECORD(SourceScope);
NUVEX_WIRE_RECORD(ListSourcesRequest);
NUVEX_WIRE_RECORD(CreateSourceRequest);
NUVEX_WIRE_RECORD(UpdateSourceRequest);
NUVEX_WIRE_RECORD(DeleteSourceRequest);
NUVEX_WIRE_RECORD(ExportSourceRequest);
NUVEX_WIRE_RECORD(ImportSourcesRequest);
NUVEX_WIRE_RECORD(ListAgentMentionsRequest);
NUVEX_WIRE_RECORD(ListSlashCommandsRequest);
NUVEX_WIRE_RECORD(DiagnosticsReportLevel);
NUVEX_WIRE_RECORD(DiagnosticsGetRequest);
NUVEX_WIRE_RECORD(ListSourcesResponse);
NUVEX_WIRE_RECORD(CreateSourceResponse);
NUVEX_WIRE_RECORD(UpdateSourceResponse);
NUVEX_WIRE_RECORD(ExportSourceResponse);
NUVEX_WIRE_RECORD(ImportSourcesResponse);
NUVEX_WIRE_RECORD(AgentMention);
NUVEX_WIRE_RECORD(ListAgentMentionsResponse);
NUVEX_WIRE_RECORD(ListSlashCommandsResponse);
NUVEX_WIRE_RECORD(DiagnosticsGetResponse);

}  // namespace nuvex::protocol_types
