#include "cli/commands/update/update.hpp"

#include <snappy.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <sstream>

#include "cli/commands/update/fake_checker.hpp"
#include "fakes/code_host.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/tar_bz2.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli::update {
namespace {

namespace fs = std::filesystem;
using base::Json;
using fakes::CodeHost;
using fakes::tar_bz2;
using fakes::tar_file;
using nuvex::testing::ScopedEnv;
using testing::FakeChecker;

constexpr const char* kRefusal =
    "Sigstore provenance check could not complete; refusing to install unverifiable update";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The messages of an error, outermost first.
std::vector<std::string> chain(const base::Error& e) {
  std::vector<std::string> out;
  for (const auto& link : e.chain()) out.push_back(link.message);
  return out;
}

class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::write_file(exe, "old program");
    fs::permissions(exe, fs::perms::owner_all);
    fs::create_directories(dir / "tmp");
    host.set_archive("stable", archive);
    host.set_archive("canary", archive);
  }

  Json entry(std::string_view identity) const {
    return Json{{"bundle", FakeChecker::bundle(sha256_hex(archive), identity)}};
  }
  void attest(std::string_view identity) { host.set_attestations(Json::array({entry(identity)})); }
  void use_archive(std::string bytes) {
    archive = std::move(bytes);
    host.set_archive("stable", archive);
  }

  UpdateRun run(bool canary = false) {
    return UpdateRun{.canary = canary,
                     .settings = host.settings(FakeChecker::kRoot),
                     .checker = &checker,
                     .current_executable = exe,
                     .out = &out,
                     .err = &err};
  }

  // The program untouched, nothing beside it and no unpacking folder left.
  void expect_untouched() {
    EXPECT_EQ(fakes::read_file(exe), "old program");
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(exe.parent_path())) beside.push_back(e.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"nuvex"});
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
  }

  fakes::TempDir dir;
  ScopedEnv tmpdir{"TMPDIR", (dir / "tmp").c_str()};
  ScopedEnv github{"GITHUB_TOKEN", nullptr};
  ScopedEnv gh{"GH_TOKEN", nullptr};
  CodeHost host;
  FakeChecker checker;
  std::ostringstream out;
  std::ostringstream err;
  fs::path exe = dir / "bin/nuvex";
  std::string archive = tar_bz2({tar_file("nuvex", "new program", 0700)});
};

TEST_F(UpdateFlow, StableUpdatePrintsItsLinesAndReplacesTheProgram) {
  attest(CodeHost::identity("release.yml"));
  auto r = update(run());
  ASSERT_TRUE(r) << r.error().full_message();
  const std::string digest = sha256_hex(archive);
  EXPECT_EQ(lines_of(out.str()),
            (std::vector<std::string>{"Downloading nuvex-x86_64-unknown-linux-gnu.tar.bz2 from stable release...",
                                      "Downloaded " + std::to_string(archive.size()) + " bytes.",
                                      "Archive SHA-256: " + digest, "Verifying SLSA provenance via Sigstore...",
                                      "Sigstore provenance verification passed.",
                                      "nuvex updated successfully (verified with Sigstore SLSA provenance)."}));
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(fakes::read_file(exe), "new program");
  struct stat st {};
  ::stat(exe.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(exe.parent_path())) beside.push_back(e.path().filename());
  EXPECT_EQ(beside, std::vector<std::string>{"nuvex"});
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));

  const auto seen = host.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, host.archive_path("stable"));
  EXPECT_EQ(seen[0].header("User-Agent"), "<absent>");
  EXPECT_EQ(seen[0].header("Authorization"), "<absent>");
  EXPECT_EQ(seen[1].target,
            CodeHost::lookup_path(digest) + "?per_page=30&predicate_type=https://slsa.dev/provenance/v1");
  EXPECT_EQ(seen[1].header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(seen[1].header("X-GitHub-Api-Version"), "2022-11-28");
  EXPECT_EQ(seen[1].header("User-Agent"), "nuvex-cli");
  EXPECT_EQ(seen[1].header("Authorization"), "<absent>");

  // A second run downloads and installs the same archive again.
  fakes::write_file(exe, "old program");
  ASSERT_TRUE(update(run()));
  EXPECT_EQ(fakes::read_file(exe), "new program");
  EXPECT_EQ(host.seen().size(), 4u);
}

TEST_F(UpdateFlow, CanaryTakesTheCanaryReleaseAndStableRefusesACanarySignature) {
  attest(CodeHost::identity("canary.yml"));
  auto canary = update(run(true));
  ASSERT_TRUE(canary) << canary.error().full_message();
  EXPECT_EQ(host.seen()[0].path, host.archive_path("canary"));
  EXPECT_TRUE(out.str().starts_with("Downloading nuvex-x86_64-unknown-linux-gnu.tar.bz2 from canary release...\n"));

  fakes::write_file(exe, "old program");
  auto stable = update(run());
  ASSERT_FALSE(stable);
  EXPECT_EQ(stable.error().message(), "Sigstore verification failed: Workflow mismatch: expected release.yml, got " +
                                          CodeHost::identity("canary.yml") +
                                          "\n\nAborting update due to security check failure.");
  EXPECT_EQ(stable.error().chain().size(), 1u);
  expect_untouched();
}

