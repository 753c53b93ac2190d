#include "core/diagnostics/redact.hpp"

#include <array>

#include "base/regex.hpp"
#include "base/utf8.hpp"

namespace nuvex::diagnostics {

namespace {

// Longer names first, so a name that ends another one is not taken alone.
#define NUVEX_SECRET_HEADERS "(?:proxy-authorization|authorization|x-api-key|api-key|set-cookie|cookie)"

// Each pattern matches (after \K) exactly the value to replace.
struct Rule {
  const char* pattern;
  std::string_view replacement;
};

constexpr std::array kRules = {
    // A JSON member: a string, or a list of strings.
    Rule{R"(")" NUVEX_SECRET_HEADERS R"("\s*:\s*\K(?:"(?:[^"\\]|\\.)*"|\[\s*(?:"(?:[^"\\]|\\.)*"\s*,?\s*)*\]))",
         R"("[REDACTED]")"},
    // The same member inside a JSON string (escaped quotes), as log lines
    // carry request bodies.
    Rule{R"(\\")" NUVEX_SECRET_HEADERS R"(\\"\s*:\s*\K\\"(?:[^"\\]|\\[^"])*\\")", R"(\"[REDACTED]\")"},
    // A header line: everything after the colon to the end of the line.
    Rule{R"((?<![\w-]))" NUVEX_SECRET_HEADERS R"(\s*:[ \t]*\K[^\r\n]+)", "[REDACTED]"},
    Rule{R"([?&](?:key|api_key|apikey|token|access_token|refresh_token|secret)=\K[^&#\s"'<>\\]+)", "[REDACTED]"},
};

#undef NUVEX_SECRET_HEADERS

const std::array<base::Regex, kRules.size()>& compiled() {
  // Compiled by the first caller, then shared read-only.
  static const auto regexes = [] {
    auto compile = [](const Rule& rule) {
      return base::Regex::compile(rule.pattern, base::Regex::CaseInsensitive).value();
    };
    return std::array<base::Regex, kRules.size()>{compile(kRules[0]), compile(kRules[1]), compile(kRules[2]),
                                                  compile(kRules[3])};
  }();
  return regexes;
}

std::string replace_all(const base::Regex& re, std::string_view text, std::string_view replacement) {
  base::Regex::Cursor cursor(re);
  std::string out;
  std::size_t copied = 0;
  while (auto match = cursor.next(text, copied)) {
    out.append(text.substr(copied, match->begin - copied));
    out.append(replacement);
    copied = match->end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  // The matcher wants valid UTF-8; log text that is not keeps its shape with
  // replacement characters.
  std::string out = base::is_valid_utf8(text) ? std::string(text) : base::to_valid_utf8(text);
  for (std::size_t i = 0; i < kRules.size(); ++i) out = replace_all(compiled()[i], out, kRules[i].replacement);
  return out;
}

}  // namespace nuvex::diagnostics
