#pragma once

// What the summon extension can load or delegate to for one session: the
// sub-recipes of the session's recipe and the recipe and agent files on
// disk, sorted by kind and then name. The disk part is kept for 60 seconds
// per working folder, one folder at a time.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/session/session_manager.hpp"
#include "protocol_types/custom_requests/sources.hpp"

namespace nuvex::tools::summon {

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

class SourceCatalog {
 public:
  SourceCatalog(std::shared_ptr<session::SessionManager> sessions, SteadyNow now)
      : sessions_(std::move(sessions)), now_(std::move(now)) {}

  // Never fails; a session that cannot be read only adds no sub-recipes.
  // `recipe`: the session's recipe (its JSON form) as the caller holds it,
  // for which the row is not read.
  std::vector<protocol_types::SourceEntry> get_sources(std::string_view session_id,
                                                       const std::filesystem::path& working_dir,
                                                       const std::optional<base::Json>* recipe = nullptr);
  // The source named exactly so.
  std::optional<protocol_types::SourceEntry> resolve_source(std::string_view session_id,
                                                            const std::filesystem::path& working_dir,
                                                            std::string_view name,
                                                            const std::optional<base::Json>* recipe = nullptr);
  // The next call scans the disk again.
  void clear();

 private:
  struct Scan {
    std::chrono::steady_clock::time_point at;
    std::filesystem::path working_dir;
    std::vector<protocol_types::SourceEntry> sources;
  };

  std::vector<protocol_types::SourceEntry> filesystem_sources(const std::filesystem::path& working_dir);

  std::shared_ptr<session::SessionManager> sessions_;
  SteadyNow now_;
  // Held during a scan, so that callers at the same time wait for one scan.
  std::mutex mu_;
  std::optional<Scan> cache_;
};

}  // namespace nuvex::tools::summon