TEST_F(UpdateFlow, TheIdentityMustNameThisRepositoryThenTheWorkflowFile) {
  const std::string ours = "https://github.com/nuvex-dev/nuvex/.github/workflows/";
  const std::pair<std::string, std::string> cases[] = {
      {"https://github.com/someone/fork/.github/workflows/release.yml@refs/heads/main",
       "Repository mismatch: expected nuvex-dev/nuvex, got "},
      {"https://github.com/evil/nuvex-dev/nuvex/.github/workflows/release.yml@refs/heads/main",
       "Repository mismatch: expected nuvex-dev/nuvex, got "},
      {"https://evil.example/nuvex-dev/nuvex/.github/workflows/release.yml@refs/heads/main",
       "Repository mismatch: expected nuvex-dev/nuvex, got "},
      {ours + "release.yml.evil.yml@refs/heads/main", "Workflow mismatch: expected release.yml, got "},
      {ours + "other/release.yml@refs/heads/main", "Workflow mismatch: expected release.yml, got "},
      {ours + "release.yml", "Workflow mismatch: expected release.yml, got "},
      {"", "No identity in certificate"},
  };
  for (const auto& [identity, error] : cases) {
    attest(identity);
    auto r = update(run());
    ASSERT_FALSE(r) << identity;
    const std::string expected = error == "No identity in certificate" ? error : error + identity;
    EXPECT_EQ(r.error().message(),
              "Sigstore verification failed: " + expected + "\n\nAborting update due to security check failure.");
    expect_untouched();
  }
}

TEST_F(UpdateFlow, TokenRulesAndTheOneRetryWithoutIt) {
  struct Case {
    const char* github;
    const char* gh;
    std::vector<int> statuses;  // of the lookups answered before a 200
    std::vector<std::string> authorizations;
    std::string error;  // the cause under the refusal; empty: success
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, {}, {"<absent>"}, ""},
      {" ", nullptr, {}, {"<absent>"}, ""},
      {" tok ", "other", {}, {"Bearer tok"}, ""},
      {"", "ghtok", {}, {"Bearer ghtok"}, ""},
      {"tok", nullptr, {401}, {"Bearer tok", "<absent>"}, ""},
      {"tok", nullptr, {403, 403}, {"Bearer tok", "<absent>"}, "GitHub attestation API returned HTTP 403 Forbidden"},
      {"tok", nullptr, {404}, {"Bearer tok"}, "GitHub attestation API returned HTTP 404 Not Found"},
      {"line\nbreak", nullptr, {401}, {"<absent>"}, "GitHub attestation API returned HTTP 401 Unauthorized"},
  };
  const std::string answer =
      base::to_compact(Json{{"attestations", Json::array({entry(CodeHost::identity("release.yml"))})}});
  for (const auto& c : cases) {
    CodeHost fresh;
    fresh.set_archive("stable", archive);
    std::vector<CodeHost::Answer> answers;
    for (int status : c.statuses) answers.push_back({status, "{\"message\": \"Bad credentials\"}"});
    answers.push_back({200, answer});
    fresh.set_lookup_answers(answers);
    ScopedEnv github_token("GITHUB_TOKEN", c.github);
    ScopedEnv gh_token("GH_TOKEN", c.gh);
    fakes::write_file(exe, "old program");
    UpdateRun r = run();
    r.settings = fresh.settings(FakeChecker::kRoot);
    auto result = update(r);
    const std::string label = std::string(c.github ? c.github : "(unset)") + "/" + (c.gh ? c.gh : "(unset)");
    if (c.error.empty()) {
      EXPECT_TRUE(result) << label << ": " << result.error().full_message();
    } else {
      ASSERT_FALSE(result) << label;
      EXPECT_EQ(chain(result.error()), (std::vector<std::string>{kRefusal, c.error})) << label;
      expect_untouched();
    }
    std::vector<std::string> sent;
    for (const auto& seen : fresh.seen_under("/repos/")) sent.push_back(seen.header("Authorization"));
    EXPECT_EQ(sent, c.authorizations) << label;
  }
}

