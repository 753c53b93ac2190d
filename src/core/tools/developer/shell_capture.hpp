#pragma once

// One text of a shell command's result (its standard output, its standard
// error, or both interleaved): the lines joined by "\n", built while the
// command runs. A text within 2000 lines and 50000 bytes is kept whole. Once
// it passes either limit it goes to a temporary file in the overflow folder
// (at most 32 MiB of it) and only its tail stays in memory: the last 50
// lines, cut to their last 10000 bytes. At the end the file is renamed to
// the run's slot name and the result keeps the tail.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "base/fd.hpp"

namespace nuvex::tools::developer {

// Limits of one text of a run (standard output, standard error, both
// interleaved).
inline constexpr std::size_t kMaxLines = 2000;
inline constexpr std::size_t kMaxBytes = 50000;
inline constexpr std::size_t kTailLines = 50;
inline constexpr std::size_t kTailBytes = 10000;
// An overflow file holds at most this much of its text.
inline constexpr std::size_t kMaxOverflowFileBytes = std::size_t{32} << 20;
// What was cut from a text.
struct TruncationInfo {
  std::filesystem::path path;
  // "Output exceeded 2000 line limit (2001 lines total)." or the byte form.
  std::string message;
  // The file holds only the first 32 MiB of the text.
  bool file_capped = false;
  bool operator==(const TruncationInfo&) const = default;
};

struct CutText {
  std::string kept;
  std::optional<TruncationInfo> truncation{};
};

// The same text as `cut` under another name: its overflow file, if it has
// one, linked (or else copied) to `dir / name`. Errors read like `finish`'s.
base::Expected<CutText, std::string> copy_cut_text(const CutText& cut, const std::filesystem::path& dir,
                                                   const std::string& name);

// The line of the tool's notices for a cut text.
std::string truncation_notice(const TruncationInfo& info);

class CapturedText {
 public:
  // `temp_prefix` names the temporary file while the command runs.
  CapturedText(std::filesystem::path dir, std::string temp_prefix);
  CapturedText(const CapturedText&) = delete;
  CapturedText& operator=(const CapturedText&) = delete;
  // Removes a temporary file that `finish` did not rename.
  ~CapturedText();

  // Adds output: lines each ending in "\n", the last one possibly without
  // (it goes on in the next call). The text is what was added less its
  // final "\n".
  void add(std::string_view lines);
  // Becomes a copy of `other` (its own temporary file when `other` has
  // one), to go on from there: the interleaved text, which is the first
  // stream's text until the other stream speaks.
  void copy_from(CapturedText& other);
  // Ends a line left open, so that what comes next starts a line of its own.
  void end_line();

  bool empty() const { return bytes() == 0; }
  std::size_t lines() const { return newlines_ + (open_line() ? 1 : 0); }
  std::size_t bytes() const { return added_ - (open_line() || added_ == 0 ? 0 : 1); }

  // The kept text, naming the overflow file `dir / name` when it was cut; or
  // "Failed to write output buffer: " + the reason.
  base::Expected<CutText, std::string> finish(const std::string& name);
  // Whether the last line has no "\n" yet.
  bool open_line() const { return added_ > 0 && !ends_with_newline_; }

 private:
  bool open_temp_file();
  void spill();
  void write_out(std::string_view bytes);
  void flush_buffer();
  void write_fully(std::string_view bytes);
  void keep_tail(std::string_view bytes);
  std::string tail() const;

  const std::filesystem::path dir_;
  const std::string temp_prefix_;
  // Bytes added, newlines among them, and whether the last one is one.
  std::size_t added_ = 0;
  std::size_t newlines_ = 0;
  bool ends_with_newline_ = false;

  // All that was added while the text is within the limits.
  std::string whole_;
  bool spilled_ = false;

  // The end of what was added: `tail_` holds it from offset `tail_base_` on;
  // `newline_at_` the offsets of the last 51 newlines.
  std::string tail_;
  std::size_t tail_base_ = 0;
  std::deque<std::size_t> newline_at_;

  // The temporary file once spilled, and what of the text went into it. A
  // final newline is held back until more follows.
  std::filesystem::path temp_path_;
  base::Fd file_;
  std::string file_buffer_;
  std::size_t file_bytes_ = 0;
  bool newline_held_ = false;
  bool file_capped_ = false;
  std::optional<std::string> file_error_;
};

}  // namespace nuvex::tools::developer
