#pragma once

// The apps on disk: one page per app, "<name>.html", directly in the apps
// folder, with the app's metadata embedded in the page. There is no index and
// no cache, so apps that others add, change or remove are seen at once. The
// built-in Clock app is always read from the program, never from its file.
//
// Writes replace a page in one step (a temporary file renamed over it, its
// mode kept), and within the process the writes of one name are serialised,
// so a creation's existence test and save are never split by another write.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/nuvex_apps/nuvex_app.hpp"

namespace nuvex::tools::apps {

using nuvex_apps::NuvexApp;

class AppStore {
 public:
  // Creates the folder with its parents and writes clock.html when that file
  // cannot be examined; an existing one is left alone.
  static base::Result<AppStore> open(std::filesystem::path dir);

  const std::filesystem::path& dir() const { return dir_; }

  // "<dir>/<name>.html" for a name that is one plain file name; else
  // "Invalid app name: expected a single file name".
  base::Result<std::filesystem::path> app_path(std::string_view name) const;
  base::Result<NuvexApp> load_app(std::string_view name) const;
  // Written under the name inside the record, whatever name it was loaded by.
  base::Result<void> save_app(const NuvexApp& app) const;
  // Saves the app unless one of its name can already be loaded (the Clock
  // app always can): "App '<name>' already exists (generated name conflicts
  // with existing app)."
  base::Result<void> create_app(const NuvexApp& app) const;
  // The app, unless it is the built-in Clock app under any file name.
  base::Result<NuvexApp> load_editable_app(std::string_view name) const;
  base::Result<void> delete_app(std::string_view name) const;
  // The stems of the "*.html" entries, in byte order.
  base::Result<std::vector<std::string>> list_stored_apps() const;

 private:
  explicit AppStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
  base::Result<void> write_page(const std::filesystem::path& path, const NuvexApp& app) const;

  std::filesystem::path dir_;
};

}  // namespace nuvex::tools::apps
