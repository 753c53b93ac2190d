#include "core/session/export_html.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/process.hpp"
#include "base/record.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::session {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(NUVEX_FIXTURES_DIR) / "interchange" / "html";

Session read_fixture(const std::string& name) {
  auto text = base::read_file(kFixtures / name);
  EXPECT_TRUE(text) << name;
  auto session = base::read_json_text<Session>(*text);
  EXPECT_TRUE(session) << session.error().message();
  return std::move(*session);
}

// The text of the element that opens with `open`, up to its "</script>".
std::string script_text(const std::string& page, const std::string& open) {
  const auto start = page.find(open);
  if (start == std::string::npos) return {};
  const auto body = start + open.size();
  return page.substr(body, page.find("</script>", body) - body);
}

TEST(ExportHtml, PageCarriesTheSessionAndEveryTextInline) {
  const Session session = read_fixture("page.session.json");
  auto page = export_session_to_html(session);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_TRUE(page->starts_with("<!DOCTYPE html>"));
  EXPECT_NE(page->find("<title>Nuvex Session Export</title>"), std::string::npos);
  for (const char* placeholder : {"{{CSS}}", "{{SESSION_DATA}}", "{{MARKED_JS}}", "{{HIGHLIGHT_JS}}", "{{JS}}"}) {
    EXPECT_EQ(page->find(placeholder), std::string::npos) << placeholder;
  }
  EXPECT_NE(page->find("marked v18.0.5"), std::string::npos);
  EXPECT_NE(page->find("Highlight.js v11.9.0"), std::string::npos);
  EXPECT_NE(page->find("--signature: #e8a33d;"), std::string::npos);

  const std::string data = script_text(*page, R"(<script id="session-data" type="application/json">)");
  auto decoded = base::base64_decode(data);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, *write_session_compact(session));
  // Four script elements: the data, the two libraries, the page's own; no
  // inlined text ends one early.
  std::size_t scripts = 0;
  for (auto at = page->find("</script"); at != std::string::npos; at = page->find("</script", at + 1)) ++scripts;
  EXPECT_EQ(scripts, 4u);
}

TEST(ExportHtml, RecordThatCannotBeWrittenAsJsonGivesNoPage) {
  Session session = read_fixture("empty.session.json");
  session.working_dir = std::string("/home/\xff");
  EXPECT_FALSE(export_session_to_html(session));
}

TEST(ExportHtml, SlotsAreFilledInOnePass) {
  const std::pair<std::string_view, std::string_view> slots[] = {{"{{A}}", "a{{B}}"}, {"{{B}}", "b"}};
  EXPECT_EQ(fill_page_template("<{{A}}|{{B}}|{{C}}|{{B}}>{{", slots), "<a{{B}}|b|{{C}}|b>{{");
}

// The page in a real browser: headless Chromium driven by the pinned
// puppeteer-core, which clicks through it (check_page.mjs says what is
// checked).
TEST(ExportHtml, PageWorksInChromium) {
  const fs::path chromium = "/usr/bin/chromium";
  const fs::path puppeteer = fs::path(NUVEX_NPM_DIR) / "node_modules" / "puppeteer-core";
  ASSERT_TRUE(fs::exists(chromium)) << "chromium is missing: run scripts/install-deps.sh";
  ASSERT_TRUE(fs::exists(puppeteer)) << "puppeteer-core is missing: run scripts/install-deps.sh";

  fakes::TempDir dir("nuvex-html-export");
  const fs::path page = dir.path() / "page.html";
  const fs::path empty = dir.path() / "empty.html";
  for (const auto& [fixture, out] : {std::pair{"page.session.json", page}, std::pair{"empty.session.json", empty}}) {
    auto html = export_session_to_html(read_fixture(fixture));
    ASSERT_TRUE(html) << html.error().message();
    ASSERT_TRUE(base::write_file_atomically(out, *html, base::FileMode::OwnerOnly));
  }

  base::ProcessSpec spec;
  spec.program = "node";
  spec.args = {(kFixtures / "check_page.mjs").string(), puppeteer.string(), chromium.string(), page.string(),
               empty.string()};
  spec.env_set = {{"HOME", dir.path().string()},
                  {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                  {"XDG_CACHE_HOME", (dir.path() / "cache").string()}};
  spec.timeout = std::chrono::seconds(90);
  auto run = base::run_process(spec);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_TRUE(run->status.success()) << run->stdout_data << run->stderr_data;
  EXPECT_NE(run->stdout_data.find("page checks passed"), std::string::npos) << run->stdout_data;
}

}  // namespace
}  // namespace nuvex::session
