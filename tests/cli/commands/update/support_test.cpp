#include "cli/commands/update/support.hpp"

#include <snappy.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cli/commands/update/release.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli::update {
namespace {

namespace fs = std::filesystem;
using nuvex::testing::ScopedEnv;

TEST(UpdateSupport, Sha256IsLowercaseHex) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(UpdateSupport, TokenComesFromGithubTokenThenGhTokenTrimmed) {
  struct Case {
    const char* github;
    const char* gh;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, std::nullopt}, {" ghp_one \n", "gh_two", "ghp_one"},
      {"", "gh_two", "gh_two"},         {" \t\n", " gh_two ", "gh_two"},
      {" ", " ", std::nullopt},         {"\xff\xfe", "gh_two", "gh_two"},
  };
  for (const auto& c : cases) {
    ScopedEnv github("GITHUB_TOKEN", c.github);
    ScopedEnv gh("GH_TOKEN", c.gh);
    EXPECT_EQ(github_token(), c.expected) << (c.github ? c.github : "(unset)");
  }
}

TEST(UpdateSupport, AuthorizationNeedsAVisibleTokenAndRetryNeedsOne) {
  EXPECT_EQ(authorization_header_value("abc\tdef"), "Bearer abc\tdef");
  EXPECT_EQ(authorization_header_value("abc\ndef"), std::nullopt);
  EXPECT_EQ(authorization_header_value(std::string("a\x7f", 2)), std::nullopt);
  EXPECT_EQ(sanitized_token(std::string("  t  ")), "t");
  EXPECT_EQ(sanitized_token(std::string(" ")), std::nullopt);

  EXPECT_TRUE(should_retry_attestations_without_token(401, "t"));
  EXPECT_TRUE(should_retry_attestations_without_token(403, " t "));
  EXPECT_FALSE(should_retry_attestations_without_token(404, "t"));
  EXPECT_FALSE(should_retry_attestations_without_token(500, "t"));
  EXPECT_FALSE(should_retry_attestations_without_token(401, std::nullopt));
  EXPECT_FALSE(should_retry_attestations_without_token(401, " "));
  EXPECT_FALSE(should_retry_attestations_without_token(401, "line\nbreak"));
}

TEST(UpdateSupport, BundleBytesAreJsonOrRawSnappyJson) {
  EXPECT_EQ((*parse_bundle_bytes(R"({"a": 1})"))["a"], 1);
  std::string packed;
  snappy::Compress(R"({"mediaType": "x"})", 18, &packed);
  auto unpacked = parse_bundle_bytes(packed);
  ASSERT_TRUE(unpacked) << unpacked.error().full_message();
  EXPECT_EQ((*unpacked)["mediaType"], "x");

  auto garbage = parse_bundle_bytes("\xff\xff\xff\xff\xff\xff not json");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().message(), "Failed to decompress attestation bundle");

  std::string not_json;
  snappy::Compress("plain text", 10, &not_json);
  auto unparsable = parse_bundle_bytes(not_json);
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().message(), "Failed to parse attestation bundle");

  // A claimed length beyond the cap is refused before anything is allocated.
  std::string big;
  const std::string text = "[" + std::string(2000, ' ') + "]";
  snappy::Compress(text.data(), text.size(), &big);
  auto capped = parse_bundle_bytes(big, 1000);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message(), "Failed to decompress attestation bundle");
}

TEST(UpdateSupport, EntryPathsMayNotBeAbsoluteOrClimb) {
  const std::pair<const char*, const char*> cases[] = {
      {"nuvex", ""},
      {"./nuvex", ""},
      {"a/./b", ""},
      {"a..b/..c", ""},
      {"/abs", "Tar entry has absolute path: /abs"},
      {"../x", "Tar entry contains path traversal: ../x"},
      {"a/../../x", "Tar entry contains path traversal: a/../../x"},
      {"a/..", "Tar entry contains path traversal: a/.."},
  };
  for (const auto& [path, error] : cases) {
    auto r = validate_entry_path(path);
    EXPECT_EQ(r ? "" : r.error().message(), error) << path;
  }
}

