#pragma once

// An office package (the ZIP container of DOCX and XLSX files) read from
// bytes and, when some of its parts change, written back as bytes. Parts that
// are not replaced are copied into the new package as they stand, compressed
// data included, so an edit touches nothing it does not mean to.
//
// Reading is bounded, since documents come from anywhere: at most
// kMaxEntries entries, kMaxPartBytes per inflated part and kMaxTotalBytes
// inflated over all parts read from one package.
//
// A ZipPackage is a value that one thread uses at a time; it may be moved.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace nuvex::mcp_servers::computercontroller::office {

inline constexpr std::uint64_t kMaxEntries = 10000;
inline constexpr std::uint64_t kMaxPartBytes = 256ull << 20;
inline constexpr std::uint64_t kMaxTotalBytes = 512ull << 20;

class ZipPackage {
 public:
  // Opens the package in `bytes`. Fails when the bytes are not a ZIP
  // archive, hold more than kMaxEntries entries, or libzip cannot be loaded.
  static base::Result<ZipPackage> open(std::string bytes);
  // A package without parts, to be filled with `put`.
  static base::Result<ZipPackage> create();

  ZipPackage(ZipPackage&&) noexcept;
  ZipPackage& operator=(ZipPackage&&) noexcept;
  ~ZipPackage();

  // The names of the entries, in the archive's order.
  const std::vector<std::string>& names() const { return names_; }
  bool contains(std::string_view name) const;

  // The inflated bytes of the part `name` (as most recently put, if it was).
  // Fails for a missing part, a part past the caps, or a damaged entry.
  base::Result<std::string> read(std::string_view name);

  // Replaces the part `name`, or adds it at the end when it is missing.
  base::Result<void> put(const std::string& name, std::string bytes);

  // The bytes of the package with every put applied; the package can no
  // longer be used afterwards.
  base::Result<std::string> finish() &&;

 private:
  struct State;
  explicit ZipPackage(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  std::vector<std::string> names_;
};

}  // namespace nuvex::mcp_servers::computercontroller::office
