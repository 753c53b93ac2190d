#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

// The line editor's command history: a bounded list of entries, oldest
// first, that the program fills itself and keeps in a file of its own.
//
// File format: UTF-8 text, one entry per line, each line ending in "\n". In
// an entry a backslash is written "\\", a line feed "\n" and a carriage
// return "\r", so an entry that spans lines stays one record. Empty lines
// are skipped on reading; a backslash before any other character is kept as
// it stands.
//
// Threading: not synchronised. The editor reads it on its thread during a
// read; the program changes it between reads, on the same thread.
namespace nuvex::term {

class History {
 public:
  static constexpr std::size_t kDefaultCapacity = 100;

  explicit History(std::size_t capacity = kDefaultCapacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Adds an entry at the newest end. An empty line, and a line equal to the
  // newest entry, are not stored; at capacity the oldest entry goes.
  // Returns whether the entry was stored.
  bool add(std::string_view line);
  void clear() { entries_.clear(); }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::size_t capacity() const { return capacity_; }
  // Entry `i`, 0 being the oldest.
  const std::string& at(std::size_t i) const { return entries_.at(i); }
  const std::deque<std::string>& entries() const { return entries_; }

  // Replaces the entries with those of the file (the newest `capacity` of
  // them, added by the rules of `add`). A missing file is an error.
  base::Result<void> load(const std::filesystem::path& path);
  // Writes the entries to the file atomically (temporary file and rename),
  // readable by the owner only. The folder must exist.
  base::Result<void> save(const std::filesystem::path& path) const;

  // One entry as a record of the file, without the line end, and back.
  static std::string encode_entry(std::string_view entry);
  static std::string decode_entry(std::string_view record);

 private:
  std::size_t capacity_;
  std::deque<std::string> entries_;
};

}  // namespace nuvex::term
