#include "protocol_types/custom_requests/sources.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol_types/custom_requests/golden.hpp"

namespace nuvex::protocol_types {
namespace {

using golden::refusal;
using golden::round_trip;
using golden::written;

TEST(SourceEntry, LoadTextHoldsHeadingDescriptionAndContentOnly) {
  SourceEntry skill{.type = SourceType::BuiltinSkill,
                    .name = "pdf",
                    .description = "Reads PDF files",
                    .content = "Use pdftotext.",
                    .path = "/skills/pdf",
                    .global = true,
                    .writable = false,
                    .supporting_files = {"/skills/pdf/x.py"},
                    .properties = {{"k", Json(1)}}};
  EXPECT_EQ(skill.to_load_text(), "## pdf (builtin skill)\n\nReads PDF files\n\n### Content\n\nUse pdftotext.");
  EXPECT_EQ(written(skill.type), R"("builtinSkill")");

  const std::vector<std::pair<SourceType, const char*>> names = {
      {SourceType::Skill, "skill"},   {SourceType::BuiltinSkill, "builtin skill"},
      {SourceType::Recipe, "recipe"}, {SourceType::Subrecipe, "subrecipe"},
      {SourceType::Agent, "agent"},   {SourceType::Project, "project"},
  };
  for (const auto& [type, name] : names) EXPECT_EQ(display_name(type), name);
}

TEST(SourceEntry, LeavesOutEmptySupportingFilesAndProperties) {
  SourceEntry bare{SourceType::Recipe, "r", "d", "c", "/r.yaml", false, true, {}, {}};
  EXPECT_EQ(written(bare), R"({"type":"recipe","name":"r","description":"d","content":"c","path":"/r.yaml",)"
                           R"("global":false,"writable":true})");
  const char* full = R"({"type":"agent","name":"a","description":"d","content":"c","path":"/a.md","global":true,)"
                     R"("writable":false,"supportingFiles":["/x"],"properties":{"model":"m","n":[1]}})";
  EXPECT_EQ(round_trip<SourceEntry>(full), full);
}

TEST(SourceRecords, RequestsReadWithDefaultsAndScopes) {
  struct Case {
    std::string (*check)(std::string_view);
    const char* in;
    const char* out;
  };
  const std::vector<Case> cases = {
      {round_trip<ListSourcesRequest>, "{}", R"({"includeProjectSources":false})"},
      {round_trip<ListSourcesRequest>, R"({"type":"subrecipe","projectDir":"/p","includeProjectSources":true})",
       R"({"type":"subrecipe","projectDir":"/p","includeProjectSources":true})"},
      {round_trip<SourceScope>, R"({"scope":"global"})", R"({"scope":"global"})"},
      // The tag may stand anywhere; it is written first.
      {round_trip<SourceScope>, R"({"projectDir":"/p","scope":"projectDir"})",
       R"({"scope":"projectDir","projectDir":"/p"})"},
      {round_trip<SourceScope>, R"({"scope":"projectId","projectId":"p1"})",
       R"({"scope":"projectId","projectId":"p1"})"},
      {round_trip<CreateSourceRequest>,
       R"({"type":"skill","name":"n","description":"d","content":"c","target":{"scope":"global"}})",
       R"({"type":"skill","name":"n","description":"d","content":"c","target":{"scope":"global"},"properties":{}})"},
      {round_trip<UpdateSourceRequest>, R"({"type":"skill","path":"/s","name":"n","description":"d","content":"c"})",
       R"({"type":"skill","path":"/s","name":"n","description":"d","content":"c"})"},
      {round_trip<ImportSourcesRequest>, R"({"data":"{}","target":{"scope":"projectId","projectId":"p"}})",
       R"({"data":"{}","target":{"scope":"projectId","projectId":"p"}})"},
      {round_trip<DiagnosticsGetRequest>, R"({"sessionId":"s1"})", R"({"sessionId":"s1","level":"summary"})"},
      {round_trip<ListAgentMentionsRequest>, "{}", "{}"},
      {round_trip<ListSlashCommandsRequest>, R"({"cwd":"/w","sessionId":"s"})", R"({"cwd":"/w","sessionId":"s"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.check(c.in), c.out) << c.in;
}

TEST(SourceRecords, BadRequestsAreRefusedWithTheReadersText) {
  struct Case {
    std::string (*check)(std::string_view);
    const char* in;
    const char* message;
  };
  const std::vector<Case> cases = {
      {refusal<SourceScope>, R"({"scope":"projectDir"})", "missing field `projectDir`"},
      {refusal<SourceScope>, R"({"scope":"workspace"})",
       "unknown variant `workspace`, expected one of `global`, `projectDir`, `projectId`"},
      {refusal<SourceScope>, R"({"projectId":"p"})", "missing field `scope`"},
      {refusal<DeleteSourceRequest>, R"({"type":"builtin_skill","path":"/p"})",
       "unknown variant `builtin_skill`, expected one of `skill`, `builtinSkill`, `recipe`, `subrecipe`, `agent`, "
       "`project`"},
      {refusal<DiagnosticsGetRequest>, R"({"sessionId":"s","level":"verbose"})",
       "unknown variant `verbose`, expected one of `summary`, `full`"},
      {refusal<CreateSourceRequest>, R"({"type":"skill","name":"n","description":"d","content":"c"})",
       "missing field `target`"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.check(c.in), c.message) << c.in;
}

TEST(SourceRecords, ResponsesWriteTheirListsAndMentions) {
  AgentMention mention{"reviewer", "Reviews code", SourceType::Agent, std::nullopt, "@reviewer"};
  EXPECT_EQ(
      written(ListAgentMentionsResponse{{mention}}),
      R"({"agents":[{"name":"reviewer","description":"Reviews code","sourceType":"agent","mention":"@reviewer"}]})");
  mention.source_path = "/agents/reviewer.md";
  EXPECT_EQ(written(mention), R"({"name":"reviewer","description":"Reviews code","sourceType":"agent",)"
                              R"("sourcePath":"/agents/reviewer.md","mention":"@reviewer"})");
  EXPECT_EQ(written(ExportSourceResponse{"{}", "pdf.json"}), R"({"json":"{}","filename":"pdf.json"})");
  EXPECT_EQ(written(DiagnosticsGetResponse{Json{{"ok", true}}}), R"({"report":{"ok":true}})");
  EXPECT_EQ(written(ListSourcesResponse{}), R"({"sources":[]})");
  EXPECT_EQ(round_trip<ListSlashCommandsResponse>(R"({"availableCommands":[{"name":"plan","description":"Plan"}]})"),
            R"({"availableCommands":[{"name":"plan","description":"Plan"}]})");
}

}  // namespace
}  // namespace nuvex::protocol_types
