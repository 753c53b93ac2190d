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

// A part taken out of its package with its bytes as stored, to be inflated
// apart from the package, on another thread say, while a reader takes in
// what has arrived.
class PackedPart {
 public:
  // Its inflated size, as the archive states it.
  std::size_t size() const { return size_; }

  // Inflates the part into `out`, which holds size() bytes, a piece at a
  // time, calling `arrived(context, n)` once the first n bytes are in.
  // Fails, as ZipPackage::read does, for damaged data, data that does not
  // inflate to the stated size, or a wrong checksum; what was handed on
  // before then is not the part.
  base::Result<void> inflate_into(char* out, void (*arrived)(void* context, std::size_t count), void* context) const;

 private:
  friend class ZipPackage;
  enum class Form { Whole, Deflated };
  std::string name_;
  std::string bytes_;  // the inflated part (Whole) or its raw deflate data
  Form form_ = Form::Whole;
  std::size_t size_ = 0;
  bool check_crc_ = false;
  std::uint32_t crc_ = 0;
};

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

  // The part `name` as `read` finds it, to be inflated later; the caps
  // count it now.
  base::Result<PackedPart> take(std::string_view name);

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
