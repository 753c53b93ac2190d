#include "cli/recipes/discovery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/child.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "core/recipe/local_recipes.hpp"
#include "core/recipe/template_recipe.hpp"
#include "core/subprocess/git_command.hpp"
#include "platform/open_with_handler.hpp"
#include "store/config/config.hpp"
#include "term/style.hpp"

namespace nuvex::cli::recipes {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnsafeName = "Recipe name does not map to a safe temporary directory";
constexpr std::string_view kExtensions[] = {"yaml", "json"};

void progress(std::string_view line) { term::write(term::Stream::Err, std::string(line) + "\n"); }

// `gh` with the given arguments on the terminal (its standard output sent to
// standard error), waited for.
base::Result<platform::AttachedExit> run_gh_attached(std::vector<std::string> args,
                                                     const std::optional<fs::path>& cwd = std::nullopt) {
  return platform::run_attached("gh", args, cwd, true);
}

base::Result<platform::AttachedExit> run_git_attached(const fs::path& cwd, std::vector<std::string> args) {
  auto spec = subprocess::git_command();
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  return platform::run_attached(spec.program, spec.args, cwd, true);
}

// `gh api <path>` with its output captured.
base::Result<base::ProcessOutput> gh_api(std::string path) {
  base::ProcessSpec spec{.program = "gh", .args = {"api", std::move(path)}};
  return base::run_process(spec);
}

std::optional<std::string> file_stem_utf8(const fs::path& path) {
  std::string stem = path.stem().string();
  if (stem.empty() || !base::is_valid_utf8(stem)) return std::nullopt;
  return stem;
}

}  // namespace

base::Json to_json(const RecipeInfo& info) {
  base::Json out = base::Json::object();
  out["name"] = info.name;
  out["source"] = info.source == RecipeSource::Local ? "Local" : "GitHub";
  out["path"] = info.path;
  out["title"] = info.title ? base::Json(*info.title) : base::Json(nullptr);
  out["description"] = info.description ? base::Json(*info.description) : base::Json(nullptr);
  return out;
}

std::optional<std::string> configured_github_repo() {
  auto value = config::Config::global().get_param<std::string>("NUVEX_RECIPE_GITHUB_REPO");
  if (!value) return std::nullopt;
  return std::move(*value);
}

base::Result<fs::path> temp_child_path(const fs::path& base, std::string_view name) {
  if (!name.empty() && name.find_first_not_of(". ") == std::string_view::npos) return base::fail(kUnsafeName);
  std::string safe;
  for (std::size_t i = 0; i < name.size();) {
    const auto decoded = base::decode_code_point(name, i);
    const std::size_t length = decoded.size == 0 ? 1 : decoded.size;
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (length == 1 && (c == '/' || c == '\\')) {
      safe += "__";
    } else if (length == 1 && (std::isalnum(c) || c == '-' || c == '.' || c == '_')) {
      safe += static_cast<char>(c);
    } else {
      safe += '_';
    }
    i += length;
  }
  if (safe.empty()) safe = "_";
  if (safe.back() == '.' || safe.back() == ' ' || safe == "." || safe == "..") return base::fail(kUnsafeName);
  return base / safe;
}

base::Result<fs::path> get_local_repo_path(const fs::path& base, std::string_view repo) {
  const auto slash = repo.find('/');
  if (slash == std::string_view::npos) return base::fail("Invalid repository name format");
  const std::string joined = std::string(repo.substr(0, slash)) + "/" + std::string(repo.substr(slash + 1));
  return temp_child_path(base, joined);
}

base::Result<fs::path> recipe_cache_dir() {
  std::error_code ec;
  // Not `temp_directory_path`, which gives up on a TMPDIR that does not
  // exist yet: that one is made.
  const auto from_env = base::env_utf8("TMPDIR");
  const fs::path tmp = from_env && !from_env->empty() ? fs::path(*from_env) : fs::path("/tmp");
  if (!fs::exists(tmp, ec)) {
    fs::create_directories(tmp, ec);
    if (ec) return base::fail("Failed to create temporary directory " + tmp.string() + ": " + ec.message());
  }
  const uid_t uid = ::geteuid();
  const fs::path dir = tmp / fmt::format("nuvex-{}", uid);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return base::fail("Failed to create recipe cache folder " + dir.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 07777) != 0700)
    return base::fail("Recipe cache folder " + dir.string() + " is not owned by you");
  return dir;
}

