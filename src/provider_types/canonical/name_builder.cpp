#include "provider_types/canonical/name_builder.hpp"

#include <array>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "base/regex.hpp"
#include "base/utf8.hpp"
#include "provider_types/canonical/registry.hpp"

namespace nuvex::canonical::name_builder {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kProviderKeys = {{
    {"xai", "x-ai"},
    {"xai_oauth", "x-ai"},
    {"zhipu", "zhipuai"},
    {"novita", "novita-ai"},
    {"together", "togetherai"},
    {"kimi_code", "kimi-code-plan-cn"},
    {"muse_code", "meta"},
    {"aws_bedrock", "amazon-bedrock"},
    {"opencode_go", "opencode-go"},
    {"opencode_zen", "opencode"},
    {"azure_openai", "azure"},
    {"azure_foundry", "azure"},
    {"gemini_oauth", "google"},
    {"ollama_cloud", "ollama-cloud"},
    {"gcp_vertex_ai", "google-vertex"},
    {"chatgpt_codex", "openai"},
    {"databricks_v2", "databricks"},
}};

constexpr std::array<std::string_view, 6> kMetaProviders = {"azure",      "tetrate",       "bedrock",
                                                            "databricks", "databricks_v2", "azure_foundry"};

// Where the model name proper begins inside a longer id (a gateway path, a
// deployment prefix).
constexpr std::array<std::string_view, 23> kFamilyMarkers = {
    "claude-", "gpt-",     "gemini-",   "gemma-",     "o1-",      "o1",        "o3-",   "o3",
    "o4-",     "llama-",   "mistral-",  "mixtral-",   "chatgpt-", "deepseek-", "qwen-", "grok-",
    "jamba-",  "command-", "codestral", "ministral-", "pixtral-", "devstral-", "glm-"};

constexpr std::array<std::string_view, 14> kOrganisationPrefixes = {
    "anthropic", "openai",   "google", "meta-llama", "mistralai", "cohere",    "ai21",
    "amazon",    "deepseek", "qwen",   "x-ai",       "nvidia",    "microsoft", "perplexity"};

constexpr std::array<std::string_view, 4> kClaudeFamilies = {"sonnet", "opus", "haiku", "fable"};

base::Regex compiled(std::string_view pattern) {
  // The patterns are fixed text of this file; one that failed to compile is
  // a build mistake that the tests catch at once.
  auto re = base::Regex::compile(pattern);
  if (!re) std::abort();
  return std::move(*re);
}

struct Patterns {
  base::Regex normalize_version = compiled(R"(-(\d)-(\d)(-|@|$))");
  std::vector<base::Regex> strip = [] {
    std::vector<base::Regex> out;
    for (std::string_view p :
         {R"(-latest$)", R"(-\d{8}$)", R"(@\d{8}$)", R"(-\d{4}$)", R"(-\d{4}-\d{2}-\d{2}$)", R"(-bedrock$)"})
      out.push_back(compiled(p));
    return out;
  }();
  struct Claude {
    base::Regex version_first;
    base::Regex family_first;
    std::string_view family;
  };
  std::vector<Claude> claude = [] {
    std::vector<Claude> out;
    for (std::string_view family : kClaudeFamilies) {
      const std::string f(family);
      out.push_back({compiled("claude-([0-9.-]+)-" + f), compiled("claude-" + f + "-([0-9.-]+)"), family});
    }
    return out;
  }();
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `text` ends in `shape`, where '9' stands for any digit.
bool ends_in_shape(std::string_view text, std::string_view shape) {
  if (text.size() < shape.size()) return false;
  const std::string_view tail = text.substr(text.size() - shape.size());
  // From the end, where most names already differ from every shape.
  for (std::size_t i = shape.size(); i-- > 0;)
    if (shape[i] == '9' ? !is_digit(tail[i]) : tail[i] != shape[i]) return false;
  return true;
}

// The suffixes that are stripped, in the order they are tried; the same as
// the patterns of `Patterns::strip`, which serve text beyond ASCII, where a
// digit may be any decimal digit of Unicode.
constexpr std::array<std::string_view, 6> kSuffixShapes = {"-latest", "-99999999",   "@99999999",
                                                           "-9999",   "-9999-99-99", "-bedrock"};

// Whether `text` ends in one of `kSuffixShapes`. At most one of them can
// match, told apart by the length of the trailing run of digits.
bool ends_in_a_suffix_shape(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && is_digit(text[text.size() - 1 - digits])) ++digits;
  const char before = digits < text.size() ? text[text.size() - 1 - digits] : '\0';
  switch (digits) {
    case 0: return text.ends_with("-latest") || text.ends_with("-bedrock");
    case 2: return ends_in_shape(text, "-9999-99-99");
    case 4: return before == '-';
    case 8: return before == '-' || before == '@';
    default: return false;
  }
}

// Every "-3-5-" (or "-3-5@", or "-3-5" at the end) becomes "-3.5-".
std::string normalize_versions_ascii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '-' && i + 3 < text.size() && is_digit(text[i + 1]) && text[i + 2] == '-' && is_digit(text[i + 3]) &&
        (i + 4 == text.size() || text[i + 4] == '-' || text[i + 4] == '@')) {
      out += '-';
      out += text[i + 1];
      out += '.';
      out += text[i + 3];
      if (i + 4 < text.size()) out += text[i + 4];
      i += 5;
      continue;
    }
    out += text[i++];
  }
  return out;
}

