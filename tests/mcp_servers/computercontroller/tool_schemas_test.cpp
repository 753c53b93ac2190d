#include <gtest/gtest.h>

#include "json_schema/schema.hpp"
#include "mcp_servers/computercontroller/docx/docx_tool.hpp"
#include "mcp_servers/computercontroller/pdf/pdf_tool.hpp"
#include "mcp_servers/computercontroller/xlsx/xlsx_tool.hpp"

namespace nuvex::mcp_servers::computercontroller {
namespace {

using base::Json;

// The input schemas are what a model writes its arguments from: each must
// compile, take the arguments the tool reads and refuse an unknown
// operation, as the tool's own decoding does.
TEST(DocumentToolSchemas, AcceptWhatTheToolsReadAndRefuseOtherOperations) {
  struct Case {
    mcp::ServerTool tool;
    Json good;
  };
  for (const Case& c : {
           Case{make_docx_tool(),
                {{"path", "a.docx"},
                 {"operation", "update_doc"},
                 {"content", "x"},
                 {"params", {{"mode", "structured"}, {"level", "Heading1"}, {"style", {{"bold", true}, {"alignment", "center"}}}}}}},
           Case{make_xlsx_tool(),
                {{"path", "a.xlsx"}, {"operation", "update_cell"}, {"row", 1}, {"col", 2}, {"value", "x"}, {"worksheet", nullptr}}},
           Case{make_pdf_tool("/tmp"), {{"path", "a.pdf"}, {"operation", "extract_images"}}},
       }) {
    auto schema = json_schema::compile(c.tool.tool.input_schema, {});
    ASSERT_TRUE(schema) << c.tool.tool.name << ": " << schema.error().message();
    EXPECT_TRUE(json_schema::validate(*schema, c.good).empty()) << c.tool.tool.name;
    Json bad = c.good;
    bad["operation"] = "format_disk";
    EXPECT_FALSE(json_schema::validate(*schema, bad).empty()) << c.tool.tool.name;
    EXPECT_FALSE(json_schema::validate(*schema, Json{{"operation", c.good["operation"]}}).empty()) << c.tool.tool.name;
  }
}

}  // namespace
}  // namespace nuvex::mcp_servers::computercontroller
