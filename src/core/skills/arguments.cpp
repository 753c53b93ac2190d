#include "core/skills/arguments.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>

#include "base/regex.hpp"
#include "core/sources/skill_file.hpp"
#include "provider_types/conversation/text_utils.hpp"
#include "store/config/config.hpp"

#if !defined(NUVEX_INSTALL_BINDIR) || !defined(NUVEX_INSTALL_DOCDIR) || !defined(NUVEX_SOURCE_DIR) || \
    !defined(NUVEX_BUILD_DIR)
#error "NUVEX_INSTALL_BINDIR, NUVEX_INSTALL_DOCDIR, NUVEX_SOURCE_DIR and NUVEX_BUILD_DIR are set by the build"
#endif

namespace nuvex::skills {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDocsPlaceholder = "{{NUVEX_DOCS_ROOT}}";
constexpr std::string_view kDocGuideName = "nuvex-doc-guide";

const base::Regex& placeholder_re() {
  static const base::Regex re = *base::Regex::compile(
      R"(\$ARGUMENTS\[(?P<idx>\d+)\]|\$ARGUMENTS\b|\$(?P<pos>\d+)|\$(?P<name>[A-Za-z_][A-Za-z0-9_-]*))");
  return re;
}

// Unicode digits match \d but do not convert: such an index finds nothing.
std::optional<std::uint64_t> to_index(std::string_view digits) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::string at(const std::vector<std::string>& args, std::optional<std::uint64_t> index) {
  if (!index || *index >= args.size()) return {};
  return args[*index];
}

bool is_declared(const std::vector<std::string>& names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

std::string slashed(std::string text) {
  std::ranges::replace(text, '\\', '/');
  return text;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

bool lies_inside(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

}  // namespace

fs::path docs_root_beside(const fs::path& program) {
  // The same way from the program's folder as from the configured install
  // prefix's, so an install under another --prefix is found too.
  const fs::path from_bindir = fs::path(NUVEX_INSTALL_DOCDIR).lexically_relative(NUVEX_INSTALL_BINDIR);
  const fs::path installed = (program.parent_path() / from_bindir).lexically_normal();
  std::error_code ec;
  if (fs::is_regular_file(installed / "README.md", ec)) return installed;
  // A build tree has no installed copy; its source tree holds the same files.
  if (lies_inside(program.lexically_normal(), fs::path(NUVEX_BUILD_DIR).lexically_normal()))
    return fs::path(NUVEX_SOURCE_DIR);
  return installed;
}

std::string default_docs_root() {
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return NUVEX_INSTALL_DOCDIR;
  return docs_root_beside(program).string();
}

base::Result<std::string> apply_skill_arguments(std::string_view content, std::string_view arguments,
                                                const std::vector<std::string>& names) {
  const auto& re = placeholder_re();
  std::vector<base::Regex::Match> matches;
  for (std::size_t start = 0; start <= content.size();) {
    auto match = re.find(content, start);
    if (!match) break;
    start = match->end() > match->begin() ? match->end() : match->end() + 1;
    matches.push_back(std::move(*match));
  }
  const bool uses_placeholders = std::ranges::any_of(matches, [&](const base::Regex::Match& m) {
    auto name = m.named(re, "name");
    return !name || is_declared(names, *name);
  });
  if (!uses_placeholders) return fmt::format("{}\n\nARGUMENTS: {}", content, arguments);

  const auto args = NUVEX_TRY(conversation::split_command_args(arguments));
  std::string out;
  std::size_t last = 0;
  for (const auto& m : matches) {
    out.append(content.substr(last, m.begin() - last));
    last = m.end();
    if (auto idx = m.named(re, "idx")) {
      out += at(args, to_index(*idx));
    } else if (auto pos = m.named(re, "pos")) {
      auto n = to_index(*pos);
      out += (n && *n > 0) ? at(args, *n - 1) : std::string();
    } else if (auto name = m.named(re, "name")) {
      auto it = std::ranges::find(names, *name);
      if (it == names.end()) out.append(m.subject.substr(m.begin(), m.end() - m.begin()));
      else out += at(args, static_cast<std::uint64_t>(it - names.begin()));
    } else {
      out.append(arguments);
    }
  }
  out.append(content.substr(last));
  return out;
}

base::Result<std::string> loaded_skill_context_with_args(const protocol_types::SourceEntry& skill,
                                                         const std::optional<std::string>& arguments) {
  std::string body = skill.content;
  if (arguments)
    body = NUVEX_TRY(apply_skill_arguments(skill.content, *arguments, sources::skill_argument_names(skill)));
  auto root = config::Config::global().get_nuvex_docs_root();
  if (!root) return std::unexpected(root.error().into_error());
  if (skill.type == protocol_types::SourceType::BuiltinSkill && skill.name == kDocGuideName)
    replace_all(body, kDocsPlaceholder, root->value_or(default_docs_root()));

  std::string text = fmt::format("# Loaded Skill: {} ({})\n\n{}\n\n## Content\n\n{}\n", skill.name,
                                 protocol_types::display_name(skill.type), skill.description, body);
  const fs::path folder(skill.path);
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& file : skill.supporting_files) {
    const fs::path path(file);
    if (!lies_inside(path, folder)) continue;
    files.emplace_back(slashed(path.lexically_relative(folder).generic_string()), slashed(file));
  }
  if (skill.supporting_files.empty()) return text;
  text += fmt::format(
      "\n## Supporting Files\n\nSkill directory: {}\n\nRelative paths in this skill resolve from the skill directory. "
      "The shell tool runs in the session working directory, so use the resolved path below or `cd` into the skill "
      "directory before running supporting scripts.\n\n",
      skill.path);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) text += '\n';
    const auto& [relative, full] = files[i];
    text += fmt::format("- {} \u2192 {} (load_skill(name: \"{}/{}\"))", relative, full, skill.name, relative);
  }
  return text;
}

}  // namespace nuvex::skills