// Whether `strip_version_suffix` returns `model` unchanged, decided without
// building the stripped name: what most lookups of an exact name ask.
bool strip_keeps(std::string_view model) {
  // One pass: text beyond ASCII takes the patterns' way, and a dashed
  // version anywhere gets dotted.
  const std::size_t n = model.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = model[i];
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    if (c == '-' && i + 3 < n && is_digit(model[i + 1]) && model[i + 2] == '-' && is_digit(model[i + 3]) &&
        (i + 4 == n || model[i + 4] == '-' || model[i + 4] == '@'))
      return false;
  }
  return !ends_in_a_suffix_shape(model);
}

std::string strip_version_suffix_ascii(std::string_view model) {
  std::string text = normalize_versions_ascii(model);
  for (bool changed = true; changed;) {
    changed = false;
    for (std::string_view shape : kSuffixShapes) {
      if (ends_in_shape(text, shape)) {
        text.resize(text.size() - shape.size());
        changed = true;
      }
    }
  }
  return text;
}

// Every "-3-5-" (or "-3-5@", or "-3-5" at the end) becomes "-3.5-".
std::string normalize_versions(std::string_view text) {
  const auto& re = patterns().normalize_version;
  std::string out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto m = re.find(text, pos);
    if (!m) break;
    out.append(text.substr(pos, m->begin() - pos));
    out += '-';
    out += *m->group(1);
    out += '.';
    out += *m->group(2);
    out += *m->group(3);
    pos = m->end();
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

const CanonicalModel* lookup(const CanonicalModelRegistry& catalog, std::string_view provider, std::string_view model) {
  return catalog.find(provider, model);
}

bool is_char_boundary(std::string_view text, std::size_t pos) {
  return pos == text.size() || (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80);
}

// The part of `model` from the earliest family marker on, or all of it.
std::string_view candidate(std::string_view model) {
  const std::string lower = base::to_lower(model);
  std::size_t best = std::string::npos;
  for (std::string_view marker : kFamilyMarkers) {
    const std::size_t at = lower.find(marker);
    if (at < best) best = at;
  }
  if (best == std::string::npos || !is_char_boundary(model, best)) return model;
  return model.substr(best);
}

bool follows_a_dash(std::string_view text, std::string_view word) {
  for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1))
    if (at > 0 && text[at - 1] == '-') return true;
  return false;
}

// claude-3-5-sonnet <-> claude-sonnet-3-5.
std::optional<std::string> reordered_claude_name(std::string_view c) {
  if (c.size() < 7 || !c.starts_with("claude-")) return std::nullopt;
  for (const auto& entry : patterns().claude) {
    // Neither pattern can match without the family's name after a dash.
    if (!follows_a_dash(c, entry.family)) continue;
    const auto joined = [](std::string_view a, std::string_view b) {
      std::string out("claude-");
      out.append(a).append("-").append(b);
      return out;
    };
    if (auto m = entry.version_first.find(c)) return joined(entry.family, *m->group(1));
    if (auto m = entry.family_first.find(c)) return joined(*m->group(1), entry.family);
  }
  return std::nullopt;
}

