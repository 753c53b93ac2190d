#include "cli/session/completer.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "core/skills/installed_skills.hpp"
#include "core/turn/execute_commands.hpp"
#include "store/config/config.hpp"
#include "term/file_name_completer.hpp"
#include "term/style.hpp"

namespace nuvex::cli {

namespace {

constexpr std::array<std::string_view, 10> kBuiltinCommands = {"/exit",      "/quit",    "/help", "/?",     "/t",
                                                               "/extension", "/builtin", "/mode", "/model", "/new"};
constexpr std::array<std::string_view, 4> kModes = {"auto", "approve", "smart_approve", "chat"};
constexpr std::string_view kInfoFlag = "--info";
constexpr std::string_view kProviderFlag = "--provider";
constexpr std::string_view kExtensionFlag = "--extension";

std::mutex& skill_lister_lock() {
  static std::mutex lock;
  return lock;
}
SkillLister& skill_lister() {
  static SkillLister lister;
  return lister;
}

std::vector<std::string> installed_skills() {
  SkillLister lister;
  {
    std::lock_guard lock(skill_lister_lock());
    lister = skill_lister();
  }
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  if (ec) dir.clear();
  if (lister) return lister(dir);
  std::vector<std::string> names;
  for (auto& skill : nuvex::skills::list_installed_skills(dir)) names.push_back(std::move(skill.name));
  return names;
}

term::Completion none(std::size_t start) { return {start, {}}; }

bool ends_with_white_space(std::string_view line) {
  return !line.empty() && base::trim_end_white_space(line).size() != line.size();
}

std::string_view last_word(const std::vector<std::string_view>& words) {
  return words.empty() ? std::string_view() : words.back();
}

// Names that start with `prefix`, each inserted with a space after it.
template <class Names>
term::Completion names_with_prefix(const Names& names, std::string_view prefix, std::size_t line_length) {
  term::Completion out{line_length - prefix.size(), {}};
  for (const auto& name : names) {
    std::string_view n = name;
    if (n.starts_with(prefix)) out.candidates.push_back({std::string(n), std::string(n) + " "});
  }
  return out;
}

}  // namespace

SkillLister set_skill_lister(SkillLister lister) {
  std::lock_guard lock(skill_lister_lock());
  return std::exchange(skill_lister(), std::move(lister));
}

std::string empty_line_hint(HintState state, char newline_key) {
  switch (state) {
    case HintState::Interrupted: return "Interrupted, what should nuvex work on instead?";
    case HintState::ExitArmed: return "Press Ctrl+C again to exit, or type new instructions to continue";
    case HintState::Normal: break;
  }
  const char shown =
      newline_key >= 'a' && newline_key <= 'z' ? static_cast<char>(newline_key - 'a' + 'A') : newline_key;
  return std::string("Enter to send \u00b7 Ctrl+") + shown + " newline";
}

NuvexCompleter::NuvexCompleter(CompletionCacheHandle cache, char newline_key)
    : cache_(std::move(cache)), newline_key_(newline_key) {}

void NuvexCompleter::attach(term::LineEditor& editor) const {
  NuvexCompleter self = *this;
  editor.set_completer([self](std::string_view line, std::size_t cursor) { return self.complete(line, cursor); });
  editor.set_hinter([self](std::string_view line, std::size_t cursor) { return self.hint(line, cursor); });
  editor.set_hint_highlighter([self](std::string_view hint) { return self.highlight_hint(hint); });
}

base::Result<term::Completion> NuvexCompleter::complete(std::string_view line, std::size_t cursor) const {
  const std::size_t length = line.size();
  if (cursor != length) return none(cursor);

  if (line.empty() || !line.starts_with('/')) {
    auto words = base::split_white_space(line);
    if (words.empty()) return none(length);
    // After a blank the word being typed is a new, empty one.
    std::string_view word = ends_with_white_space(line) ? std::string_view() : words.back();
    if (word == "/" || word.starts_with('-') || word.find('=') != std::string_view::npos) return none(length);
    auto files = NUVEX_TRY(term::complete_file_name(word, word.size()));
    files.start += length - word.size();
    return files;
  }

  if (line.find(' ') == std::string_view::npos) return complete_slash_commands(line);

  if (line.starts_with("/prompts")) {
    if (line == "/prompts ")
      return term::Completion{9, {{std::string(kExtensionFlag), std::string(kExtensionFlag) + " "}}};
    auto words = base::split_white_space(line);
    if (words.size() == 2 && !ends_with_white_space(line) && kExtensionFlag.starts_with(words[1]))
      return term::Completion{length - words[1].size(),
                              {{std::string(kExtensionFlag), std::string(kExtensionFlag) + " "}}};
    return none(length);
  }

  if (line.starts_with("/prompt")) {
    if (line == "/prompt ") return complete_prompt_names(line);
    auto words = base::split_white_space(line);
    const bool trailing_blank = ends_with_white_space(line);
    if (words.size() == 2 && !trailing_blank) return complete_prompt_names(line);
    std::string_view word = last_word(words);
    if (!trailing_blank && word.starts_with('-')) {
      if (!kInfoFlag.starts_with(word)) return none(length);
      return term::Completion{length - word.size(), {{std::string(kInfoFlag), std::string(kInfoFlag)}}};
    }
    if (words.size() >= 2) return complete_argument_keys(line);
    return none(length);
  }

  if (line.starts_with("/model")) return complete_model_line(line);

  if (line.starts_with("/mode")) {
    if (line == "/mode ") {
      term::Completion all{6, {}};
      for (auto mode : kModes) all.candidates.push_back({std::string(mode), std::string(mode) + " "});
      return all;
    }
    auto words = base::split_white_space(line);
    if (words.size() != 2 || ends_with_white_space(line)) return none(length);
    const std::string typed = base::ascii_lower(words[1]);
    return names_with_prefix(kModes, typed, length);
  }

  if (line.starts_with("/skills ")) return complete_skill_names(line);
  return none(length);
}

term::Completion NuvexCompleter::complete_slash_commands(std::string_view line) const {
  std::vector<std::string> names(kBuiltinCommands.begin(), kBuiltinCommands.end());
  for (const auto& command : turn::COMMANDS) {
    std::string name(1, '/');
    name.append(command.name);
    names.push_back(std::move(name));
  }
  std::ranges::sort(names);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  term::Completion out{0, {}};
  for (const auto& name : names) {
    if (name.starts_with(line)) out.candidates.push_back({name, name + " "});
  }
  return out;
}

term::Completion NuvexCompleter::complete_prompt_names(std::string_view line) const {
  constexpr std::size_t kNameStart = 8;  // after "/prompt "
  std::string_view prefix;
  if (line.size() > kNameStart && (static_cast<unsigned char>(line[kNameStart]) & 0xC0) != 0x80)
    prefix = base::trim_white_space(line.substr(kNameStart));
  term::Completion out{kNameStart, {}};
  cache_->read([&](const CompletionCache& cache) {
    for (const auto& [extension, names] : cache.prompts) {
      for (const auto& name : names) {
        if (name.starts_with(prefix)) out.candidates.push_back({name, name});
      }
    }
  });
  return out;
}

term::Completion NuvexCompleter::complete_argument_keys(std::string_view line) const {
  const std::size_t length = line.size();
  std::string_view after = line.size() > 8 ? line.substr(8) : std::string_view();
  auto words = base::split_white_space(after);
  if (words.empty()) return none(length);
  const std::string_view prompt_name = words.front();

  auto known = cache_->read([&](const CompletionCache& cache) -> std::optional<std::vector<mcp::PromptArgument>> {
    auto found = cache.prompt_info.find(std::string(prompt_name));
    if (found == cache.prompt_info.end() || !found->second.arguments) return std::nullopt;
    return *found->second.arguments;
  });
  if (!known) return none(length);
  const std::vector<mcp::PromptArgument>& arguments = *known;
  std::vector<std::string_view> used;
  for (std::size_t i = 1; i < words.size(); ++i) {
    auto eq = words[i].find('=');
    if (eq != std::string_view::npos) used.push_back(words[i].substr(0, eq));
  }
  auto is_used = [&](const std::string& name) { return std::ranges::find(used, name) != used.end(); };

  auto missing_keys = [&] {
    term::Completion out{length, {}};
    for (bool required : {true, false}) {
      for (const auto& argument : arguments) {
        if (argument.required.value_or(false) == required && !is_used(argument.name))
          out.candidates.push_back({argument.name + "=", argument.name + "="});
      }
      if (!out.candidates.empty()) break;
    }
    return out;
  };

  const std::string_view word = words.back();
  if (word.starts_with('/') || word.starts_with('=') || word.starts_with('\\')) return none(length);
  // A blank after the last word starts a new one at the cursor.
  if (word.find('=') != std::string_view::npos || ends_with_white_space(line)) return missing_keys();
  term::Completion out{length - word.size(), {}};
  for (const auto& argument : arguments) {
    if (argument.name.starts_with(word) && !is_used(argument.name))
      out.candidates.push_back({argument.name + "=", argument.name + "="});
  }
  if (out.candidates.empty() && word == prompt_name) return missing_keys();
  return out;
}

term::Completion NuvexCompleter::complete_model_line(std::string_view line) const {
  const std::size_t length = line.size();
  std::string_view rest = line.substr(6);
  while (!rest.empty() && base::is_white_space(base::decode_code_point(rest, 0).value))
    rest.remove_prefix(base::decode_code_point(rest, 0).size);

  if (rest == kProviderFlag) return none(length);
  if (rest.starts_with("--provider ")) {
    auto words = base::split_white_space(rest.substr(kProviderFlag.size()));
    const bool trailing_blank = ends_with_white_space(line);
    if (words.empty() || (words.size() == 1 && !trailing_blank)) {
      return cache_->read([&](const CompletionCache& cache) {
        return names_with_prefix(cache.provider_names, last_word(words), length);
      });
    }
    if (trailing_blank) return models_completion_from_cache(words[0], {}, length);
    // Only the word under the cursor can be completed in place.
    if (words.size() == 2) return models_completion_from_cache(words[0], words[1], length);
    return none(length);
  }
  if (rest.starts_with("--")) {
    if (!kProviderFlag.starts_with(rest)) return none(length);
    return term::Completion{length - rest.size(), {{std::string(kProviderFlag), std::string(kProviderFlag) + " "}}};
  }

  std::string provider = cache_->read([](const CompletionCache& cache) { return cache.current_provider; });
  if (provider.empty()) provider = config::Config::global().get_nuvex_provider().value_or("");
  return models_completion_from_cache(provider, rest, length);
}

term::Completion NuvexCompleter::models_completion_from_cache(std::string_view provider, std::string_view prefix,
                                                              std::size_t line_length) const {
  return cache_->read([&](const CompletionCache& cache) {
    auto found = cache.models.find(std::string(provider));
    if (found == cache.models.end()) return none(line_length - prefix.size());
    return names_with_prefix(found->second, prefix, line_length);
  });
}

term::Completion NuvexCompleter::complete_skill_names(std::string_view line) const {
  const std::size_t length = line.size();
  const std::string_view word = line.substr(line.rfind(' ') + 1);
  const std::string typed = base::ascii_lower(word);
  term::Completion out{length - word.size(), {}};
  for (auto& name : installed_skills()) {
    if (base::ascii_lower(name).starts_with(typed)) out.candidates.push_back({name, name + " "});
  }
  return out;
}

std::optional<std::string> NuvexCompleter::hint(std::string_view line, std::size_t) const {
  const HintState state = cache_->read([](const CompletionCache& cache) { return cache.hint_state; });
  if (line.empty()) return empty_line_hint(state, newline_key_);
  if (state != HintState::Normal) cache_->write([](CompletionCache& cache) { cache.hint_state = HintState::Normal; });
  return std::nullopt;
}

std::string NuvexCompleter::highlight_hint(std::string_view hint) const {
  return term::paint_for(term::Stream::Out, term::Style{}.dim(), hint);
}

}  // namespace nuvex::cli
