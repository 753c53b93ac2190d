#include <gtest/gtest.h>

#include "core/nuvex_apps/nuvex_app.hpp"

namespace nuvex::nuvex_apps {
namespace {

NuvexApp app_with(std::string html) {
  NuvexApp app;
  app.resource.uri = "ui://elsewhere/timer";
  app.resource.name = "timer";
  app.resource.mime_type = "text/html";
  app.resource.text = std::move(html);
  return app;
}

std::string without_blanks(std::string_view s) {
  std::string out;
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) out += c;
  return out;
}

TEST(NuvexAppHtml, WritesBothBlocksBeforeTheHeadEndInTheExactLayout) {
  NuvexApp app = app_with("<html><head><title>T</title></head><body>x</body></html>");
  app.resource.description = "Counts down";
  app.window = WindowProps{400, 300, false};
  app.mcp_servers = {"apps"};
  app.prd = "# Timer\nCounts.";
  auto html = app.to_html();
  ASSERT_TRUE(html) << html.error().message();
  EXPECT_EQ(*html,
            "<html><head><title>T</title>"
            "  <script type=\"application/ld+json\">\n"
            "{\n"
            "  \"@context\": \"urn:nuvex:app\",\n"
            "  \"@type\": \"NuvexApp\",\n"
            "  \"name\": \"timer\",\n"
            "  \"description\": \"Counts down\",\n"
            "  \"width\": 400,\n"
            "  \"height\": 300,\n"
            "  \"resizable\": false,\n"
            "  \"mcpServers\": [\n"
            "    \"apps\"\n"
            "  ]\n"
            "}\n"
            "  </script>\n"
            "  <script type=\"application/x-nuvex-prd\">\n"
            "# Timer\nCounts.\n"
            "  </script>\n"
            "</head><body>x</body></html>");

  auto back = NuvexApp::from_html(*html);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->resource.uri, "ui://apps/timer");
  EXPECT_EQ(back->resource.mime_type, kAppMimeType);
  EXPECT_EQ(back->resource.description, "Counts down");
  EXPECT_EQ(back->window, (WindowProps{400, 300, false}));
  EXPECT_EQ(back->mcp_servers, std::vector<std::string>{"apps"});
  EXPECT_EQ(back->prd, "# Timer\nCounts.");
  EXPECT_FALSE(back->deletable);
  ASSERT_TRUE(back->resource.text);
  EXPECT_EQ(without_blanks(*back->resource.text), without_blanks(*app.resource.text));
  EXPECT_EQ(*back->resource.text, "<html><head><title>T</title>  \n  \n</head><body>x</body></html>");
}

TEST(NuvexAppHtml, PlacesTheHeadWhereThePageHasNone) {
  struct Case {
    const char* html;
    const char* before;  // what precedes the metadata element
    const char* after;   // what follows "</head>"
  };
  const Case cases[] = {
      {"<p>fragment</p>", "<html>\n<head>\n", "\n<body>\n<p>fragment</p>\n</body>\n</html>"},
      {"<!DOCTYPE html><html lang=\"en\"><body>b</body></html>", "<!DOCTYPE html><html lang=\"en\">\n<head>\n",
       "<body>b</body></html>"},
      {"<html", "<head>\n", "\n<html"},
  };
  for (const auto& c : cases) {
    auto html = app_with(c.html).to_html();
    ASSERT_TRUE(html);
    EXPECT_TRUE(html->starts_with(std::string(c.before) + "  <script type=\"application/ld+json\">")) << *html;
    EXPECT_TRUE(html->ends_with(std::string("  </script>\n</head>") + c.after)) << *html;
    auto back = NuvexApp::from_html(*html);
    ASSERT_TRUE(back) << *html;
    EXPECT_EQ(back->resource.name, "timer");
  }
}

TEST(NuvexAppHtml, AppWithoutTextOrWithEmptyPrdWritesNoRequirementsBlock) {
  NuvexApp none = app_with("");
  none.resource.text.reset();
  ASSERT_FALSE(none.to_html());
  EXPECT_EQ(none.to_html().error().message(), "App has no HTML content");

  NuvexApp empty_prd = app_with("<head></head>");
  empty_prd.prd = "";
  auto html = empty_prd.to_html();
  ASSERT_TRUE(html);
  EXPECT_EQ(html->find("x-nuvex-prd"), std::string::npos);
  EXPECT_EQ(NuvexApp::from_html(*html)->prd, std::nullopt);
}

TEST(NuvexAppHtml, ReadsPartialWindowsWithDefaults) {
  struct Case {
    const char* metadata;
    std::optional<WindowProps> window;
  };
  const Case cases[] = {
      {R"({"name":"a","width":1024})", WindowProps{1024, 600, true}},
      {R"({"name":"a","resizable":false})", WindowProps{800, 600, false}},
      {R"({"name":"a","height":-5,"width":"9"})", std::nullopt},
      {R"({"name":"a","width":4294967297})", WindowProps{1, 600, true}},
      {R"({"name":"a"})", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string doc = std::string("<script type=\"application/ld+json\">") + c.metadata + "</script>";
    auto app = NuvexApp::from_html(doc);
    ASSERT_TRUE(app) << c.metadata;
    EXPECT_EQ(app->window, c.window) << c.metadata;
  }
}

TEST(NuvexAppHtml, ReadingFailures) {
  struct Case {
    const char* doc;
    const char* error_prefix;
  };
  const Case cases[] = {
      {"<html></html>", "No NuvexApp JSON-LD metadata found in HTML"},
      {R"(<script id="m" type="application/ld+json">{"name":"a"}</script>)",
       "No NuvexApp JSON-LD metadata found in HTML"},
      {R"(<SCRIPT type="application/ld+json">{"name":"a"}</SCRIPT>)", "No NuvexApp JSON-LD metadata found in HTML"},
      {R"(<script type="application/ld+json">{"name":</script>)", "Failed to parse metadata JSON: "},
      {R"(<script type="application/ld+json">["a"]</script>)", "Missing 'name' in metadata"},
      {R"(<script type="application/ld+json">{"name":7}</script>)", "Missing 'name' in metadata"},
  };
  for (const auto& c : cases) {
    auto app = NuvexApp::from_html(c.doc);
    ASSERT_FALSE(app) << c.doc;
    EXPECT_TRUE(app.error().full_message().starts_with(c.error_prefix))
        << c.doc << " -> " << app.error().full_message();
  }
}

TEST(NuvexAppHtml, ReadsFirstBlocksOnlyKeepsOtherAttributesAndDropsNonStringServers) {
  const std::string doc =
      "<head>\n<script type=\"application/ld+json\" data-x=\"1\">\n"
      R"({"name":"café","description":5,"mcpServers":["a",1,"b"]})"
      "\n</script>\n<script type=\"application/x-nuvex-prd\">\n\n  spec  \n</script>\n"
      "<script type=\"application/ld+json\">{\"name\":\"second\"}</script></head>";
  auto app = NuvexApp::from_html(doc);
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_EQ(app->resource.name, "café");
  EXPECT_EQ(app->resource.uri, "ui://apps/café");
  EXPECT_EQ(app->resource.description, std::nullopt);
  EXPECT_EQ(app->mcp_servers, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(app->prd, "spec");
  EXPECT_EQ(*app->resource.text,
            "<head>\n\n\n<script type=\"application/ld+json\">{\"name\":\"second\"}</script></head>");
}

}  // namespace
}  // namespace nuvex::nuvex_apps
