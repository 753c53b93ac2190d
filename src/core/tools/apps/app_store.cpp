#include "core/tools/apps/app_store.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "base/file.hpp"
#include "base/path_lock.hpp"
#include "base/utf8.hpp"
#include "core/nuvex_apps/clock_page.hpp"

namespace nuvex::tools::apps {

namespace fs = std::filesystem;
using nuvex_apps::kClockAppName;
using nuvex_apps::kClockPage;

namespace {

constexpr std::string_view kInvalidName = "Invalid app name: expected a single file name";

std::string os_text(std::error_code code) { return fmt::format("{} (os error {})", code.message(), code.value()); }

base::Error failure(std::string_view what, std::error_code code) {
  return base::Error(fmt::format("{}{}", what, os_text(code)));
}

// Writes of one page path exclude each other within the process, whoever's
// store they go through.
std::mutex& page_lock(const fs::path& path) { return base::path_lock(path); }

base::Result<NuvexApp> builtin_clock() { return NuvexApp::from_html(kClockPage); }

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

base::Result<AppStore> AppStore::open(fs::path dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(failure("Failed to create apps directory: ", ec));
  AppStore store(std::move(dir));
  struct stat st {};
  const fs::path clock = store.dir_ / (std::string(kClockAppName) + ".html");
  if (::stat(clock.c_str(), &st) != 0) NUVEX_TRY(store.save_app(NUVEX_TRY(builtin_clock())));
  return store;
}

base::Result<fs::path> AppStore::app_path(std::string_view name) const {
  const bool separator = name.find_first_of("/\\") != std::string_view::npos;
  const bool drive = name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':';
  if (separator || drive || name.empty() || name == "." || name == "..") return base::fail(std::string(kInvalidName));
  return dir_ / (std::string(name) + ".html");
}

base::Result<NuvexApp> AppStore::load_app(std::string_view name) const {
  const fs::path path = NUVEX_TRY(app_path(name));
  if (name == kClockAppName) return builtin_clock();
  auto text = base::read_file(path);
  if (!text) return std::unexpected(failure("Failed to read app file: ", base::file_error_code(text.error())));
  if (!base::is_valid_utf8(*text)) return base::fail("Failed to read app file: stream did not contain valid UTF-8");
  return NuvexApp::from_html(*text);
}

base::Result<void> AppStore::write_page(const fs::path& path, const NuvexApp& app) const {
  const std::string html = NUVEX_TRY(app.to_html());
  auto written = base::write_file_atomically(path, html, base::FileMode::KeepExisting);
  if (!written) return std::unexpected(failure("Failed to write app file: ", base::file_error_code(written.error())));
  return {};
}

base::Result<void> AppStore::save_app(const NuvexApp& app) const {
  const fs::path path = NUVEX_TRY(app_path(app.resource.name));
  std::lock_guard lock(page_lock(path));
  return write_page(path, app);
}

base::Result<void> AppStore::create_app(const NuvexApp& app) const {
  const std::string& name = app.resource.name;
  const fs::path path = NUVEX_TRY(app_path(name));
  std::lock_guard lock(page_lock(path));
  // A page of that name that cannot be read does not stand in the way.
  if (load_app(name))
    return base::fail(fmt::format("App '{}' already exists (generated name conflicts with existing app).", name));
  return write_page(path, app);
}

base::Result<NuvexApp> AppStore::load_editable_app(std::string_view name) const {
  const auto refuse = [](std::string_view n) {
    return base::fail(fmt::format("Cannot modify bundled default app '{}'", n));
  };
  if (name == kClockAppName) return refuse(name);
  NuvexApp app = NUVEX_TRY(load_app(name));
  if (app.resource.uri == fmt::format("{}{}", nuvex_apps::kAppUriPrefix, kClockAppName))
    return refuse(app.resource.name);
  return app;
}

base::Result<void> AppStore::delete_app(std::string_view name) const {
  const fs::path path = NUVEX_TRY(app_path(name));
  std::lock_guard lock(page_lock(path));
  NUVEX_TRY(load_editable_app(name));
  std::error_code ec;
  if (!fs::remove(path, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) return std::unexpected(failure("Failed to delete app file: ", ec));
  return {};
}

base::Result<std::vector<std::string>> AppStore::list_stored_apps() const {
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return std::unexpected(failure("Failed to read apps directory: ", ec));
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != ".html") continue;
    std::string stem = path.stem().native();
    if (base::is_valid_utf8(stem)) names.push_back(std::move(stem));
  }
  if (ec) return std::unexpected(base::Error("Failed to read directory entry: " + os_text(ec)));
  std::ranges::sort(names);
  return names;
}

}  // namespace nuvex::tools::apps