TEST(UpdateSupport, OnlyLoopbackOriginsMayStandInForTheHosts) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"https://127.1.2.3/", "https://127.1.2.3"},
      {"http://localhost", "http://localhost"},
      {"http://[::1]:9", "http://[::1]:9"},
      {"https://203.0.113.7", std::nullopt},
      {"http://127.0.0.1.example.com", std::nullopt},
      {"http://user@127.0.0.1", std::nullopt},
      {"http://127.0.0.1/path", std::nullopt},
      {"http://127.0.0.1?q=1", std::nullopt},
      {"http://127.0.0.1#f", std::nullopt},
      {"http://127.0.0.256", std::nullopt},
      {"http://127.0.0.1:99999", std::nullopt},
      {"http://127.0.0.1:", std::nullopt},
      {"ftp://127.0.0.1", std::nullopt},
      {"http://[::2]", std::nullopt},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(loopback_origin(url), origin) << url;
  EXPECT_TRUE(is_loopback_address("127.0.0.1"));
  EXPECT_TRUE(is_loopback_address("::1"));
  EXPECT_FALSE(is_loopback_address("10.0.0.1"));
  EXPECT_FALSE(is_loopback_address("::ffff:10.0.0.1"));
}

TEST(UpdateSupport, HostOverridesAreRefusedUnlessLoopback) {
  ReleaseSettings built{.release_host = "https://github.com", .api_host = "https://api.github.com"};
  {
    ScopedEnv host("NUVEX_UPDATE_HOST", "");
    ScopedEnv api("NUVEX_UPDATE_API_HOST", nullptr);
    auto s = with_host_overrides(built);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->release_host, "https://github.com");
    EXPECT_FALSE(s->loopback_only);
  }
  {
    ScopedEnv host("NUVEX_UPDATE_HOST", "http://127.0.0.1:5/");
    ScopedEnv api("NUVEX_UPDATE_API_HOST", nullptr);
    auto s = with_host_overrides(built);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->release_host, "http://127.0.0.1:5");
    EXPECT_EQ(s->api_host, "https://api.github.com");
    EXPECT_TRUE(s->loopback_only);
  }
  for (const char* name : {"NUVEX_UPDATE_HOST", "NUVEX_UPDATE_API_HOST"}) {
    ScopedEnv bad(name, "https://203.0.113.7");
    auto s = with_host_overrides(built);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), std::string(name) +
                                       " may only name a loopback host (127.0.0.1, ::1 or localhost): "
                                       "https://203.0.113.7");
  }
}

TEST(UpdateSupport, FindBinaryLooksInThePackageFolderFirstThenTopThenOneLevelDown) {
  fakes::TempDir dir;
  EXPECT_EQ(find_binary(dir.path(), "nuvex"), std::nullopt);
  fakes::write_file(dir / "deep/er/nuvex", "x");
  EXPECT_EQ(find_binary(dir.path(), "nuvex"), std::nullopt);
  fakes::write_file(dir / "some-folder/nuvex", "x");
  EXPECT_EQ(find_binary(dir.path(), "nuvex"), dir / "some-folder/nuvex");
  fakes::write_file(dir / "nuvex", "x");
  EXPECT_EQ(find_binary(dir.path(), "nuvex"), dir / "nuvex");
  fakes::write_file(dir / "nuvex-package/nuvex", "x");
  EXPECT_EQ(find_binary(dir.path(), "nuvex"), dir / "nuvex-package/nuvex");
  EXPECT_EQ(find_binary(dir / "missing", "nuvex"), std::nullopt);
}