base::Result<void> ensure_gh_authenticated() {
  auto status = run_gh_attached({"auth", "status"});
  if (!status) return base::fail("Failed to run `gh auth status`. Make sure you have `gh` installed.");
  if (status->success()) return {};
  progress("GitHub CLI is not authenticated. Launching `gh auth login`...");
  auto login = run_gh_attached({"auth", "login", "--git-protocol", "https"});
  if (!login) return base::fail("Failed to run `gh auth login`");
  if (!login->success()) return base::fail("Failed to authenticate using GitHub CLI.");
  return {};
}

base::Result<RecipeInfo> get_github_recipe_info(std::string_view repo, std::string_view dir, std::string_view file) {
  const std::string where = std::string(dir) + "/" + std::string(file);
  auto output = gh_api("repos/" + std::string(repo) + "/contents/" + where);
  if (!output) return base::fail("Failed to get recipe file content: " + output.error().message());
  if (!output->status.success()) return base::fail("Failed to access recipe file: " + where);
  auto info = base::parse_json(output->stdout_data);
  if (!info) return base::fail("Failed to parse file info: " + info.error().message());
  const auto content = info->is_object() ? info->find("content") : info->end();
  if (!info->is_object() || content == info->end() || !content->is_string())
    return base::fail("Failed to get recipe content from GitHub");
  std::string encoded = content->get<std::string>();
  std::erase(encoded, '\n');
  auto bytes = base::base64_decode(encoded);
  if (!bytes) return base::fail("Failed to decode base64 content: Invalid input");
  if (!base::is_valid_utf8(*bytes)) return base::fail("Failed to convert content to string: invalid utf-8 sequence");
  const std::string recipe_dir = std::string(repo) + "/" + std::string(dir);
  auto parsed = NUVEX_TRY(recipe::parse_recipe_content(*bytes, recipe_dir));
  return RecipeInfo{
      .name = std::string(dir),
      .source = RecipeSource::GitHub,
      .path = recipe_dir,
      .title = parsed.first.title,
      .description = parsed.first.description,
  };
}

namespace {

base::Result<RecipeInfo> github_dir_recipe(std::string_view repo, const std::string& dir) {
  auto output = gh_api("repos/" + std::string(repo) + "/contents/" + dir);
  if (!output) return base::fail("Failed to check directory contents: " + output.error().message());
  if (!output->status.success()) return base::fail("Failed to access directory: " + dir);
  auto listing = base::parse_json(output->stdout_data);
  if (!listing) return base::fail("Failed to parse directory contents: " + listing.error().message());
  if (listing->is_array()) {
    for (const auto& item : *listing) {
      if (!item.is_object()) continue;
      const auto name = item.find("name");
      if (name == item.end() || !name->is_string()) continue;
      const auto text = name->get<std::string>();
      for (auto ext : kExtensions) {
        if (text == "recipe." + std::string(ext)) return get_github_recipe_info(repo, dir, text);
      }
    }
  }
  return base::fail("No recipe file found in directory: " + dir);
}

}  // namespace

base::Result<std::vector<RecipeInfo>> list_github_recipes(std::string_view repo) {
  NUVEX_TRY(ensure_gh_authenticated());
  auto output = gh_api("repos/" + std::string(repo) + "/contents");
  if (!output)
    return base::fail(
        "Failed to fetch repository contents using 'gh api' command (executed when NUVEX_RECIPE_GITHUB_REPO is "
        "configured). This requires GitHub CLI (gh) to be installed and authenticated. Error: " +
        output.error().message());
  if (!output->status.success())
    return base::fail("GitHub API request failed: " + base::to_valid_utf8(output->stderr_data));
  auto listing = base::parse_json(output->stdout_data);
  if (!listing) return base::fail("Failed to parse GitHub API response: " + listing.error().message());
  std::vector<RecipeInfo> out;
  if (!listing->is_array()) return out;
  for (const auto& item : *listing) {
    if (!item.is_object()) continue;
    const auto name = item.find("name");
    const auto type = item.find("type");
    if (name == item.end() || !name->is_string() || type == item.end() || !type->is_string() ||
        type->get<std::string>() != "dir")
      continue;
    if (auto info = github_dir_recipe(repo, name->get<std::string>())) out.push_back(std::move(*info));
  }
  return out;
}

