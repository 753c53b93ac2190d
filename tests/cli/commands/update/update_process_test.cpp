// Whole processes: the driver replacing the very file it runs from.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <sstream>

#include "base/process.hpp"
#include "base/sha256.hpp"
#include "cli/commands/update/fake_checker.hpp"
#include "cli/commands/update/run_program.hpp"
#include "cli/commands/update/support.hpp"
#include "fakes/code_host.hpp"
#include "fakes/recording_server.hpp"
#include "fakes/tar_bz2.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli::update {
namespace {

namespace fs = std::filesystem;
using base::Json;
using fakes::CodeHost;

using run_support::Ran;
using run_support::run;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(UpdateProcess, TheDriverReplacesTheFileItRunsFrom) {
  for (const bool canary : {false, true}) {
    fakes::TempDir dir;
    const fs::path copy = dir / "bin/nuvex";
    fs::create_directories(copy.parent_path());
    fs::copy_file(NUVEX_UPDATE_DRIVER, copy);
    fakes::write_file(dir / "root.json", testing::FakeChecker::kRoot);
    const std::string archive = fakes::tar_bz2({fakes::tar_file("nuvex-package/nuvex", "#!/bin/sh\nexit 0\n", 0700)});
    CodeHost host;
    host.set_archive(canary ? "canary" : "stable", archive);
    const std::string digest = sha256_hex(archive);
    host.set_attestations(Json::array({Json{
        {"bundle", testing::FakeChecker::bundle(digest, CodeHost::identity(canary ? "canary.yml" : "release.yml"))}}}));
    std::vector<std::string> args = {host.origin(), (dir / "root.json").string(), "--fake"};
    if (canary) args.push_back("--canary");
    const Ran ran = run(copy.string(), args, {{"TMPDIR", dir.path().string()}});
    ASSERT_EQ(ran.status, 0) << ran.err;
    const std::string tag = canary ? "canary" : "stable";
    EXPECT_EQ(ran.out, "Downloading nuvex-x86_64-unknown-linux-gnu.tar.bz2 from " + tag + " release...\nDownloaded " +
                           std::to_string(archive.size()) + " bytes.\nArchive SHA-256: " + digest +
                           "\nVerifying SLSA provenance via Sigstore...\nSigstore provenance verification passed.\n"
                           "nuvex updated successfully (verified with Sigstore SLSA provenance).\n");
    EXPECT_EQ(fakes::read_file(copy), "#!/bin/sh\nexit 0\n");
    struct stat st {};
    ::stat(copy.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(names_in(copy.parent_path()), std::vector<std::string>{"nuvex"});
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"bin", "root.json"}));
  }
}

TEST(UpdateProcess, ReconfigureRunsTheNewProgramAndTheUpdateStillSucceeds) {
  fakes::TempDir dir;
  const fs::path copy = dir / "bin/nuvex";
  fs::create_directories(copy.parent_path());
  fs::copy_file(NUVEX_UPDATE_DRIVER, copy);
  fakes::write_file(dir / "root.json", testing::FakeChecker::kRoot);
  // The new program records its arguments and fails.
  const std::string script = "#!/bin/sh\nprintf '%s' \"$*\" > '" + (dir / "args").string() + "'\nexit 1\n";
  const std::string archive = fakes::tar_bz2({fakes::tar_file("nuvex", script, 0755)});
  CodeHost host;
  host.set_archive("stable", archive);
  host.set_attestations(Json::array(
      {Json{{"bundle", testing::FakeChecker::bundle(sha256_hex(archive), CodeHost::identity("release.yml"))}}}));
  const Ran ran = run(copy.string(), {host.origin(), (dir / "root.json").string(), "--fake", "--reconfigure"},
                      {{"TMPDIR", dir.path().string()}});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(
      ran.out.ends_with("nuvex updated successfully (verified with Sigstore SLSA provenance).\n"
                        "Running nuvex configure...\n"))
      << ran.out;
  EXPECT_EQ(ran.err, "Warning: nuvex configure exited with exit status: 1\n");
  EXPECT_EQ(fakes::read_file(dir / "args"), "configure");
  EXPECT_EQ(fakes::read_file(copy), script);
}

}  // namespace
}  // namespace nuvex::cli::update
