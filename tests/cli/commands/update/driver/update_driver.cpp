// Runs `nuvex update` as the program does, from whatever file it was started
// as, against a stand-in code host, so that a test can watch a running
// executable be replaced.
//
//   update_driver ORIGIN ROOT_FILE [--canary] [--reconfigure] [--fake]
//   update_driver idle
//   update_driver unpack ARCHIVE DEST
//
// ORIGIN serves releases and attestations of CodeHost::kRepository; the
// Sigstore verifier trusts the root in ROOT_FILE (with --fake, the stand-in
// checker of the flow tests). `idle` does nothing, as a baseline for
// measuring the update's memory; `unpack` only unpacks a tar.bz2 the way the
// update does, read into memory first.

#include <cstring>
#include <iostream>

#include "base/file.hpp"
#include "cli/commands/update/fake_checker.hpp"
#include "cli/commands/update/update.hpp"

namespace update = nuvex::cli::update;

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "idle") == 0) return 0;
  if (argc == 4 && std::strcmp(argv[1], "unpack") == 0) {
    auto bytes = nuvex::base::read_file(argv[2]);
    auto unpacked =
        bytes ? update::extract_tar_bz2(*bytes, argv[3]) : nuvex::base::Result<void>(std::unexpected(bytes.error()));
    if (!unpacked) {
      std::cerr << "Error: " << unpacked.error().full_message() << "\n";
      return 1;
    }
    return 0;
  }
  if (argc < 3) {
    std::cerr << "usage: update_driver ORIGIN ROOT_FILE [--canary] [--reconfigure] [--fake]\n";
    return 2;
  }
  update::UpdateRun run;
  bool fake = false;
  for (int i = 3; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--canary") run.canary = true;
    if (arg == "--reconfigure") run.reconfigure = true;
    if (arg == "--fake") fake = true;
  }
  auto root = nuvex::base::read_file(argv[2]);
  if (!root) {
    std::cerr << "Error: " << root.error().full_message() << "\n";
    return 1;
  }
  run.settings = {.release_host = argv[1],
                  .api_host = argv[1],
                  .identity_host = "https://github.com",
                  .repository = "nuvex-dev/nuvex",
                  .oidc_issuer = "https://token.actions.githubusercontent.com",
                  .archive_name = "nuvex-x86_64-unknown-linux-gnu.tar.bz2",
                  .trusted_root = std::move(*root),
                  .loopback_only = true};
  update::testing::FakeChecker checker;
  if (fake) run.checker = &checker;
  auto result = update::update(run);
  if (!result) {
    std::cerr << "Error: " << result.error().full_message() << "\n";
    return 1;
  }
  return 0;
}
