#include "core/model_catalog/model_catalog.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "base/file.hpp"
#include "base/log.hpp"
#include "fakes/recording_server.hpp"
#include "fakes/scoped_catalog.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "provider_types/canonical/registry.hpp"

namespace nuvex::model_catalog {
namespace {

using canonical::CanonicalModelRegistry;

const std::string kCached = R"({"acme": {"models": {"m1": {"name": "Cached"}}}})";
const std::string kFresh = R"({"acme": {"models": {"m2": {"name": "Fresh"}}}})";

bool active_has(std::string_view model) {
  auto guard = CanonicalModelRegistry::bundled();
  return guard && (*guard)->get("acme", model).has_value();
}

class ModelCatalogStart : public fakes::SettingsRootTest {
 protected:
  static std::filesystem::path document() { return cache_folder() / "model_catalog_api.json"; }
  static std::filesystem::path etag_file() { return cache_folder() / "model_catalog_api.etag"; }

  testing::ScopedCatalog catalog{[] {
    CanonicalModelRegistry r;
    canonical::CanonicalModel m;
    m.id = "test/marker";
    m.name = "Marker";
    r.register_model("test", "marker", m);
    return r;
  }()};
};

// Unset, the refresh asks the public service; the setting points it
// elsewhere, over HTTPS or to this machine, and empty switches it off.
TEST_F(ModelCatalogStart, TheDocumentComesFromThePublicServiceUnlessTheSettingNamesAnother) {
  constexpr const char* kRefused = "NUVEX_MODEL_CATALOG_URL must use HTTPS unless it targets loopback";
  const struct {
    const char* setting;
    std::optional<std::string> url;
    const char* error = nullptr;
  } cases[] = {
      {nullptr, "https://models.dev/api.json"},
      {"http://127.0.0.1:9/catalog.json", "http://127.0.0.1:9/catalog.json"},
      {"http://localhost:9/catalog.json", "http://localhost:9/catalog.json"},
      {"https://10.9.9.9/api.json", "https://10.9.9.9/api.json"},
      {"http://10.9.9.9/api.json", std::nullopt, kRefused},
      {"HTTP://catalog.example/api.json", std::nullopt, kRefused},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "<unset>");
    testing::ScopedEnv url("NUVEX_MODEL_CATALOG_URL", c.setting);
    const auto got = catalog_url();
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.url);
    }
  }
}

// A refused address is the download's failure, logged like any other; no
// download starts.
TEST_F(ModelCatalogStart, APlainHttpAddressOffThisMachineIsNotFetched) {
  testing::ScopedEnv url("NUVEX_MODEL_CATALOG_URL", "http://10.9.9.9/api.json");
  base::log::Capture capture;
  initialize();
  ASSERT_EQ(capture.records().size(), 1u);
  const auto& warning = capture.records().front();
  EXPECT_EQ(warning.level, base::log::Level::Warn);
  EXPECT_EQ(warning.message, "failed to refresh remote model catalog");
  EXPECT_EQ(warning.fields, (std::vector<std::pair<std::string, std::string>>{
                                {"error", "NUVEX_MODEL_CATALOG_URL must use HTTPS unless it targets loopback"}}));
}

// Start-up reads nothing: what the file holds at the first lookup is what
// is activated, once.
TEST_F(ModelCatalogStart, TheCachedCopyIsActivatedOnceByTheFirstLookup) {
  EXPECT_EQ(cache_folder(), root() / "data" / "model_catalog");
  EXPECT_EQ(catalog_url(), std::nullopt);  // the test root switches the download off
  fakes::write_file(document(), kCached);
  initialize();
  fakes::write_file(document(), kFresh);
  EXPECT_TRUE(active_has("m2"));
  fakes::write_file(document(), kCached);
  EXPECT_TRUE(active_has("m2"));
}

TEST_F(ModelCatalogStart, AnInvalidCachedCopyIsIgnoredWithAWarningAtTheFirstLookup) {
  fakes::write_file(document(), "[1, 2]");
  base::log::Capture capture;
  initialize();
  EXPECT_TRUE(capture.records().empty());
  EXPECT_TRUE(CanonicalModelRegistry::bundled().value()->get("test", "marker"));
  ASSERT_EQ(capture.records().size(), 1u);
  const auto& warning = capture.records().front();
  EXPECT_EQ(warning.level, base::log::Level::Warn);
  EXPECT_EQ(warning.target, "nuvex::model_catalog");
  EXPECT_EQ(warning.message, "ignoring invalid cached model catalog");
  EXPECT_EQ(
      warning.fields,
      (std::vector<std::pair<std::string, std::string>>{{"error", "Expected object in metadata service response"}}));
}

// The download runs behind start-up. A cached copy that did not load is not
// revalidated, so the next download replaces it instead of a 304 keeping it.
TEST_F(ModelCatalogStart, TheDownloadReplacesABrokenCacheAndLaterRevalidatesTheNewOne) {
  std::mutex mu;
  int status = 200;
  fakes::RecordingServer server([&](const httplib::Request&, httplib::Response& res, const base::CancellationToken&) {
    std::lock_guard lk(mu);
    res.status = status;
    res.set_header("ETag", "\"v2\"");
    if (status == 200) res.set_content(kFresh, "application/json");
  });
  testing::ScopedEnv url("NUVEX_MODEL_CATALOG_URL", server.url("/api.json").c_str());
  fakes::write_file(document(), "{ broken");
  fakes::write_file(etag_file(), "\"v1\"");

  const auto wait_until = [](auto done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };

  initialize();
  ASSERT_TRUE(wait_until([] { return active_has("m2"); }));
  EXPECT_EQ(server.seen().at(0).header("If-None-Match"), "<absent>");
  // The program and its version, nothing else.
  const std::string agent = server.seen().at(0).header("User-Agent");
  const std::string version = agent.starts_with("nuvex/") ? agent.substr(6) : "";
  EXPECT_TRUE(!version.empty() && version.find_first_not_of("0123456789.") == std::string::npos &&
              std::count(version.begin(), version.end(), '.') == 2)
      << agent;
  EXPECT_EQ(base::read_file(document()).value_or(""), kFresh);
  EXPECT_EQ(base::read_file(etag_file()).value_or(""), "\"v2\"");

  {
    std::lock_guard lk(mu);
    status = 304;
  }
  initialize();
  ASSERT_TRUE(wait_until([&] { return server.seen().size() == 2; }));
  EXPECT_EQ(server.seen().at(1).header("If-None-Match"), "\"v2\"");
  EXPECT_TRUE(active_has("m2"));
}

// With no lookup before it, the download thread activates the cache itself,
// so it may revalidate it, and what it downloads stays active.
TEST_F(ModelCatalogStart, TheDownloadThreadActivatesTheCacheFirstAndItsDownloadStays) {
  fakes::RecordingServer server([&](const httplib::Request&, httplib::Response& res, const base::CancellationToken&) {
    res.set_header("ETag", "\"v2\"");
    res.set_content(kFresh, "application/json");
  });
  testing::ScopedEnv url("NUVEX_MODEL_CATALOG_URL", server.url("/api.json").c_str());
  fakes::write_file(document(), kCached);
  fakes::write_file(etag_file(), "\"v1\"");

  initialize();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (base::read_file(etag_file()).value_or("") != "\"v2\"" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen().at(0).header("If-None-Match"), "\"v1\"");
  // The activation follows the write of the files.
  while (!active_has("m2") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(active_has("m2"));
  EXPECT_FALSE(active_has("m1"));
}

}  // namespace
}  // namespace nuvex::model_catalog
