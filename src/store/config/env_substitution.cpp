#include "store/config/env_substitution.hpp"

#include "base/regex.hpp"

namespace nuvex::config {

namespace {

// Both forms in one pattern so that a single left-to-right search finds each
// reference exactly once; the braced form is tried first at every "$".
// Group 1 is the braced name, group 2 the bare one.
const base::Regex& reference_pattern() {
  static const base::Regex re =
      base::Regex::compile(R"(\$(?:\{\s*([A-Za-z_][A-Za-z0-9_]*)\s*\}|([A-Za-z_][A-Za-z0-9_]*)))").value();
  return re;
}

}  // namespace

std::string substitute_env_vars(std::string_view text, const std::map<std::string, std::string>& vars) {
  const auto& re = reference_pattern();
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  while (auto m = re.find(text, done)) {
    auto name = m->group(1) ? *m->group(1) : *m->group(2);
    out.append(text, done, m->begin() - done);
    if (auto it = vars.find(std::string(name)); it != vars.end()) {
      out += it->second;
    } else {
      out.append(text, m->begin(), m->end() - m->begin());
    }
    done = m->end();
  }
  out.append(text, done);
  return out;
}

}  // namespace nuvex::config
