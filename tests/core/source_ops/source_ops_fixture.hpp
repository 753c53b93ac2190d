#pragma once

// A settings root with a project folder beside it, and small writers of the
// files the source operations read.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "core/sources/source_error.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "protocol_types/custom_requests/sources.hpp"
#include "store/config/paths.hpp"

namespace nuvex::source_ops::testing {

namespace fs = std::filesystem;

class SourcesTest : public fakes::SettingsRootTest {
 protected:
  fakes::TempDir dir{"nuvex-source-ops"};
  void SetUp() override { fs::create_directories(project()); }
  fs::path project() const { return fs::canonical(dir.path()) / "proj"; }
  static fs::path home() { return fakes::SettingsRoot::home(); }
  static fs::path global_skills() { return home() / ".agents" / "skills"; }
  static fs::path projects() { return config::Paths::data_dir() / "projects"; }

  static void write_skill(const fs::path& folder, std::string_view name, std::string_view body = "do it") {
    fakes::write_file(folder / "SKILL.md", "---\nname: " + std::string(name) + "\ndescription: d\n---\n" +
                                               std::string(body));
  }
  static void write_agent(const fs::path& file, std::string_view name) {
    fakes::write_file(file, "---\nname: " + std::string(name) + "\ndescription: d\n---\nbody");
  }
  static fs::path write_project(std::string_view slug, std::string_view front = "description: d\n",
                                std::string_view body = "notes") {
    const auto file = projects() / (std::string(slug) + ".md");
    fakes::write_file(file, "---\n" + std::string(front) + "---\n" + std::string(body));
    return file;
  }
};

inline std::vector<std::string> names(const std::vector<protocol_types::SourceEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// The error's kind and text, for one comparison; nothing on success.
template <typename T>
std::pair<std::optional<sources::SourceErrorKind>, std::string> failure(const sources::SourceResult<T>& result) {
  if (result) return {std::nullopt, "succeeded"};
  return {result.error().kind, result.error().message};
}

inline std::pair<std::optional<sources::SourceErrorKind>, std::string> invalid(std::string text) {
  return {sources::SourceErrorKind::Invalid, std::move(text)};
}

}  // namespace nuvex::source_ops::testing
