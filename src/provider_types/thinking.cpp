#include "provider_types/thinking.hpp"

#include <array>
#include <optional>

#include <utf8proc.h>

#include "base/utf8.hpp"

namespace nuvex::provider_types {

namespace {

constexpr std::array<std::string_view, 5> kEfforts = {"off", "low", "medium", "high", "max"};

std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = base::decode_code_point(text, pos);
    base::append_code_point(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.value))));
    pos += d.size;
  }
  return out;
}

Result<ThinkingEffort> parse_exact(std::string_view text) {
  for (std::size_t i = 0; i < kEfforts.size(); ++i)
    if (kEfforts[i] == text) return static_cast<ThinkingEffort>(i);
  return std::unexpected(base::unknown_variant(text, kEfforts));
}

// --- think tags -------------------------------------------------------------

bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_think_name(std::string_view name) {
  constexpr std::string_view kThinking = "thinking";
  if (name.size() != 5 && name.size() != 8) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if ((name[i] | 0x20) != kThinking[i]) return false;
  return true;
}

enum class TagKind { Open, Close, SelfClosing };
struct ThinkTag {
  TagKind kind;
  std::size_t length;
};

// A complete think tag at the start of `tail` (which starts with '<').
std::optional<ThinkTag> read_tag(std::string_view tail) {
  std::size_t i = 1;
  const bool closing = i < tail.size() && tail[i] == '/';
  if (closing) ++i;
  const std::size_t name_start = i;
  while (i < tail.size() && is_ascii_letter(tail[i])) ++i;
  if (i == tail.size() || !is_think_name(tail.substr(name_start, i - name_start))) return std::nullopt;
  if (closing) {
    while (i < tail.size() && is_tag_space(tail[i])) ++i;
    if (i == tail.size() || tail[i] != '>') return std::nullopt;
    return ThinkTag{TagKind::Close, i + 1};
  }
  if (tail[i] != '/' && tail[i] != '>' && !is_tag_space(tail[i])) return std::nullopt;
  char quote = 0;
  char last = 0;  // last non-space character outside quotes; an opening quote counts
  for (; i < tail.size(); ++i) {
    const char c = tail[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
      last = c;
    } else if (c == '>') {
      return ThinkTag{last == '/' ? TagKind::SelfClosing : TagKind::Open, i + 1};
    } else if (!is_tag_space(c)) {
      last = c;
    }
  }
  return std::nullopt;
}

// Bytes that matter to the "'>' outside quotes" scan.
constexpr std::array<bool, 256> kScanBytes = [] {
  std::array<bool, 256> t{};
  t['<'] = t['>'] = t['"'] = t['\''] = true;
  return t;
}();

}  // namespace

std::string_view to_string(ThinkingEffort e) { return kEfforts[static_cast<std::size_t>(e)]; }

Result<ThinkingEffort> parse_thinking_effort(std::string_view text) {
  const std::string lower = lower_case(text);
  if (lower == "off" || lower == "none" || lower == "disabled") return ThinkingEffort::Off;
  if (lower == "low") return ThinkingEffort::Low;
  if (lower == "med" || lower == "medium") return ThinkingEffort::Medium;
  if (lower == "high") return ThinkingEffort::High;
  if (lower == "max" || lower == "xhigh") return ThinkingEffort::Max;
  return base::fail("unknown thinking effort: '" + lower + "'");
}

Json to_json(ThinkingEffort e) { return Json(to_string(e)); }

Result<ThinkingEffort> from_json(Json& v, Tag<ThinkingEffort>) {
  if (v.is_string()) return parse_exact(v.get_ref<const std::string&>());
  if (v.is_object() && v.size() == 1) {
    const auto& [key, value] = *v.get_ref<const Json::object_t&>().begin();
    ThinkingEffort e = NUVEX_TRY(parse_exact(key));
    if (!value.is_null()) return std::unexpected(base::invalid_type(value, "unit variant"));
    return e;
  }
  return std::unexpected(base::invalid_type(v, "enum ThinkingEffort"));
}

// --- ThinkFilter ----------------------------------------------------------------
//
// Deciding a '<' needs to know whether a '>' outside quotes follows it
// anywhere in the buffer. Rather than scanning ahead from every '<', one pass
// over each new byte keeps, for each of the three quote phases (outside,
// inside "..", inside '..'), the group of '<' whose own scan is in that phase
// at the current byte. A quote character swaps the outside group with that
// quote's group; a '>' resolves the outside group, which is then replaced by a
// fresh one. Groups never merge, so a '<' has seen its '>' exactly when its
// group is no longer one of the three live ones.

thinking::FilterOut ThinkFilter::push(std::string_view chunk) {
  // With nothing held the chunk is worked on in place; only a held tail is copied.
  if (held().empty()) return process_buffer(chunk, false);
  buffer_.append(chunk);
  return process_buffer(buffer_, true);
}

thinking::FilterOut ThinkFilter::finish() && {
  thinking::FilterOut out = push({});
  side(out).append(held());
  buffer_.clear();
  start_ = scanned_ = 0;
  candidates_.clear();
  gt_at_.clear();
  return out;
}

