#include <gtest/gtest.h>

#include "base/record.hpp"
#include "core/nuvex_apps/nuvex_app.hpp"

namespace nuvex::nuvex_apps {
namespace {

NuvexApp minimal_app() {
  NuvexApp app;
  app.resource.uri = "ui://apps/notes";
  app.resource.name = "notes";
  app.resource.mime_type = std::string(kAppMimeType);
  app.resource.text = "<p>hi</p>";
  return app;
}

TEST(NuvexAppJson, MinimalAppWritesOnlyItsRequiredKeysAndText) {
  EXPECT_EQ(base::write_compact(minimal_app()),
            R"({"uri":"ui://apps/notes","name":"notes","mimeType":"text/html;profile=mcp-app","text":"<p>hi</p>"})");
}

TEST(NuvexAppJson, FullAppWritesKeysInOrderAndReadsBackEqual) {
  NuvexApp app = minimal_app();
  app.resource.description = "Notes";
  app.resource.blob = "AAEC";
  UiMetadata ui;
  ui.csp = CspMetadata{{{"https://api.example"}}, std::nullopt, {{"https://frames.example"}}, std::nullopt};
  ui.permissions.clipboard_write = true;
  ui.domain = "example.org";
  ui.prefers_border = false;
  app.resource.meta = ResourceMetadata{ui};
  app.mcp_servers = {"apps", "other"};
  app.window = WindowProps{320, 240, false};
  app.prd = "# Notes";
  app.deletable = true;

  const std::string text = base::write_compact(app);
  EXPECT_EQ(text,
            R"({"uri":"ui://apps/notes","name":"notes","description":"Notes","mimeType":"text/html;profile=mcp-app",)"
            R"("text":"<p>hi</p>","blob":"AAEC","_meta":{"ui":{"csp":{"connectDomains":["https://api.example"],)"
            R"("frameDomains":["https://frames.example"]},"permissions":{"clipboardWrite":true},"domain":"example.org",)"
            R"("prefersBorder":false}},"mcpServers":["apps","other"],"width":320,"height":240,"resizable":false,)"
            R"("prd":"# Notes","deletable":true})");
  auto back = base::read_json_text<NuvexApp>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, app);
  auto pretty = base::read_json_text<NuvexApp>(base::write_pretty(app));
  ASSERT_TRUE(pretty);
  EXPECT_EQ(*pretty, app);
}

TEST(NuvexAppJson, ReadingRefusesWhatTheRecordCannotHold) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"uri":"u","name":"n"})", "missing field `mimeType`"},
      {R"({"name":"n","mimeType":"m"})", "missing field `uri`"},
      {R"({"uri":"u","name":"n","mimeType":"m","name":"again"})", "duplicate field `name`"},
      {R"({"uri":"u","name":"n","mimeType":"m","deletable":"yes"})", "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) {
    auto app = base::read_json_text<NuvexApp>(c.json);
    ASSERT_FALSE(app) << c.json;
    EXPECT_EQ(app.error().message(), c.error) << c.json;
  }
}

TEST(NuvexAppJson, WindowExistsOnlyWhenAllThreeKeysAreWellTyped) {
  struct Case {
    const char* extra;
    std::optional<WindowProps> window;
  };
  const Case cases[] = {
      {R"("width":10,"height":20,"resizable":true)", WindowProps{10, 20, true}},
      {R"("width":10,"height":20)", std::nullopt},
      {R"("width":10,"height":-1,"resizable":true)", std::nullopt},
      {R"("width":"10","height":20,"resizable":true)", std::nullopt},
      {R"("width":10,"height":20,"resizable":null)", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"uri":"u","name":"n","mimeType":"m",)") + c.extra + "}";
    auto app = base::read_json_text<NuvexApp>(text);
    ASSERT_TRUE(app) << text << ": " << app.error().message();
    EXPECT_EQ(app->window, c.window) << text;
  }
}

TEST(NuvexAppJson, EmptyUiMetadataReadsAsAllDefaultsAndFalsePermissionsAreNotWritten) {
  auto app = base::read_json_text<NuvexApp>(R"({"uri":"u","name":"n","mimeType":"m","_meta":{"ui":{}},"extra":1})");
  ASSERT_TRUE(app) << app.error().message();
  ASSERT_TRUE(app->resource.meta && app->resource.meta->ui);
  EXPECT_EQ(*app->resource.meta->ui, UiMetadata{});
  EXPECT_FALSE(app->resource.meta->ui->permissions.any());
  EXPECT_EQ(base::write_compact(*app), R"({"uri":"u","name":"n","mimeType":"m","_meta":{"ui":{}}})");
  EXPECT_TRUE(app->mcp_servers.empty());
  EXPECT_FALSE(app->deletable);
}

}  // namespace
}  // namespace nuvex::nuvex_apps
