#include "aws/config_files.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/file.hpp"
#include "base/utf8.hpp"

namespace nuvex::aws {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A "#" or ";" after white space starts a comment.
std::string_view strip_inline_comment(std::string_view value) {
  for (std::size_t i = 1; i < value.size(); ++i)
    if ((value[i] == '#' || value[i] == ';') && (value[i - 1] == ' ' || value[i - 1] == '\t'))
      return trim(value.substr(0, i));
  return value;
}

std::filesystem::path file_path(const Environment& env, std::string_view variable, std::string_view default_name) {
  if (auto named = env.get(variable)) {
    std::string path = *named;
    if (path.starts_with("~/"))
      if (auto home = env.home()) path = *home + path.substr(1);
    return path;
  }
  return std::filesystem::path(env.home().value_or("")) / ".aws" / std::string(default_name);
}

base::Result<void> load_file(const std::filesystem::path& path, FileKind kind, ProfileFiles& files) {
  auto text = base::read_file(path);
  if (!text) {
    const auto code = base::file_error_code(text.error());
    if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory) return {};
    return std::unexpected(std::move(text).error().context(fmt::format("cannot read {}", path.string())));
  }
  return parse_profile_file(*text, kind, path.string(), files);
}

}  // namespace

const Section* ProfileFiles::profile(std::string_view name) const {
  auto it = profiles.find(name);
  return it == profiles.end() ? nullptr : &it->second;
}

const Section* ProfileFiles::sso_session(std::string_view name) const {
  auto it = sso_sessions.find(name);
  return it == sso_sessions.end() ? nullptr : &it->second;
}

base::Result<void> parse_profile_file(std::string_view text, FileKind kind, std::string_view source,
                                      ProfileFiles& files) {
  // Keys seen in this file, per section: a repeat inside one file is an error,
  // while the credentials file overriding the config file is intended.
  std::map<std::string, Section, std::less<>> seen;
  Section* current = nullptr;
  Section* current_seen = nullptr;
  std::string header;
  std::string last_key;
  bool in_ignored_section = false;
  std::size_t line_no = 0;
  while (!text.empty()) {
    ++line_no;
    const auto nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    auto error = [&](std::string message) { return base::fail(fmt::format("{}:{}: {}", source, line_no, message)); };

    if (line.front() == '[') {
      const auto close = line.find(']');
      if (close == std::string_view::npos) return error("section header is not closed with ']'");
      const std::string_view rest = trim(line.substr(close + 1));
      if (!rest.empty() && rest.front() != '#' && rest.front() != ';')
        return error("unexpected text after the section header");
      const std::string_view name = trim(line.substr(1, close - 1));
      if (name.empty()) return error("section header without a name");
      header = std::string(name);
      last_key.clear();
      current = nullptr;
      in_ignored_section = false;
      std::string key;
      std::map<std::string, Section, std::less<>>* target = &files.profiles;
      if (kind == FileKind::Credentials) {
        key = std::string(name);
      } else if (name == "default") {
        key = "default";
      } else if (name.starts_with("profile ") || name.starts_with("profile\t")) {
        key = std::string(trim(name.substr(8)));
      } else if (name.starts_with("sso-session ") || name.starts_with("sso-session\t")) {
        key = std::string(trim(name.substr(12)));
        target = &files.sso_sessions;
      }
      if (key.empty()) {
        // Sections the tools do not read, such as "[services x]", are skipped whole.
        in_ignored_section = true;
        continue;
      }
      current = &(*target)[key];
      current_seen = &seen[std::string(target == &files.sso_sessions ? "sso-session " : "profile ") + key];
      continue;
    }

    if (in_ignored_section) continue;
    if (!current) return error("a setting before any section header");
    const bool indented = !raw.empty() && (raw.front() == ' ' || raw.front() == '\t');
    const auto eq = line.find('=');
    if (indented && !last_key.empty()) {
      // A nested setting ("s3 =" followed by indented lines) belongs to its parent.
      if (eq == std::string_view::npos) return error("expected key = value");
      const std::string key = last_key + "." + std::string(trim(line.substr(0, eq)));
      if (current_seen->contains(key)) return error(fmt::format("key {} is given twice in [{}]", key, header));
      (*current_seen)[key] = "";
      (*current)[key] = std::string(strip_inline_comment(trim(line.substr(eq + 1))));
      continue;
    }
    if (eq == std::string_view::npos) return error("expected key = value");
    const std::string key(trim(line.substr(0, eq)));
    if (key.empty()) return error("a setting without a name");
    if (current_seen->contains(key)) return error(fmt::format("key {} is given twice in [{}]", key, header));
    (*current_seen)[key] = "";
    (*current)[key] = std::string(strip_inline_comment(trim(line.substr(eq + 1))));
    last_key = key;
  }
  return {};
}

base::Result<ProfileFiles> load_profile_files(const Environment& env) {
  ProfileFiles files;
  NUVEX_TRY(load_file(file_path(env, "AWS_CONFIG_FILE", "config"), FileKind::Config, files));
  NUVEX_TRY(load_file(file_path(env, "AWS_SHARED_CREDENTIALS_FILE", "credentials"), FileKind::Credentials, files));
  return files;
}

std::string selected_profile(const Environment& env) { return env.get("AWS_PROFILE").value_or("default"); }

std::optional<std::string> section_value(const Section* section, std::string_view key) {
  if (!section) return std::nullopt;
  auto it = section->find(key);
  if (it == section->end() || it->second.empty()) return std::nullopt;
  return it->second;
}

}  // namespace nuvex::aws
