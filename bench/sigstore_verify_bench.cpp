// Verifies one bundle against one trusted root many times in this process
// and prints {"n": .., "mean_us": ..} for bench/sigstore_compare.sh. Each
// round reads the bundle from its text and verifies it, as an update does;
// the root is read once, outside the timing.
//
//   sigstore_verify_bench <trusted_root.json> <bundle.json> <sha256 hex> <issuer> [rounds, default 1000]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "sigstore/verify.hpp"

namespace {

std::string read(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace nuvex;
  if (argc < 5) {
    std::fprintf(stderr, "usage: sigstore_verify_bench <root> <bundle> <sha256 hex> <issuer> [rounds]\n");
    return 2;
  }
  const int rounds = argc > 5 ? std::atoi(argv[5]) : 1000;
  auto root = sigstore::TrustedRoot::parse(read(argv[1]));
  if (!root) {
    std::fprintf(stderr, "%s\n", root.error().full_message().c_str());
    return 1;
  }
  const std::string bundle_text = read(argv[2]);
  const std::string hex = argv[3];
  base::Sha256Digest digest{};
  for (std::size_t i = 0; i < digest.size() && 2 * i + 1 < hex.size(); ++i)
    digest[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  const sigstore::VerificationPolicy policy{argv[4], std::nullopt};

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto bundle = sigstore::Bundle::parse(bundle_text);
    if (!bundle) {
      std::fprintf(stderr, "%s\n", bundle.error().full_message().c_str());
      return 1;
    }
    auto result = sigstore::verify(*bundle, digest, policy, *root);
    if (!result) {
      std::fprintf(stderr, "%s\n", result.error().full_message().c_str());
      return 1;
    }
  }
  const auto elapsed = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  std::printf("{\"n\": %d, \"mean_us\": %.2f}\n", rounds, elapsed / rounds);
  return 0;
}