TEST_F(UpdateFlow, AnswersWithoutUsableAttestationsAreRefused) {
  struct Case {
    std::string body;
    std::vector<std::string> chain;
  };
  const std::vector<Case> cases = {
      {R"({"attestations": []})",
       {"No Sigstore attestation found for downloaded archive; refusing to install unverifiable update"}},
      {R"({"other": []})", {kRefusal, "Failed to parse attestation response", "missing field `attestations`"}},
      {R"({"attestations": [{"bundle": null, "bundle_url": null}]})",
       {kRefusal, "Attestation has neither a bundle nor a bundle URL"}},
      {"not json", {kRefusal, "Failed to parse attestation response"}},
  };
  for (const auto& c : cases) {
    host.set_lookup_answers({{200, c.body}});
    auto r = update(run());
    ASSERT_FALSE(r) << c.body;
    auto got = chain(r.error());
    got.resize(std::min(got.size(), c.chain.size()));
    EXPECT_EQ(got, c.chain) << r.error().full_message();
    expect_untouched();
  }
}

TEST_F(UpdateFlow, BundlesInlineFirstThenByUrlAsJsonOrSnappyInListOrder) {
  ScopedEnv token("GITHUB_TOKEN", "secret-token");
  const Json good = FakeChecker::bundle(sha256_hex(archive), CodeHost::identity("release.yml"));
  const Json canary = FakeChecker::bundle(sha256_hex(archive), CodeHost::identity("canary.yml"));
  std::string packed;
  const std::string text = base::to_compact(good);
  snappy::Compress(text.data(), text.size(), &packed);
  const std::string unused = host.serve_bundle("unused", "{}");
  const std::string canary_url = host.serve_bundle("canary", base::to_compact(canary));
  const std::string snappy_url = host.serve_bundle("snappy", packed);
  // The inline bundle wins over the URL beside it; the first fails the
  // workflow check and the second, Snappy by URL, verifies.
  host.set_attestations(
      Json::array({Json{{"bundle", canary}, {"bundle_url", unused}}, Json{{"bundle_url", snappy_url}}}));
  auto r = update(run());
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_EQ(out.str().find("mismatch"), std::string::npos);
  EXPECT_EQ(checker.verified, 2);
  const auto bundles = host.seen_under("/bundles/");
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_EQ(bundles[0].path, "/bundles/snappy");
  EXPECT_EQ(bundles[0].header("User-Agent"), "nuvex-cli");
  EXPECT_EQ(bundles[0].header("Authorization"), "<absent>");

  // A bundle download that fails ends the lookup.
  fakes::write_file(exe, "old program");
  host.set_attestations(
      Json::array({Json{{"bundle_url", host.serve_bundle("gone", "", 404)}}, Json{{"bundle", good}}}));
  auto gone = update(run());
  ASSERT_FALSE(gone);
  EXPECT_EQ(chain(gone.error()),
            (std::vector<std::string>{kRefusal, "Attestation bundle download returned HTTP 404 Not Found"}));
  expect_untouched();
}

TEST_F(UpdateFlow, ArchivesThatFailToUnpackOrLackTheProgramChangeNothing) {
  struct Case {
    std::vector<fakes::TarEntry> entries;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{tar_file("../x", "escape")}, "Tar entry contains path traversal: ../x"},
      {{tar_file("nuvex", "new program"), fakes::tar_symlink("etc", "/etc")}, "Tar entry has absolute path: /etc"},
      {{tar_file("README", "no program here")}, "Could not find nuvex in extracted archive"},
      {{tar_file("a/b/nuvex", "too deep")}, "Could not find nuvex in extracted archive"},
  };
  for (const auto& c : cases) {
    use_archive(tar_bz2(c.entries));
    attest(CodeHost::identity("release.yml"));
    auto r = update(run());
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
    expect_untouched();
  }

  use_archive(tar_bz2({tar_file("nuvex", "top"), tar_file("nuvex-package/nuvex", "package")}));
  attest(CodeHost::identity("release.yml"));
  ASSERT_TRUE(update(run()));
  EXPECT_EQ(fakes::read_file(exe), "package");
}