void ThinkFilter::advance_frontier(std::string_view text) {
  for (std::size_t i = scanned_; i < text.size(); ++i) {
    const char c = text[i];
    if (!kScanBytes[static_cast<unsigned char>(c)]) continue;
    switch (c) {
      case '<':
        candidates_.push_back({base_ + i, phase_group_[Plain]});
        phase_has_candidates_[Plain] = true;
        break;
      case '>':
        if (phase_has_candidates_[Plain]) gt_at_[phase_group_[Plain]] = base_ + i;
        phase_group_[Plain] = next_group_++;
        phase_has_candidates_[Plain] = false;
        break;
      case '"':
        std::swap(phase_group_[Plain], phase_group_[InDouble]);
        std::swap(phase_has_candidates_[Plain], phase_has_candidates_[InDouble]);
        break;
      default:
        std::swap(phase_group_[Plain], phase_group_[InSingle]);
        std::swap(phase_has_candidates_[Plain], phase_has_candidates_[InSingle]);
        break;
    }
  }
  scanned_ = text.size();
}

bool ThinkFilter::gt_seen_from(const Candidate& c) const {
  return c.group != phase_group_[Plain] && c.group != phase_group_[InDouble] && c.group != phase_group_[InSingle];
}

// Whether more text could still make a complete think tag of the tail at a
// '<' that has no '>' outside quotes after it. Whatever might become a tag
// is held, a bare '<' included, so that a '<' is decided as it would be in
// the whole text wherever the stream is cut.
bool ThinkFilter::may_start_tag(std::string_view text, std::size_t n) {
  constexpr std::string_view kThinking = "thinking";
  const std::string_view tail = text.substr(n);
  std::size_t i = 1;
  const bool closing = i < tail.size() && tail[i] == '/';
  if (closing) ++i;
  std::size_t name = 0;
  for (; i < tail.size() && is_ascii_letter(tail[i]); ++i, ++name)
    if (name == kThinking.size() || (tail[i] | 0x20) != kThinking[name]) return false;
  if (i == tail.size()) return true;
  if (name != 5 && name != kThinking.size()) return false;
  // After an opening name anything may follow until the '>'.
  if (!closing) return tail[i] == '/' || tail[i] == '>' || is_tag_space(tail[i]);
  const std::uint64_t at = base_ + n;
  std::size_t pos = i;
  // A held closing prefix was checked up to where the last push ended; every
  // later '<' lies past that point.
  if (space_checked_to_ > at + pos) pos = static_cast<std::size_t>(space_checked_to_ - at);
  for (; pos < tail.size(); ++pos)
    if (!is_tag_space(tail[pos])) return false;
  space_checked_to_ = at + pos;
  return true;
}

thinking::FilterOut ThinkFilter::process_buffer(std::string_view text, bool text_is_buffer) {
  thinking::FilterOut out;
  advance_frontier(text);
  std::size_t pos = start_;  // first byte not yet released
  for (; !candidates_.empty(); candidates_.pop_front()) {
    const Candidate c = candidates_.front();
    if (c.at < base_ + pos) continue;  // inside a tag already taken
    const auto n = static_cast<std::size_t>(c.at - base_);
    if (!gt_seen_from(c)) {
      // Without a '>' ahead no tag is complete yet; hold a possible beginning
      // of one. Past the limit no tag can start here, and the '<' is text
      // like any other: a tag after it still counts.
      if (text.size() - n > kLimit || !may_start_tag(text, n)) continue;
      side(out).append(text.substr(pos, n - pos));
      hold_from(text, text_is_buffer, n);
      return out;
    }
    // A tag here would end at the group's '>'; past the limit this '<' is
    // text, decided without reading up to there.
    if (gt_at_.at(c.group) - c.at >= kLimit) continue;
    const auto tag = read_tag(text.substr(n));
    if (!tag) continue;
    const std::size_t end = n + tag->length;
    if (tag->kind == TagKind::Close && !in_think_) continue;
    side(out).append(text.substr(pos, n - pos));
    pos = end;
    if (tag->kind == TagKind::Open) {
      ++depth_;
      in_think_ = true;
    } else if (tag->kind == TagKind::Close) {
      if (depth_ > 0) --depth_;
      in_think_ = depth_ > 0;
    }
  }
  side(out).append(text.substr(pos));
  candidates_.clear();
  gt_at_.clear();
  base_ += text.size();
  buffer_.clear();
  start_ = scanned_ = 0;
  if (buffer_.capacity() > kLimit) buffer_.shrink_to_fit();
  return out;
}

void ThinkFilter::hold_from(std::string_view text, bool text_is_buffer, std::size_t n) {
  if (!text_is_buffer) {
    buffer_.assign(text.substr(n));
    base_ += n;
    start_ = 0;
    scanned_ = buffer_.size();
    return;
  }
  start_ = n;
  // Dropping the released front moves the held bytes; doing it only once the
  // front outweighs them keeps the moves linear in the stream.
  const bool oversized = buffer_.capacity() > 2 * kLimit;
  if (oversized || start_ >= buffer_.size() - start_) {
    buffer_.erase(0, start_);
    base_ += start_;
    scanned_ -= start_;
    start_ = 0;
  }
  if (oversized) buffer_.shrink_to_fit();
}

namespace thinking {

std::pair<std::string, std::string> split_think_blocks(std::string_view text) {
  ThinkFilter filter;
  FilterOut first = filter.push(text);
  FilterOut last = std::move(filter).finish();
  first.visible += last.visible;
  first.thinking += last.thinking;
  return {std::move(first.visible), std::move(first.thinking)};
}

}  // namespace thinking

}  // namespace nuvex::provider_types
