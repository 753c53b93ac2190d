#pragma once

// The reasoning level a user picks for a model, and the filter that splits
// reasoning written inline between think tags from the visible answer while
// a reply streams in.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/record.hpp"

namespace nuvex::provider_types {

using base::Json;
using base::Result;
using base::Tag;

enum class ThinkingEffort { Off, Low, Medium, High, Max };

// "off", "low", "medium", "high", "max".
std::string_view to_string(ThinkingEffort);
// Lenient, for text typed by users and settings: any letter case, and the
// aliases "none", "disabled", "med" and "xhigh".
Result<ThinkingEffort> parse_thinking_effort(std::string_view text);

// The JSON form is the exact text form (also {"<text>": null}).
Json to_json(ThinkingEffort);
Result<ThinkingEffort> from_json(Json&, Tag<ThinkingEffort>);

namespace thinking {

// What one filtering step releases: text outside think sections, text inside.
struct FilterOut {
  std::string visible;
  std::string thinking;
  bool operator==(const FilterOut&) const = default;
};

// The visible text and the thinking text of a complete reply.
std::pair<std::string, std::string> split_think_blocks(std::string_view text);

}  // namespace thinking

// One per streamed reply: push every text delta, then finish once. The
// result does not depend on where the text is cut: a '<' that more text
// could still make a think tag (a bare '<' too) is held until it is decided.
//
// Work is linear in the text: every byte is classified once when it arrives,
// and between pushes only a possible partial tag (at most `kLimit` bytes) is
// held, whose pending decisions are carried over instead of being recomputed.
class ThinkFilter {
 public:
  // Longest tag honoured, and longest text held back for a partial tag.
  static constexpr std::size_t kLimit = 8192;

  thinking::FilterOut push(std::string_view chunk);
  // Releases the held text as well, into the side of the current state.
  thinking::FilterOut finish() &&;

  bool in_think() const { return in_think_; }
  std::uint32_t depth() const { return depth_; }
  // The text held back for a possible partial tag.
  std::string_view held() const { return std::string_view(buffer_).substr(start_); }

 private:
  // A '<' of the buffer, with the quote-phase group its "'>' outside
  // quotes" scan belongs to (see `advance_frontier`).
  struct Candidate {
    std::uint64_t at;  // offset in the whole stream
    std::uint64_t group;
  };
  enum Phase { Plain, InDouble, InSingle };

  // Decides what it can of `text` (the buffer, or a chunk taken in place when
  // nothing is held) and keeps only a possible partial tag.
  thinking::FilterOut process_buffer(std::string_view text, bool text_is_buffer);
  void advance_frontier(std::string_view text);
  bool gt_seen_from(const Candidate& c) const;
  bool may_start_tag(std::string_view text, std::size_t n);
  void hold_from(std::string_view text, bool text_is_buffer, std::size_t n);
  std::string& side(thinking::FilterOut& out) const { return in_think_ ? out.thinking : out.visible; }

  // buffer_[start_..] is the undecided text; buffer_[0] sits at stream offset base_.
  std::string buffer_;
  std::size_t start_ = 0;
  std::uint64_t base_ = 0;
  std::uint32_t depth_ = 0;
  bool in_think_ = false;

  std::size_t scanned_ = 0;  // buffer_ bytes already seen by advance_frontier
  std::deque<Candidate> candidates_;
  std::uint64_t phase_group_[3] = {0, 1, 2};
  bool phase_has_candidates_[3] = {false, false, false};
  std::uint64_t next_group_ = 3;
  // Stream offset of the '>' that resolved a group holding a '<'; a tag
  // ending there past the limit is refused without being read.
  std::unordered_map<std::uint64_t, std::uint64_t> gt_at_;
  // Stream offset up to which the text after a held closing-tag prefix is
  // known to be white space.
  std::uint64_t space_checked_to_ = 0;
};

}  // namespace nuvex::provider_types
