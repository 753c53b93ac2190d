// The update with the real Sigstore verifier, on a root and bundles the forge
// makes for the archive's digest: valid bundles install, each tampered one is
// refused with its check named, and the driver replaces its own file.

#include <snappy.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <sstream>

#include "base/process.hpp"
#include "cli/commands/update/update.hpp"
#include "fakes/code_host.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/tar_bz2.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli::update {
namespace {

namespace fs = std::filesystem;
using base::Json;
using fakes::CodeHost;
using nuvex::testing::ScopedEnv;

// One forged corpus for the suite: making keys and certificates is slow.
class SigstoreUpdate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    forge_ = new fakes::TempDir("nuvex-forge");
    archive_ = fakes::tar_bz2({fakes::tar_file("nuvex", "#!/bin/sh\nexit 0\n", 0755)});
    auto made = base::run_process(base::ProcessSpec{
        .program = NUVEX_SIGSTORE_FORGE, .args = {forge_->path().string(), "--digest", sha256_hex(archive_)}});
    ASSERT_TRUE(made && made->status.success()) << (made ? made->stderr_data : made.error().full_message());
  }
  static void TearDownTestSuite() {
    delete forge_;
    forge_ = nullptr;
  }
  static std::string file(const std::string& name) { return fakes::read_file(forge_->path() / name); }
  static Json bundle(const std::string& name) { return Json::parse(file(name)); }

  void SetUp() override {
    fakes::write_file(exe, "old program");
    host.set_archive("stable", archive_);
  }

  base::Result<void> update_with(const Json& entries) {
    host.set_attestations(entries);
    out.str("");
    fakes::write_file(exe, "old program");
    return update(UpdateRun{
        .settings = host.settings(file("trusted_root.json")), .current_executable = exe, .out = &out, .err = &err});
  }

  static inline fakes::TempDir* forge_ = nullptr;
  static inline std::string archive_;
  fakes::TempDir dir;
  ScopedEnv tmpdir{"TMPDIR", dir.path().c_str()};
  ScopedEnv github{"GITHUB_TOKEN", nullptr};
  ScopedEnv gh{"GH_TOKEN", nullptr};
  CodeHost host;
  std::ostringstream out;
  std::ostringstream err;
  fs::path exe = dir / "bin/nuvex";
};

TEST_F(SigstoreUpdate, EveryBundleOfTheCorpusIsAcceptedOrRefusedByItsCheck) {
  const Json corpus = Json::parse(file("corpus.json"));
  for (const auto& item : corpus["bundles"]) {
    const std::string name = item["file"];
    SCOPED_TRACE(name);
    auto r = update_with(Json::array({Json{{"bundle", bundle(name)}}}));
    if (item["accept"]) {
      ASSERT_TRUE(r) << r.error().full_message();
      EXPECT_EQ(fakes::read_file(exe), "#!/bin/sh\nexit 0\n");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(fakes::read_file(exe), "old program");
    const std::string& message = r.error().message();
    ASSERT_TRUE(message.starts_with("Sigstore verification failed: ")) << message;
    EXPECT_TRUE(message.ends_with("\n\nAborting update due to security check failure.")) << message;
    // Our identity rules answer for what the verifier leaves to the caller.
    if (name == "canary.json") {
      EXPECT_NE(message.find("Workflow mismatch: expected release.yml, got "), std::string::npos) << message;
    } else if (name == "other-repository.json") {
      EXPECT_NE(message.find("Repository mismatch: expected nuvex-dev/nuvex, got "), std::string::npos) << message;
    } else {
      using sigstore::Check;
      const std::map<std::string, Check> checks = {{"subject_digest", Check::subject_digest},
                                                   {"issuer", Check::issuer},
                                                   {"certificate_time", Check::certificate_time},
                                                   {"tlog", Check::tlog},
                                                   {"sct", Check::sct},
                                                   {"signature", Check::signature},
                                                   {"tlog_body", Check::tlog_body},
                                                   {"timestamp", Check::timestamp},
                                                   {"certificate_chain", Check::certificate_chain},
                                                   {"statement", Check::statement}};
      const auto check = checks.find(item["check"].get<std::string>());
      ASSERT_NE(check, checks.end()) << item["check"];
      EXPECT_NE(message.find("Sigstore verification failed: " + std::string(sigstore::check_name(check->second)) +
                             " check failed: "),
                std::string::npos)
          << message;
    }
  }
}

TEST_F(SigstoreUpdate, AForgedRefusalFirstAndASnappyBundleByUrlSecondInstalls) {
  std::string packed;
  const std::string text = file("v0.3.json");
  snappy::Compress(text.data(), text.size(), &packed);
  const std::string url = host.serve_bundle("v0.3", packed);
  auto r = update_with(Json::array({Json{{"bundle", bundle("bad-signature.json")}}, Json{{"bundle_url", url}}}));
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_EQ(fakes::read_file(exe), "#!/bin/sh\nexit 0\n");

  // The public instance's root trusts none of the forge's bundles.
  host.set_attestations(Json::array({Json{{"bundle", bundle("v0.1.json")}}}));
  fakes::write_file(exe, "old program");
  auto refused = update(UpdateRun{.settings = host.settings(std::string(sigstore::embedded_trusted_root())),
                                  .current_executable = exe,
                                  .out = &out,
                                  .err = &err});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Sigstore verification failed: ")) << refused.error().message();
  EXPECT_EQ(fakes::read_file(exe), "old program");
}

TEST_F(SigstoreUpdate, TheDriverVerifiesWithTheForgedRootAndReplacesItsOwnFile) {
  const fs::path copy = dir / "bin/driver";
  fs::copy_file(NUVEX_UPDATE_DRIVER, copy);
  host.set_attestations(Json::array({Json{{"bundle", bundle("v0.1.json")}}}));
  auto ran =
      base::run_process(base::ProcessSpec{.program = copy.string(),
                                          .args = {host.origin(), (forge_->path() / "trusted_root.json").string()},
                                          .env_remove = {"GITHUB_TOKEN", "GH_TOKEN"},
                                          .env_set = {{"TMPDIR", dir.path().string()}},
                                          .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(ran);
  ASSERT_TRUE(ran->status.success()) << ran->stderr_data;
  EXPECT_NE(ran->stdout_data.find("Sigstore provenance verification passed.\n"), std::string::npos);
  EXPECT_EQ(fakes::read_file(copy), "#!/bin/sh\nexit 0\n");
  struct stat st {};
  ::stat(copy.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(dir / "bin/driver.old"));
}

}  // namespace
}  // namespace nuvex::cli::update
