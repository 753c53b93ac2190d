// The released program: `nuvex update` refuses a moved host and an
// unconfigured build before anything else happens, and links its archive
// readers, and the other libraries it has static archives of, statically.

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "base/sha256.hpp"
#include "cli/commands/update/run_program.hpp"
#include "fakes/code_host.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/recording_server.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli::update {
namespace {

using fakes::CodeHost;

using run_support::Ran;
using run_support::run;

TEST(ReleasedUpdate, RefusesAMovedHostBeforeAnythingElse) {
  // Whatever the environment's proxy is, it never sees a connection.
  fakes::RecordingServer proxy(
      [](const httplib::Request&, httplib::Response& res, const base::CancellationToken&) { res.status = 502; });
  const std::string before = base::sha256_hex(fakes::read_file(NUVEX_BINARY));
  fakes::TempDir root;
  const cli::testing::EnvList common = {{"http_proxy", proxy.origin()},
                                        {"https_proxy", proxy.origin()},
                                        {"HTTPS_PROXY", proxy.origin()},
                                        {"ALL_PROXY", proxy.origin()}};
  for (const char* name : {"NUVEX_UPDATE_HOST", "NUVEX_UPDATE_API_HOST"}) {
    auto env = common;
    env.emplace_back(name, "https://203.0.113.7");
    const auto ran = cli::testing::run_nuvex(root.path(), {"update"}, env);
    EXPECT_EQ(ran.status, 1) << ran.err;
    EXPECT_EQ(ran.out, "");
    EXPECT_NE(ran.err.find(std::string(name) +
                           " may only name a loopback host (127.0.0.1, ::1 or localhost): https://203.0.113.7"),
              std::string::npos)
        << ran.err;
  }
  // A build that names no repository refuses too, without a request.
  CodeHost host;
  auto env = common;
  env.emplace_back("NUVEX_UPDATE_HOST", host.origin());
  const auto unconfigured = cli::testing::run_nuvex(root.path(), {"update"}, env);
  EXPECT_EQ(unconfigured.status, 1);
  EXPECT_EQ(unconfigured.out, "");
  EXPECT_NE(unconfigured.err.find("Self-update is not configured for this build: no release repository was set"),
            std::string::npos)
      << unconfigured.err;
  EXPECT_TRUE(host.seen().empty());
  EXPECT_TRUE(proxy.seen().empty());
  EXPECT_EQ(base::sha256_hex(fakes::read_file(NUVEX_BINARY)), before);
}

TEST(ReleasedUpdate, ArchiveReadersAreLinkedInNotLoaded) {
#ifdef NUVEX_SHARED_LIBS
  GTEST_SKIP() << "this build links its libraries, and so their third-party libraries, as shared objects";
#endif
  const Ran ran = run("readelf", {"-d", NUVEX_BINARY});
  ASSERT_EQ(ran.status, 0) << ran.err;
  for (const char* name : {"libarchive", "libbz2", "libsnappy", "liblzma", "libxml2", "liblz4", "libacl", "libz.so"})
    EXPECT_EQ(ran.out.find(name), std::string::npos) << name << " is a shared dependency:\n" << ran.out;
}

// OpenSSL and libwebp once went back to being shared dependencies unnoticed
// when the build stopped looking for their archives.
TEST(ReleasedUpdate, LibrariesWithArchivesAreLinkedIn) {
#ifdef NUVEX_SHARED_LIBS
  GTEST_SKIP() << "this build links its libraries, and so their third-party libraries, as shared objects";
#endif
  const Ran ran = run("readelf", {"-d", NUVEX_BINARY});
  ASSERT_EQ(ran.status, 0) << ran.err;
  for (const char* name : {"libssl", "libcrypto", "libwebp", "libsqlite3", "libyaml-cpp", "libpcre2", "libzstd",
                           "libutf8proc", "libstdc++"})
    EXPECT_EQ(ran.out.find(name), std::string::npos) << name << " is a shared dependency:\n" << ran.out;
}

}  // namespace
}  // namespace nuvex::cli::update
