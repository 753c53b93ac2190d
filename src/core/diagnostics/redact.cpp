#include "core/diagnostics/redact.hpp"

#include <algorithm>
#include <array>

#include "base/regex.hpp"
#include "base/utf8.hpp"

namespace nuvex::diagnostics {

namespace {

// Longer names first, so a name that ends another one is not taken alone.
#define NUVEX_SECRET_HEADERS "(?:proxy-authorization|authorization|x-goog-api-key|x-api-key|api-key|set-cookie|cookie)"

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
    // A credential after its scheme word, wherever it stands. Prose has
    // "Basic setup" and "a Bearer token" too, so only a word that looks made
    // by a machine is taken: one with a digit or one of + / _ ~ =, a capital
    // after a small letter, or 24 characters and more.
    Rule{R"(\b(?:bearer|basic)[ \t]+\K(?-i)(?:(?=[A-Za-z0-9._~+/-]*[0-9+/_~=])|(?=[A-Za-z0-9._~+/-]*[a-z][A-Z])|)"
         R"((?=[A-Za-z0-9._~+/-]{24}))[A-Za-z0-9._~+/-]+=*)",
         "[REDACTED]"},
};

#undef NUVEX_SECRET_HEADERS

const std::array<base::Regex, kRules.size()>& compiled() {
  // Compiled by the first caller, then shared read-only.
  static const auto regexes = [] {
    auto compile = [](const Rule& rule) {
      return base::Regex::compile(rule.pattern, base::Regex::CaseInsensitive).value();
    };
    return std::array<base::Regex, kRules.size()>{compile(kRules[0]), compile(kRules[1]), compile(kRules[2]),
                                                  compile(kRules[3]), compile(kRules[4])};
  }();
  return regexes;
}

// The names of NUVEX_SECRET_HEADERS, for members of a parsed tree.
bool is_secret_header(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "proxy-authorization", "authorization", "x-goog-api-key", "x-api-key", "api-key", "set-cookie", "cookie"};
  return std::ranges::find(kNames, base::to_lower(name)) != kNames.end();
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

SecretRedactor::SecretRedactor(std::vector<std::string> known_values) {
  for (auto& value : known_values) {
    if (value.size() < kMinKnownLength || !base::is_valid_utf8(value)) continue;
    // Log lines often carry the value inside a JSON string, escaped.
    std::string escaped = base::to_compact(base::Json(value));
    escaped = escaped.substr(1, escaped.size() - 2);
    if (escaped != value) known_.push_back(std::move(escaped));
    known_.push_back(std::move(value));
  }
  std::ranges::sort(known_, [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  const auto [first, last] = std::ranges::unique(known_);
  known_.erase(first, last);
}

std::string SecretRedactor::redact(std::string_view text) const {
  std::string out(text);
  for (const auto& value : known_) {
    std::string replaced;
    std::size_t copied = 0;
    for (std::size_t at = out.find(value); at != std::string::npos; at = out.find(value, copied)) {
      replaced.append(out, copied, at - copied);
      replaced.append(kRedacted);
      copied = at + value.size();
    }
    if (copied == 0) continue;
    replaced.append(out, copied);
    out = std::move(replaced);
  }
  return redact_secrets(out);
}

bool SecretRedactor::redact_json(base::Json& value) const {
  bool changed = false;
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (is_secret_header(key) && !member.is_null() && member != kRedacted) {
        member = kRedacted;
        changed = true;
      } else {
        changed = redact_json(member) || changed;
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value) changed = redact_json(item) || changed;
  } else if (value.is_string()) {
    std::string redacted = redact(value.get_ref<const std::string&>());
    if (redacted != value.get_ref<const std::string&>()) {
      value = std::move(redacted);
      changed = true;
    }
  }
  return changed;
}

}  // namespace nuvex::diagnostics