namespace {

// Clones and recipe folders apart: the recipe "acme/recipes" maps to the
// same safe name as that repository's clone, which emptying the recipe's
// folder would otherwise delete.
base::Result<fs::path> cache_subdir(std::string_view which) {
  const fs::path dir = NUVEX_TRY(recipe_cache_dir()) / std::string(which);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::fail("Failed to create " + dir.string() + ": " + ec.message());
  return dir;
}

base::Result<fs::path> clone_dir(std::string_view repo) {
  return get_local_repo_path(NUVEX_TRY(cache_subdir("repos")), repo);
}

// One fetch of the repository's main branch into the recipe's folder.
base::Result<fs::path> fetch_recipe_folder(std::string_view name, std::string_view repo) {
  const fs::path clone = NUVEX_TRY(clone_dir(repo));
  std::error_code ec;
  if (!fs::exists(clone / ".git", ec)) {
    auto cloned = run_gh_attached({"repo", "clone", std::string(repo), clone.string()}, clone.parent_path());
    if (!cloned || !cloned->success()) return base::fail("Failed to clone repo: " + std::string(repo));
  }
  auto fetched = run_git_attached(clone, {"fetch", "origin"});
  if (!fetched || !fetched->success()) return base::fail("Failed to fetch at " + clone.string());

  const fs::path target = NUVEX_TRY(temp_child_path(NUVEX_TRY(cache_subdir("recipes")), name));
  fs::remove_all(target, ec);
  if (ec) return base::fail("Failed to remove " + target.string() + ": " + ec.message());
  fs::create_directories(target, ec);
  if (ec) return base::fail("Failed to create " + target.string() + ": " + ec.message());

  auto spec = subprocess::git_command();
  base::ChildSpec child_spec{.program = spec.program, .args = spec.args, .cwd = clone};
  child_spec.args.push_back("archive");
  child_spec.args.push_back("origin/main:" + std::string(name));
  child_spec.stdin_io = base::ChildStdio::Null;
  child_spec.stderr_io = base::ChildStdio::Null;
  auto child = base::Child::spawn(child_spec);
  if (!child) return base::fail("Failed to capture stdout from git archive");
  base::Fd out = child->take_stdout();
  if (!out.valid()) return base::fail("Failed to capture stdout from git archive");
  auto unpacked = unpack_tar(out.get(), target);
  out = base::Fd();
  // Its status says nothing the unpacked folder does not: a missing folder
  // on the branch leaves it empty.
  (void)child->wait();
  NUVEX_TRY(std::move(unpacked));

  progress(term::paint_for(term::Stream::Err, term::Style{}.bold(), "Files downloaded from github:"));
  for (const auto& entry : fs::directory_iterator(target, ec)) {
    std::error_code type_ec;
    if (entry.is_regular_file(type_ec) && !entry.is_symlink(type_ec)) progress("  - " + entry.path().string());
  }
  return target;
}

}  // namespace

base::Result<recipe::RecipeFile> retrieve_recipe_from_github(std::string_view name, std::string_view repo) {
  progress(fmt::format("\U0001F4E6 Looking for recipe \"{}\" in github repo: {}", name, repo));
  NUVEX_TRY(ensure_gh_authenticated());
  auto folder = fetch_recipe_folder(name, repo);
  if (!folder) {
    const fs::path clone = NUVEX_TRY(clone_dir(repo));
    std::error_code ec;
    if (fs::exists(clone, ec)) {
      fs::remove_all(clone, ec);
      if (ec) return base::fail("Failed to remove " + clone.string() + ": " + ec.message());
    }
    folder = fetch_recipe_folder(name, repo);
    if (!folder) return std::unexpected(std::move(folder).error());
  }
  for (auto ext : kExtensions) {
    const std::string file_name = "recipe." + std::string(ext);
    const fs::path file = *folder / file_name;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) continue;
    auto read = NUVEX_TRY(recipe::read_recipe_file(file));
    progress("\u2B07\uFE0F  Retrieved recipe file: " + file_name);
    return read;
  }
  return base::fail("No recipe file found in " + folder->string() + " (looked for extensions: [\"yaml\", \"json\"])");
}

base::Result<recipe::RecipeFile> load_recipe_file(std::string_view name) {
  auto local = recipe::load_local_recipe_file(name);
  if (local) return local;
  if (auto repo = configured_github_repo()) return retrieve_recipe_from_github(name, *repo);
  return local;
}

std::vector<RecipeInfo> list_available_recipes() {
  std::vector<RecipeInfo> out;
  for (auto& [path, recipe] : recipe::list_local_recipes()) {
    out.push_back(RecipeInfo{
        .name = file_stem_utf8(path).value_or("unknown"),
        .source = RecipeSource::Local,
        .path = path.string(),
        .title = recipe.title,
        .description = recipe.description,
    });
  }
  if (auto repo = configured_github_repo()) {
    if (auto listed = list_github_recipes(*repo)) {
      for (auto& info : *listed) out.push_back(std::move(info));
    }
  }
  return out;
}

}  // namespace nuvex::cli::recipes
