#include "base/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

namespace nuvex::base {

struct Regex::Impl {
  pcre2_code* code = nullptr;
  ~Impl() { pcre2_code_free(code); }
};

Result<Regex> Regex::compile(std::string_view pattern, unsigned flags) {
  // "$" means the end of the text, not also "before a final line break".
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY;
  if (flags & CaseInsensitive) options |= PCRE2_CASELESS;
  if (flags & DotAll) options |= PCRE2_DOTALL;
  if (flags & Multiline) options |= PCRE2_MULTILINE;
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &code,
                                 &offset, nullptr);
  if (!re) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(code, buf, sizeof buf);
    return fail(fmt::format("invalid regular expression at offset {}: {}", offset, reinterpret_cast<char*>(buf)));
  }
  // JIT is an optimisation only; interpretation works when it is unavailable.
  pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);
  auto impl = std::make_shared<Impl>();
  impl->code = re;
  return Regex(std::move(impl));
}

std::optional<Regex::Match> Regex::find(std::string_view subject, std::size_t start) const {
  if (start > subject.size()) return std::nullopt;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(impl_->code, nullptr), &pcre2_match_data_free);
  // Invalid UTF-8 in the subject is an error for PCRE2 in UTF mode; treat it as no match.
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0,
                       data.get(), nullptr);
  if (rc < 0) return std::nullopt;
  std::uint32_t count = pcre2_get_ovector_count(data.get());
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
  Match m;
  m.subject = subject;
  m.groups.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (ov[2 * i] == PCRE2_UNSET) {
      m.groups.emplace_back(std::nullopt);
    } else {
      m.groups.emplace_back(Match::Group{ov[2 * i], ov[2 * i + 1]});
    }
  }
  return m;
}

bool Regex::is_match(std::string_view subject) const {
  // One ovector pair is enough to learn whether it matched (pcre2_match then
  // returns 0 for "matched, ovector too small"), and one block per thread
  // serves every pattern.
  struct Data {
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    ~Data() { pcre2_match_data_free(data); }
  };
  thread_local Data scratch;
  return pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, scratch.data,
                     nullptr) >= 0;
}

std::optional<std::size_t> Regex::group_index(std::string_view name) const {
  std::string n(name);
  int idx = pcre2_substring_number_from_name(impl_->code, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
  if (idx < 0) return std::nullopt;
  return static_cast<std::size_t>(idx);
}

std::optional<std::string_view> Regex::Match::group(std::size_t i) const {
  if (i >= groups.size() || !groups[i]) return std::nullopt;
  return subject.substr(groups[i]->begin, groups[i]->end - groups[i]->begin);
}

std::optional<std::string_view> Regex::Match::named(const Regex& re, std::string_view name) const {
  auto i = re.group_index(name);
  if (!i) return std::nullopt;
  return group(*i);
}

struct Regex::Cursor::State {
  std::shared_ptr<const Impl> impl;
  pcre2_match_data* data = nullptr;
  ~State() { pcre2_match_data_free(data); }
};

Regex::Cursor::Cursor(const Regex& re) : state_(std::make_unique<State>()) {
  state_->impl = re.impl_;
  state_->data = pcre2_match_data_create_from_pattern(re.impl_->code, nullptr);
}

Regex::Cursor::~Cursor() = default;

std::optional<Regex::Match::Group> Regex::Cursor::next(std::string_view subject, std::size_t start) {
  if (start > subject.size()) return std::nullopt;
  int rc = pcre2_match(state_->impl->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                       PCRE2_NO_UTF_CHECK, state_->data, nullptr);
  if (rc < 0) return std::nullopt;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(state_->data);
  return Match::Group{ov[0], ov[1]};
}

}  // namespace nuvex::base
