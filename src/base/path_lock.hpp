#pragma once

// Serialises the writers of one file within the process: whoever reads a
// file, changes it and writes it back holds the path's lock throughout, so no
// other writer's change is lost in between. Paths share a lock when their
// hashes meet, which only costs a wait; a holder must not take a second one.

#include <filesystem>
#include <mutex>

namespace nuvex::base {

std::mutex& path_lock(const std::filesystem::path& path);

}  // namespace nuvex::base
