#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/file.hpp"
#include "base/process.hpp"
#include "fakes/temp_dir.hpp"
#include "mcp_servers/autovisualiser/pages.hpp"

namespace nuvex::mcp_servers::autovisualiser {
namespace {

namespace fs = std::filesystem;

// The eight pages in headless Chromium, driven by the pinned puppeteer-core
// inside a small MCP Apps host (check_pages.mjs says what is checked). The
// tiles point at a closed loopback port, so nothing leaves the machine.
TEST(AutovisualiserPages, DrawTheirDataInABrowser) {
  const fs::path chromium = "/usr/bin/chromium";
  const fs::path puppeteer = fs::path(NUVEX_NPM_DIR) / "node_modules" / "puppeteer-core";
  if (!fs::exists(chromium)) GTEST_SKIP() << "chromium is missing: run scripts/install-deps.sh";
  if (!fs::exists(puppeteer)) GTEST_SKIP() << "puppeteer-core is missing: run scripts/install-deps.sh";
  base::ProcessSpec probe;
  probe.program = "node";
  probe.args = {"--version"};
  if (auto node = base::run_process(probe); !node || !node->status.success())
    GTEST_SKIP() << "node is missing: run scripts/install-deps.sh";

  fakes::TempDir dir("nuvex-autovisualiser-pages");
  for (const auto& r : ui_resources()) {
    auto page = get_template_html(r.uri, "http://127.0.0.1:9/{s}/{style}/{z}/{x}/{y}{r}.png");
    ASSERT_TRUE(page) << r.uri;
    const std::string kind(r.uri.substr(r.uri.rfind('/') + 1));
    ASSERT_TRUE(base::write_file_atomically(dir.path() / (kind + ".html"), *page, base::FileMode::OwnerOnly));
  }

  base::ProcessSpec spec;
  spec.program = "node";
  spec.args = {(fs::path(NUVEX_FIXTURES_DIR) / "autovisualiser" / "check_pages.mjs").string(), puppeteer.string(),
               chromium.string(), dir.path().string()};
  spec.env_set = {{"HOME", dir.path().string()},
                  {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                  {"XDG_CACHE_HOME", (dir.path() / "cache").string()}};
  spec.timeout = std::chrono::seconds(180);
  auto run = base::run_process(spec);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_TRUE(run->status.success()) << run->stdout_data << run->stderr_data;
  EXPECT_NE(run->stdout_data.find("page checks passed"), std::string::npos) << run->stdout_data;
}

}  // namespace
}  // namespace nuvex::mcp_servers::autovisualiser
