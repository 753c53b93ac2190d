// The export side of `nuvex session` as whole processes: Markdown against the
// goldens, the HTML page, and the diagnostics report kept free of secrets.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "base/file.hpp"
#include "base/json.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli {
namespace {

using base::Json;
namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(NUVEX_FIXTURES_DIR) / "interchange";

class SessionExportE2e : public ::testing::Test {
 protected:
  testing::NuvexRun nuvex(std::vector<std::string> args) { return testing::run_nuvex(root_.path(), std::move(args)); }

  // The id printed after "Session imported:".
  std::string import(const fs::path& file) {
    auto run = nuvex({"session", "import", file.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    const auto at = run.out.find("Session imported:\n");
    if (at == std::string::npos) return {};
    const auto start = at + 18;
    return run.out.substr(start, run.out.find(" - ", start) - start);
  }

  fakes::TempDir root_{"nuvex-export-e2e"};
};

TEST_F(SessionExportE2e, MarkdownOfImportedFixturesMatchesTheGoldens) {
  int compared = 0;
  for (const auto& entry : fs::directory_iterator(kFixtures / "markdown")) {
    const std::string file = entry.path().filename().string();
    if (!file.ends_with(".session.json")) continue;
    const std::string id = import(entry.path());
    ASSERT_FALSE(id.empty()) << file;
    auto golden = base::read_file(kFixtures / "markdown" / (file.substr(0, file.find('.')) + ".md"));
    ASSERT_TRUE(golden);

    auto printed = nuvex({"session", "export", "--session-id", id});
    ASSERT_EQ(printed.status, 0) << printed.err;
    // Printed with one line feed after it; written to a file unchanged.
    EXPECT_EQ(printed.out, *golden + "\n") << file;

    const fs::path out = root_.path() / (id + ".md");
    auto written = nuvex({"session", "export", "--session-id", id, "--format", "markdown", "-o", out.string()});
    ASSERT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(base::read_file(out).value_or(""), *golden) << file;
    ++compared;
  }
  EXPECT_GE(compared, 2);
}

TEST_F(SessionExportE2e, HtmlPageCarriesTheStoredSession) {
  const std::string id = import(kFixtures / "html" / "page.session.json");
  ASSERT_FALSE(id.empty());
  const fs::path out = root_.path() / "page.html";
  auto run = nuvex({"session", "export", "--session-id", id, "--format", "html", "-o", out.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  auto page = base::read_file(out);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->starts_with("<!DOCTYPE html>"));
  for (const char* placeholder : {"{{CSS}}", "{{SESSION_DATA}}", "{{MARKED_JS}}", "{{HIGHLIGHT_JS}}", "{{JS}}"}) {
    EXPECT_EQ(page->find(placeholder), std::string::npos) << placeholder;
  }
  const std::string open = R"(<script id="session-data" type="application/json">)";
  const auto start = page->find(open) + open.size();
  auto data = base::base64_decode(page->substr(start, page->find("</script>", start) - start));
  ASSERT_TRUE(data);
  auto session = base::parse_json(*data);
  ASSERT_TRUE(session) << *data;
  EXPECT_EQ((*session)["id"], id);
  EXPECT_EQ((*session)["name"], "Tom & \"Jerry\" <b>x</b>");
  EXPECT_EQ((*session)["conversation"].size(), 5u);
}

TEST_F(SessionExportE2e, DiagnosticsReportIsOwnerOnlyAndHoldsNoSecretOfTheSettings) {
  const fs::path config = root_.path() / "config" / "config.yaml";
  fs::create_directories(config.parent_path());
  ASSERT_TRUE(base::write_file_atomically(config,
                                          "NUVEX_PROVIDER: openai\n"
                                          "OPENAI_API_KEY: sk-e2e-secret-1\n"
                                          "extensions:\n"
                                          "  search:\n"
                                          "    enabled: true\n"
                                          "    type: streamable_http\n"
                                          "    uri: https://mcp.example.com/mcp\n"
                                          "    headers:\n"
                                          "      Authorization: Bearer e2e-secret-2\n"
                                          "    envs:\n"
                                          "      SEARCH_PASSWORD: e2e-secret-3\n",
                                          base::FileMode::OwnerOnly));
  const std::string id = import(kFixtures / "markdown" / "empty.session.json");
  ASSERT_FALSE(id.empty());
  const fs::path work = root_.path() / "work";
  fs::create_directories(work);
  auto run = testing::run_shell(root_.path(),
                                "cd '" + work.string() + "' && \"$NUVEX\" session diagnostics --session-id " + id);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Generating diagnostics report for session '" + id + "'..."), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Diagnostics report saved to: "), std::string::npos) << run.out;

  const fs::path report = work / ("diagnostics_" + id + ".json");
  struct stat st {};
  ASSERT_EQ(::stat(report.c_str(), &st), 0) << report;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = base::read_file(report);
  ASSERT_TRUE(text);
  for (const char* secret : {"sk-e2e-secret-1", "e2e-secret-2", "e2e-secret-3"}) {
    EXPECT_EQ(text->find(secret), std::string::npos) << secret;
  }
  auto json = base::parse_json(*text);
  ASSERT_TRUE(json);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "generatedAt", "level", "system", "config", "extensions",
                                            "session", "logs", "prompts", "schedule", "scheduledRecipes", "errors"}));
  EXPECT_EQ((*json)["level"], "full");
  EXPECT_EQ((*json)["session"]["id"], id);
  EXPECT_NE((*json)["config"]["configYaml"].get<std::string>().find("uri: https://mcp.example.com/mcp"),
            std::string::npos);
}

}  // namespace
}  // namespace nuvex::cli
