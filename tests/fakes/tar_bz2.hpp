#pragma once

// Builds tar.bz2 archives in memory for the update's tests, entry by entry,
// so that a test can hold exactly the entry it needs (a path that climbs, a
// device node, a setuid file...), which no archiver would write on request.

#include <bzlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nuvex::fakes {

struct TarEntry {
  enum class Type : char { file = '0', hardlink = '1', symlink = '2', chardev = '3', folder = '5', fifo = '6' };
  std::string path;
  Type type = Type::file;
  unsigned mode = 0644;
  std::string data{};
  std::string link{};  // target of a link
};

inline TarEntry tar_file(std::string path, std::string data, unsigned mode = 0644) {
  return {std::move(path), TarEntry::Type::file, mode, std::move(data)};
}
inline TarEntry tar_folder(std::string path) { return {std::move(path), TarEntry::Type::folder, 0755}; }
inline TarEntry tar_symlink(std::string path, std::string target) {
  return {std::move(path), TarEntry::Type::symlink, 0777, {}, std::move(target)};
}

// The entries as a POSIX ustar archive (names up to 100 bytes).
inline std::string tar_bytes(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    if (e.path.size() > 100 || e.link.size() > 100) throw std::runtime_error("tar fixture name too long");
    char header[512] = {};
    std::memcpy(header, e.path.data(), e.path.size());
    std::snprintf(header + 100, 8, "%07o", e.mode);
    std::snprintf(header + 108, 8, "%07o", 0);
    std::snprintf(header + 116, 8, "%07o", 0);
    std::snprintf(header + 124, 12, "%011lo", static_cast<unsigned long>(e.data.size()));
    std::snprintf(header + 136, 12, "%011o", 0);
    std::memset(header + 148, ' ', 8);
    header[156] = static_cast<char>(e.type);
    std::memcpy(header + 157, e.link.data(), e.link.size());
    std::memcpy(header + 257, "ustar", 6);
    std::memcpy(header + 263, "00", 2);
    unsigned sum = 0;
    for (unsigned char c : header) sum += c;
    std::snprintf(header + 148, 8, "%06o", sum);
    out.append(header, sizeof header);
    out += e.data;
    out.append((512 - e.data.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

inline std::string bzip2(std::string_view bytes) {
  std::string out(bytes.size() + bytes.size() / 100 + 1024, '\0');
  auto size = static_cast<unsigned>(out.size());
  if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(bytes.data()), static_cast<unsigned>(bytes.size()),
                               9, 0, 0) != BZ_OK)
    throw std::runtime_error("bzip2 failed");
  out.resize(size);
  return out;
}

inline std::string tar_bz2(const std::vector<TarEntry>& entries) { return bzip2(tar_bytes(entries)); }

}  // namespace nuvex::fakes
