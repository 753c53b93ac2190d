#pragma once

// Where a reader was when it failed, for callers that show the failing field
// to a person ("recipe.parameters[0].key"). Nothing is recorded unless a
// `ReadPath` is alive on the reading thread, so plain reads pay one
// thread-local load per record or list.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nuvex::base {

class ReadPath {
 public:
  // Records the path of every read on this thread until destroyed; an outer
  // `ReadPath` is set aside meanwhile.
  ReadPath() : outer_(current_) { current_ = this; }
  ~ReadPath() { current_ = outer_; }
  ReadPath(const ReadPath&) = delete;
  ReadPath& operator=(const ReadPath&) = delete;

  // Keys joined by ".", list positions as "[n]" right after their list;
  // "." for the value read itself.
  std::string text() const {
    if (segments_.empty()) return ".";
    std::string out;
    for (const auto& s : segments_) {
      if (s.is_index) {
        out += '[';
        out += std::to_string(s.index);
        out += ']';
      } else {
        if (!out.empty()) out += '.';
        out += s.key;
      }
    }
    return out;
  }

  // The tracker of this thread, or nullptr.
  static ReadPath* current() { return current_; }

  // A reader notes its depth on entry, then enters each member at that depth
  // (dropping what a failed and recovered read below left behind) and goes
  // back to it when it succeeds. A failing reader leaves its entry in place,
  // so after a failure the segments name the failing value.
  std::size_t depth() const { return segments_.size(); }
  void enter(std::size_t depth, std::string_view key) {
    segments_.resize(depth);
    segments_.push_back(Segment{std::string(key), 0, false});
  }
  void enter(std::size_t depth, std::size_t index) {
    segments_.resize(depth);
    segments_.push_back(Segment{std::string(), index, true});
  }
  void leave(std::size_t depth) { segments_.resize(depth); }

 private:
  struct Segment {
    std::string key;
    std::size_t index;
    bool is_index;
  };
  std::vector<Segment> segments_;
  ReadPath* outer_;
  static inline thread_local ReadPath* current_ = nullptr;
};

}  // namespace nuvex::base
