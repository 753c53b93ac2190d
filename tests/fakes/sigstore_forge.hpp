#pragma once

// Runs tests/fakes/sigstore_forge into a private folder: a trusted root of its
// own ("trusted_root.json"), bundles for one digest and identity ("v0.1.json",
// "v0.2.json", "v0.3.json" verify; the others are spoiled one way each) and
// "corpus.json" saying what each should give. The folder goes with the
// object. A binary using it defines NUVEX_SIGSTORE_FORGE (tests/CMakeLists.txt).

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "base/process.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::fakes {

class SigstoreForge {
 public:
  struct Options {
    std::string digest_hex;
    std::string host = "https://github.com";
    std::string repository = "nuvex-dev/nuvex";
    std::string workflow = "release.yml";
    std::string issuer = "https://token.actions.githubusercontent.com";
    std::string ref = "refs/heads/main";
  };

  explicit SigstoreForge(Options options, std::string forge = NUVEX_SIGSTORE_FORGE) : options_(std::move(options)) {
    auto out = base::run_process(
        base::ProcessSpec{.program = std::move(forge),
                          .args = {dir_.path().string(), "--digest", options_.digest_hex, "--host", options_.host,
                                   "--repository", options_.repository, "--workflow", options_.workflow, "--issuer",
                                   options_.issuer, "--ref", options_.ref}});
    made_ = out && out->status.success();
    if (out) error_ = out->stderr_data;
  }
  SigstoreForge(const SigstoreForge&) = delete;
  SigstoreForge& operator=(const SigstoreForge&) = delete;

  // False when the forge failed (its standard error in `error()`); the files are then incomplete.
  bool made() const { return made_; }
  const std::string& error() const { return error_; }
  const Options& options() const { return options_; }

  // The identity the valid bundles' certificates carry.
  std::string identity() const {
    return options_.host + "/" + options_.repository + "/.github/workflows/" + options_.workflow + "@" + options_.ref;
  }

  std::filesystem::path file(std::string_view name) const { return dir_.path() / name; }
  std::string read(std::string_view name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  const TempDir dir_{"nuvex-sigstore-forge"};
  Options options_;
  bool made_ = false;
  std::string error_;
};

}  // namespace nuvex::fakes
