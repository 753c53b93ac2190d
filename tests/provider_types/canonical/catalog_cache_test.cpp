#include "provider_types/canonical/catalog_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "fakes/recording_server.hpp"
#include "fakes/scoped_catalog.hpp"
#include "fakes/temp_dir.hpp"
#include "provider_types/canonical/registry.hpp"

namespace nuvex::canonical {
namespace {

namespace fs = std::filesystem;

const std::string kFirst = R"({"acme": {"models": {"m1": {"name": "First"}}}})";
const std::string kSecond = R"({"acme": {"models": {"m2": {"name": "Second"}}}})";

// What the fake service answers; a test changes it between refreshes.
struct Reply {
  int status = 200;
  std::string body{};
  std::optional<std::string> etag{};
  // Sent without a declared length, in pieces of at most 1 MiB.
  bool chunked = false;
  // A declared length other than the body's, with nothing sent after it.
  std::optional<std::size_t> declared_length{};
};

class CatalogCache : public ::testing::Test {
 protected:
  std::string url() const { return server.url("/api.json"); }
  fs::path document() const { return dir.path() / "model_catalog" / "model_catalog_api.json"; }
  fs::path etag_file() const { return dir.path() / "model_catalog" / "model_catalog_api.etag"; }
  fs::path folder() const { return dir.path() / "model_catalog"; }

  void answer(Reply r) {
    std::lock_guard lk(mu);
    reply = std::move(r);
  }
  base::Result<void> refresh(bool revalidate = true) {
    return refresh_remote_catalog(folder(), url(), revalidate, "nuvex/1.2.3");
  }
  std::string if_none_match(std::size_t request) { return server.seen().at(request).header("If-None-Match"); }

  static std::optional<std::string> read(const fs::path& path) {
    auto text = base::read_file(path);
    return text ? std::optional(*text) : std::nullopt;
  }
  std::set<std::string> files() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder(), ec)) names.insert(e.path().filename().native());
    return names;
  }
  // Held by the test, so that a replaced catalog's address is never reused.
  static CanonicalModelRegistryGuard active() {
    auto guard = CanonicalModelRegistry::bundled();
    return guard ? *guard : nullptr;
  }
  void seed(const std::string& body, const std::string& etag) {
    fakes::write_file(document(), body);
    fakes::write_file(etag_file(), etag);
  }

  fakes::TempDir dir;
  // Each test starts from a catalog of its own and leaves the process's as it was.
  testing::ScopedCatalog catalog{[] {
    CanonicalModelRegistry r;
    CanonicalModel m;
    m.id = "test/marker";
    m.name = "Marker";
    r.register_model("test", "marker", m);
    return r;
  }()};
  std::mutex mu;
  Reply reply;
  fakes::RecordingServer server{
      [this](const httplib::Request&, httplib::Response& res, const base::CancellationToken& stopping) {
        Reply r;
        {
          std::lock_guard lk(mu);
          r = reply;
        }
        res.status = r.status;
        if (r.etag) res.set_header("ETag", *r.etag);
        if (r.declared_length) {
          res.set_content_provider(*r.declared_length, "application/json",
                                   // Holds the body back: the length alone must refuse it.
                                   [stopping](std::size_t, std::size_t, httplib::DataSink&) {
                                     stopping.wait();
                                     return false;
                                   });
        } else if (r.chunked) {
          res.set_chunked_content_provider(
              "application/json", [body = r.body](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= body.size()) {
                  sink.done();
                  return true;
                }
                const std::size_t n = std::min<std::size_t>(body.size() - offset, std::size_t{1} << 20);
                return sink.write(body.data() + offset, n);
              });
        } else {
          res.set_content(r.body, "application/json");
        }
      }};
};

TEST_F(CatalogCache, AFirstDownloadIsStoredWithItsTagAndARevalidationChangesNothing) {
  answer({.body = kFirst, .etag = "\"v1\""});
  auto first = refresh();
  ASSERT_TRUE(first) << first.error().full_message();
  EXPECT_EQ(if_none_match(0), "<absent>");
  EXPECT_EQ(server.seen().at(0).header("User-Agent"), "nuvex/1.2.3");
  EXPECT_EQ(read(document()), kFirst);
  EXPECT_EQ(read(etag_file()), "\"v1\"");
  EXPECT_EQ(files(), (std::set<std::string>{"model_catalog_api.json", "model_catalog_api.etag"}));
  ASSERT_NE(active(), nullptr);
  EXPECT_TRUE(active()->get("acme", "m1"));
  EXPECT_FALSE(active()->get("test", "marker"));

  const auto downloaded = active();
  answer({.status = 304, .body = kSecond});
  ASSERT_TRUE(refresh());
  EXPECT_EQ(if_none_match(1), "\"v1\"");
  EXPECT_EQ(read(document()), kFirst);
  EXPECT_EQ(read(etag_file()), "\"v1\"");
  EXPECT_EQ(active(), downloaded);
}