TEST_F(UpdateFlow, DownloadStatusesCapsAndTimeLimitsEndTheUpdate) {
  attest(CodeHost::identity("release.yml"));
  {
    UpdateRun r = run(true);
    CodeHost empty;
    r.settings = empty.settings(FakeChecker::kRoot);
    auto missing = update(r);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "Download failed with HTTP status 404 Not Found. URL: " + empty.origin() + empty.archive_path("canary"));
  }
  {
    // Refused on its Content-Length, long before 300 MiB could be read.
    CodeHost huge;
    huge.set_huge_archive(300 * kMiB);
    UpdateRun r = run();
    r.settings = huge.settings(FakeChecker::kRoot);
    auto big = update(r);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), "Release archive is larger than 256 MiB; refusing to download it");
    EXPECT_LT(huge.huge_bytes_sent(), 64 * kMiB);
  }
  {
    // Without a Content-Length it is counted as it arrives.
    host.set_chunked(true);
    UpdateRun r = run();
    r.limits.archive_bytes = archive.size() - 1;
    auto big = update(r);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), "Release archive is larger than " + std::to_string(archive.size() - 1) +
                                         " bytes; refusing to download it");
    host.set_chunked(false);
  }
  {
    UpdateRun r = run();
    r.limits.answer_bytes = 20;
    auto big = update(r);
    ASSERT_FALSE(big);
    EXPECT_EQ(chain(big.error()), (std::vector<std::string>{kRefusal, "Attestation answer is larger than 20 bytes"}));
  }
  {
    const std::string url = host.serve_bundle("big", std::string(500, ' ') + "{}");
    host.set_attestations(Json::array({Json{{"bundle_url", url}}}));
    UpdateRun r = run();
    r.limits.answer_bytes = 200;
    auto big = update(r);
    ASSERT_FALSE(big);
    EXPECT_EQ(chain(big.error()), (std::vector<std::string>{kRefusal, "Attestation bundle is larger than 200 bytes"}));
    attest(CodeHost::identity("release.yml"));
  }
  {
    UpdateRun r = run();
    r.limits.unpacked_bytes = 5;
    auto big = update(r);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), "Archive unpacks to more than 5 bytes; refusing to install it");
  }
  expect_untouched();
  {
    host.set_delay(std::chrono::milliseconds(3000));
    UpdateRun r = run();
    r.limits.archive_timeout = std::chrono::milliseconds(300);
    auto slow = update(r);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().message(), "Failed to download release archive");
  }
  {
    UpdateRun r = run();
    r.limits.request_timeout = std::chrono::milliseconds(300);
    host.set_delay(std::chrono::milliseconds(0));
    // Only the lookup is slow: the archive comes at once.
    CodeHost slow_api;
    slow_api.set_delay(std::chrono::milliseconds(3000));
    r.settings.api_host = slow_api.origin();
    auto slow = update(r);
    ASSERT_FALSE(slow);
    EXPECT_EQ(chain(slow.error()).at(1), "Failed to fetch attestations");
  }
  expect_untouched();
}

TEST_F(UpdateFlow, AMovedHostReachesOnlyThisMachineBundleUrlsIncluded) {
  host.set_attestations(Json::array({Json{{"bundle_url", "http://203.0.113.7/bundle.json"}}}));
  auto r = update(run());
  ASSERT_FALSE(r);
  EXPECT_EQ(chain(r.error()).at(1), "Failed to fetch attestation bundle");
  EXPECT_NE(r.error().full_message().find("203.0.113.7"), std::string::npos) << r.error().full_message();
  expect_untouched();
}

TEST_F(UpdateFlow, ReconfigureRunsTheNewProgramAndOnlyWarnsWhenItFails) {
  const std::string script = "#!/bin/sh\nprintf '%s' \"$*\" > \"" + (dir / "args").string() + "\"\nexit 1\n";
  use_archive(tar_bz2({tar_file("nuvex", script, 0755)}));
  attest(CodeHost::identity("release.yml"));
  UpdateRun r = run();
  r.reconfigure = true;
  auto result = update(r);
  ASSERT_TRUE(result) << result.error().full_message();
  EXPECT_EQ(fakes::read_file(dir / "args"), "configure");
  const auto lines = lines_of(out.str());
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines.back(), "Running nuvex configure...");
  EXPECT_EQ(err.str(), "Warning: nuvex configure exited with exit status: 1\n");
}

TEST_F(UpdateFlow, AFailedReplacementNamesItselfAndKeepsTheOldProgram) {
  attest(CodeHost::identity("release.yml"));
  UpdateRun r = run();
  r.replace_fault = [](ReplaceStep step) -> base::Result<void> {
    if (step == ReplaceStep::new_file_written) return base::fail("disk vanished");
    return {};
  };
  auto result = update(r);
  ASSERT_FALSE(result);
  EXPECT_EQ(chain(result.error()),
            (std::vector<std::string>{"Failed to replace current binary",
                                      "Failed to copy new binary to " + exe.string(), "disk vanished"}));
  expect_untouched();
}

TEST(UpdateCommand, RefusesAMovedHostFirstThenAnUnconfiguredBuild) {
  CodeHost host;
  {
    ScopedEnv moved("NUVEX_UPDATE_API_HOST", "http://10.0.0.1");
    auto r = update_command(false, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "NUVEX_UPDATE_API_HOST may only name a loopback host (127.0.0.1, ::1 or localhost): http://10.0.0.1");
  }
  ScopedEnv moved("NUVEX_UPDATE_HOST", host.origin().c_str());
  auto r = update_command(false, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Self-update is not configured for this build: no release repository was set");
  EXPECT_TRUE(host.seen().empty());
}

}  // namespace
}  // namespace nuvex::cli::update
