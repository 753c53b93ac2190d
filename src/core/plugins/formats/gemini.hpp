#pragma once

// The second plugin format: a Gemini extension, a checkout with
// "gemini-extension.json" and skills in its "skills" folder. Only the skills
// are taken over; the files are installed as they are.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/plugins/install_records.hpp"
#include "core/plugins/manifest.hpp"

namespace nuvex::plugins::gemini {

inline constexpr std::string_view kManifestFile = "gemini-extension.json";

// The "skills" folder itself and its child folders that hold a SKILL.md,
// sorted by name; none without a "skills" folder.
base::Result<std::vector<SkillCandidate>> find_skills(const std::filesystem::path& checkout);

// FormatNotSupported when the checkout has no regular "gemini-extension.json".
base::Result<PluginInstall> try_install_from_manifest_at_root(std::string_view source,
                                                              const std::filesystem::path& checkout,
                                                              const std::filesystem::path& plugins_dir,
                                                              bool auto_update,
                                                              std::optional<UpdateTime> last_update_check);

}  // namespace nuvex::plugins::gemini