const CanonicalModel* lookup_inferred(const CanonicalModelRegistry& catalog, std::string_view name) {
  const auto key = infer_provider_from_model(name);
  if (!key) return nullptr;
  return lookup(catalog, *key, strip_version_suffix(name));
}

}  // namespace

std::string_view map_provider_name(std::string_view provider) {
  for (const auto& [name, key] : kProviderKeys)
    if (name == provider) return key;
  return provider;
}

bool is_meta_provider(std::string_view provider) {
  for (std::string_view name : kMetaProviders)
    if (name == provider) return true;
  return false;
}

std::string strip_version_suffix(std::string_view model) {
  // Model names are ASCII nearly always, and every pattern is plain there.
  if (base::is_ascii(model)) return strip_version_suffix_ascii(model);
  std::string text = normalize_versions(model);
  const auto& strip = patterns().strip;
  for (;;) {
    const std::string before = text;
    for (const auto& re : strip)
      if (auto m = re.find(text)) text.erase(m->begin(), m->end() - m->begin());
    if (text == before) return text;
  }
}

std::optional<std::string_view> infer_provider_from_model(std::string_view model) {
  const std::string lower = base::to_lower(model);
  const auto starts_with_any = [&](std::initializer_list<std::string_view> prefixes) {
    for (std::string_view p : prefixes)
      if (lower.starts_with(p)) return true;
    return false;
  };
  if (lower.contains("claude")) return "anthropic";
  if (starts_with_any({"gpt-", "o1", "o3", "o4", "chatgpt-"})) return "openai";
  if (starts_with_any({"gemini-", "gemma-"})) return "google";
  if (lower.contains("llama")) return "meta-llama";
  if (starts_with_any({"mistral", "mixtral", "codestral", "ministral", "pixtral", "devstral", "voxtral"}))
    return "mistralai";
  if (lower.contains("deepseek")) return "deepseek";
  if (lower.contains("qwen")) return "qwen";
  if (lower.contains("grok")) return "x-ai";
  if (lower.contains("jamba")) return "ai21";
  if (lower.contains("command")) return "cohere";
  if (lower.starts_with("glm-")) return "zhipuai";
  return std::nullopt;
}

std::optional<std::string> map_to_canonical_model(std::string_view provider, std::string_view model,
                                                  const CanonicalModelRegistry& catalog) {
  if (const CanonicalModel* record = find_canonical_model(provider, model, catalog)) return record->id;
  return std::nullopt;
}

const CanonicalModel* find_canonical_model(std::string_view provider, std::string_view model,
                                           const CanonicalModelRegistry& catalog) {
  const std::string_view key = map_provider_name(provider);
  const bool meta = is_meta_provider(provider);

  // Vertex serves other companies' models too, but a Gemini name it does
  // not list is its own model: no guessing at another catalog.
  if (provider == "gcp_vertex_ai" || !meta) {
    if (strip_keeps(model)) {
      if (auto id = lookup(catalog, key, model)) return id;
    } else {
      if (auto id = lookup(catalog, key, strip_version_suffix(model))) return id;
      if (auto id = lookup(catalog, key, model)) return id;
    }
    if (provider == "gcp_vertex_ai" && model.starts_with("gemini-")) return nullptr;
  }

  const std::string_view c = candidate(model);
  if (auto name = reordered_claude_name(c))
    if (auto id = lookup_inferred(catalog, *name)) return id;
  if (auto id = lookup_inferred(catalog, c)) return id;
  if (auto id = lookup_inferred(catalog, model)) return id;

  for (std::string_view org : kOrganisationPrefixes) {
    if (c.size() > org.size() && c.starts_with(org) && c[org.size()] == '-') {
      if (auto id = lookup(catalog, org, strip_version_suffix(c.substr(org.size() + 1)))) return id;
      break;
    }
  }

  if (meta) {
    if (auto id = lookup(catalog, key, model)) return id;
    const std::string stripped = strip_version_suffix(model);
    if (auto id = lookup(catalog, key, stripped)) return id;
    if (auto id = lookup(catalog, key, base::ascii_lower(stripped))) return id;
  }
  return nullptr;
}

}  // namespace nuvex::canonical::name_builder