TEST_F(CatalogCache, ADownloadWithoutATagKeepsTheStoredTag) {
  seed(kFirst, "\"old\"");
  answer({.body = kSecond});
  ASSERT_TRUE(refresh());
  EXPECT_EQ(read(document()), kSecond);
  EXPECT_EQ(read(etag_file()), "\"old\"");
  EXPECT_TRUE(active()->get("acme", "m2"));
}

// A stored tag is sent only for a cached copy that was activated, and only
// as a valid header value: otherwise a 304 would keep a copy that never
// loads, or every refresh would fail before it is sent.
TEST_F(CatalogCache, TheStoredTagIsSentOnlyWhenItCanRevalidateALoadedCopy) {
  struct Case {
    const char* name;
    bool revalidate;
    const char* stored;
    const char* sent;
  };
  const std::vector<Case> cases = {
      {"loaded copy", true, "W/\"v1\"", "W/\"v1\""},
      {"copy that did not load", false, "\"v1\"", "<absent>"},
      {"tag with a line end", true, "\"v1\"\n", "<absent>"},
      {"empty tag", true, "", "<absent>"},
  };
  answer({.status = 304});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    seed(kFirst, cases[i].stored);
    ASSERT_TRUE(refresh(cases[i].revalidate));
    EXPECT_EQ(if_none_match(i), cases[i].sent);
  }
}

TEST_F(CatalogCache, ARefusedDownloadTouchesNeitherTheCacheNorTheActiveCatalog) {
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::string> message;  // none: the status error's own
  };
  const std::string over_cap = std::string(kCatalogSizeCap + 1, ' ');
  const std::vector<Case> cases = {
      {"server error", {.status = 500, .body = kSecond, .etag = "\"new\""}, std::nullopt},
      {"not UTF-8",
       {.body = "{\"acme\": {\"models\": {\"m2\": {\"name\": \"\xff\"}}}}", .etag = "\"new\""},
       "canonical model catalog is not UTF-8"},
      {"not a catalog", {.body = "[1, 2]", .etag = "\"new\""}, "Expected object in metadata service response"},
      {"declared length over the cap",
       {.body = "", .etag = "\"new\"", .declared_length = kCatalogSizeCap + 1},
       "remote canonical model catalog exceeds size limit"},
      {"streamed body over the cap",
       {.body = over_cap, .etag = "\"new\"", .chunked = true},
       "remote canonical model catalog exceeds size limit"},
  };
  seed(kFirst, "\"old\"");
  const auto before = active();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.reply);
    auto refreshed = refresh();
    ASSERT_FALSE(refreshed);
    if (c.message) {
      EXPECT_EQ(refreshed.error().message(), *c.message);
    }
    EXPECT_EQ(read(document()), kFirst);
    EXPECT_EQ(read(etag_file()), "\"old\"");
    EXPECT_EQ(files().size(), 2u);
    EXPECT_EQ(active(), before);
  }
}

TEST_F(CatalogCache, ABodyOfExactlyTheCapIsAccepted) {
  std::string body = kSecond;
  body.resize(kCatalogSizeCap, ' ');
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "streamed" : "declared");
    answer({.body = body, .chunked = chunked});
    auto refreshed = refresh();
    ASSERT_TRUE(refreshed) << refreshed.error().full_message();
    EXPECT_EQ(fs::file_size(document()), kCatalogSizeCap);
  }
}

TEST_F(CatalogCache, AnUnreachableServiceFailsTheRefresh) {
  EXPECT_FALSE(refresh_remote_catalog(folder(), "http://127.0.0.1:9/api.json", true, "nuvex/1.2.3"));
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(CatalogCache, TheCachedCopyIsActivatedWhenItConverts) {
  const auto before = active();
  auto absent = load_cached_catalog(folder());
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  EXPECT_EQ(active(), before);

  for (const char* bad : {"[1, 2]", "{\"acme\": ", "{\"acme\": {\"models\": {\"m\": {\"name\": \"\xff\"}}}}"}) {
    SCOPED_TRACE(bad);
    fakes::write_file(document(), bad);
    EXPECT_FALSE(load_cached_catalog(folder()));
    EXPECT_EQ(active(), before);
  }

  fakes::write_file(document(), kFirst);
  auto loaded = load_cached_catalog(folder());
  ASSERT_TRUE(loaded) << loaded.error().full_message();
  EXPECT_TRUE(*loaded);
  EXPECT_TRUE(active()->get("acme", "m1"));
}

TEST(CatalogAtomicWrite, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  fakes::TempDir dir;
  const fs::path target = dir / "model_catalog_api.json";
  ASSERT_TRUE(atomic_write(target, "one"));
  ASSERT_TRUE(atomic_write(target, "two"));
  EXPECT_EQ(*base::read_file(target), "two");

  // A rename onto a folder that holds something fails.
  const fs::path blocked = dir / "blocked.etag";
  fs::create_directories(blocked / "inside");
  EXPECT_FALSE(atomic_write(blocked, "tag"));

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().native());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"blocked.etag", "model_catalog_api.json"}));
}

}  // namespace
}  // namespace nuvex::canonical
