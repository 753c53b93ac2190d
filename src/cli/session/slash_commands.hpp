#pragma once

// The texts the terminal's slash commands build from their arguments.

#include <optional>
#include <string>
#include <vector>

#include "core/skills/installed_skills.hpp"

namespace nuvex::cli {

// The skills as a framed table (header "Skill", "Location", "Description"),
// sorted by name, at most `width` columns wide when given.
std::string skills_table(std::vector<nuvex::skills::InstalledSkill> skills,
                         std::optional<std::size_t> width);

// The request that makes the model load the named skills.
std::string load_skills_request(const std::vector<std::string>& names);

}  // namespace nuvex::cli
