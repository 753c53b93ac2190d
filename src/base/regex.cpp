#include "base/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include "base/per_thread.hpp"

namespace nuvex::base {

namespace {

// The budget of one match attempt, in PCRE2's units (about one per start
// position tried or backtrack made). Ordinary texts use up to two per byte,
// so this covers a megabyte; a pathological pattern and text pair gives up
// within about a tenth of a second. The JIT does not count the steps of a
// single repeated character or class, so a search that runs such a repeat
// over a long text from every start position is not bounded by it.
constexpr std::uint32_t kMatchLimit = 2'000'000;
// The JIT's own stack: nested repeats over long runs need more than PCRE2's
// default 32 KiB on the machine stack.
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 1024 * 1024;

// This thread's match context: the match limit and the JIT stack. Memory is
// committed only as the stack grows. Per thread through `per_thread`: the
// model configuration matches patterns while libcurl may still be loading.
pcre2_match_context* match_context() {
  struct Context {
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    pcre2_jit_stack* stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
    Context() {
      pcre2_set_match_limit(context, kMatchLimit);
      // Without a stack of its own the JIT keeps its small default one.
      if (stack) pcre2_jit_stack_assign(context, nullptr, stack);
    }
    ~Context() {
      pcre2_match_context_free(context);
      pcre2_jit_stack_free(stack);
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
  };
  return per_thread<Context>().context;
}

int match(const pcre2_code* code, std::string_view subject, std::size_t start, std::uint32_t options,
          pcre2_match_data* data) {
  return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, options, data,
                     match_context());
}

// PCRE2's reason for a failed attempt: a limit reached or invalid UTF-8.
Error match_error(int rc) {
  PCRE2_UCHAR buf[256];
  pcre2_get_error_message(rc, buf, sizeof buf);
  return Error(fmt::format("regular expression gave up: {}", reinterpret_cast<char*>(buf)));
}

Regex::Match to_match(std::string_view subject, pcre2_match_data* data) {
  std::uint32_t count = pcre2_get_ovector_count(data);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
  Regex::Match m;
  m.subject = subject;
  m.groups.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (ov[2 * i] == PCRE2_UNSET) {
      m.groups.emplace_back(std::nullopt);
    } else {
      m.groups.emplace_back(Regex::Match::Group{ov[2 * i], ov[2 * i + 1]});
    }
  }
  return m;
}

}  // namespace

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
  pcre2_code* re =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &code, &offset, nullptr);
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
  auto m = try_find(subject, start);
  return m ? std::move(*m) : std::nullopt;
}

Result<std::optional<Regex::Match>> Regex::try_find(std::string_view subject, std::size_t start) const {
  if (start > subject.size()) return std::nullopt;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(impl_->code, nullptr), &pcre2_match_data_free);
  int rc = match(impl_->code, subject, start, 0, data.get());
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) return std::unexpected(match_error(rc));
  return to_match(subject, data.get());
}

bool Regex::is_match(std::string_view subject) const { return try_is_match(subject).value_or(false); }

Result<bool> Regex::try_is_match(std::string_view subject) const {
  // One ovector pair is enough to learn whether it matched (pcre2_match then
  // returns 0 for "matched, ovector too small"), and one block per thread
  // serves every pattern.
  struct Data {
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    ~Data() { pcre2_match_data_free(data); }
  };
  int rc = match(impl_->code, subject, 0, 0, per_thread<Data>().data);
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) return std::unexpected(match_error(rc));
  return true;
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
  int rc = match(state_->impl->code, subject, start, PCRE2_NO_UTF_CHECK, state_->data);
  if (rc < 0) return std::nullopt;
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(state_->data);
  return Match::Group{ov[0], ov[1]};
}

Result<std::optional<Regex::Match>> Regex::Cursor::try_next(std::string_view subject, std::size_t start) {
  if (start > subject.size()) return std::nullopt;
  int rc = match(state_->impl->code, subject, start, PCRE2_NO_UTF_CHECK, state_->data);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) return std::unexpected(match_error(rc));
  return to_match(subject, state_->data);
}

}  // namespace nuvex::base