// The files of `dir` other than `keep`: backups and temporary files.
std::vector<std::string> others(const fs::path& dir, const std::set<std::string>& keep) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (!keep.contains(e.path().filename().string())) out.push_back(e.path().filename().string());
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(UpdateSupport, ReplaceBinaryPutsTheNewProgramInPlaceAt0755) {
  fakes::TempDir dir;
  fakes::write_file(dir / "new", "new program");
  fakes::write_file(dir / "bin/nuvex", "old program");
  fs::permissions(dir / "bin/nuvex", fs::perms::owner_all);
  fs::permissions(dir / "new", fs::perms::owner_read | fs::perms::owner_write);
  const mode_t old_umask = ::umask(077);
  auto r = replace_binary(dir / "new", dir / "bin/nuvex");
  ::umask(old_umask);
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_EQ(fakes::read_file(dir / "bin/nuvex"), "new program");
  EXPECT_EQ(mode_of(dir / "bin/nuvex"), 0755u);
  EXPECT_EQ(others(dir / "bin", {"nuvex"}), std::vector<std::string>{});

  // No program there yet: it is simply written.
  auto fresh = replace_binary(dir / "new", dir / "bin/other");
  ASSERT_TRUE(fresh) << fresh.error().full_message();
  EXPECT_EQ(fakes::read_file(dir / "bin/other"), "new program");
}

TEST(UpdateSupport, AFailureAtAnyStepLeavesTheOldProgramWholeAndNothingBeside) {
  for (const auto failing : {ReplaceStep::backup_made, ReplaceStep::new_bytes_read, ReplaceStep::new_file_written}) {
    fakes::TempDir dir;
    fakes::write_file(dir / "new", "new program");
    fakes::write_file(dir / "bin/nuvex", "old program");
    fs::permissions(dir / "bin/nuvex", fs::perms::owner_all);
    // A backup left by an interrupted run does not stop the next one.
    fakes::write_file(dir / "bin/nuvex.old", "stale");
    auto r = replace_binary(dir / "new", dir / "bin/nuvex", [&](ReplaceStep step) -> base::Result<void> {
      if (step == failing) return base::fail("injected");
      return {};
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to copy new binary to " + (dir / "bin/nuvex").string());
    EXPECT_EQ(fakes::read_file(dir / "bin/nuvex"), "old program") << static_cast<int>(failing);
    EXPECT_EQ(mode_of(dir / "bin/nuvex"), 0700u);
    EXPECT_EQ(others(dir / "bin", {"nuvex"}), std::vector<std::string>{}) << static_cast<int>(failing);
  }

  fakes::TempDir dir;
  fakes::write_file(dir / "nuvex", "old program");
  auto missing = replace_binary(dir / "no-such-file", dir / "nuvex");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to copy new binary to " + (dir / "nuvex").string());
  EXPECT_EQ(fakes::read_file(dir / "nuvex"), "old program");
  EXPECT_EQ(others(dir.path(), {"nuvex"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace nuvex::cli::update

namespace nuvex::cli::update {
namespace {

TEST(UpdateSupport, TheDefaultBuildTrustsThePublicInstanceAndNamesNoRepository) {
  const ReleaseSettings s = built_in_release_settings();
  EXPECT_EQ(s.release_host, "https://github.com");
  EXPECT_EQ(s.identity_host, "https://github.com");
  EXPECT_EQ(s.api_host, "https://api.github.com");
  EXPECT_EQ(s.oidc_issuer, "https://token.actions.githubusercontent.com");
#if defined(__x86_64__)
  EXPECT_EQ(s.archive_name, "nuvex-x86_64-unknown-linux-gnu.tar.bz2");
#endif
  EXPECT_EQ(s.repository, "");
  EXPECT_EQ(s.trusted_root.size(), 6787u);
  EXPECT_EQ(sha256_hex(s.trusted_root), "6494e21ea73fa7ee769f85f57d5a3e6a08725eae1e38c755fc3517c9e6bc0b66");
  EXPECT_FALSE(s.loopback_only);
}

}  // namespace
}  // namespace nuvex::cli::update
