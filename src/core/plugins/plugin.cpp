#include "core/plugins/plugin.hpp"

namespace nuvex::plugins {

std::filesystem::path project_settings_path(const std::filesystem::path& project_dir, bool local) {
  return project_dir / ".config" / "nuvex" / (local ? "settings.local.json" : "settings.json");
}

}  // namespace nuvex::plugins
