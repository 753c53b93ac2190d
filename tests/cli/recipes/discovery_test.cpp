// Recipe discovery's own pieces: the cache folder names, the private cache
// folder, unpacking the code host's tar stream, and the deep link's text.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/process.hpp"
#include "cli/commands/recipe/recipe_command.hpp"
#include "cli/recipes/discovery.hpp"
#include "cli/recipes/print_recipe.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli::recipes {
namespace {

namespace fs = std::filesystem;

TEST(RecipeCacheNames, MapEveryNameIntoOneSafeComponent) {
  const fs::path base = "/cache";
  struct Case {
    std::string name;
    std::optional<std::string> child;
  };
  const Case cases[] = {
      {"daily", "daily"},
      {"../x", "..__x"},
      {"a\\b", "a__b"},
      {"my recipe", "my_recipe"},
      {"", "_"},
      {"caf\u00e9", "caf_"},
      {"notes.", std::nullopt},
      {"...", std::nullopt},
      {". .", std::nullopt},
      {"..", std::nullopt},
      {"trailing ", "trailing_"},
  };
  for (const auto& c : cases) {
    auto got = temp_child_path(base, c.name);
    if (c.child) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, base / *c.child) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), "Recipe name does not map to a safe temporary directory");
    }
  }
  EXPECT_EQ(get_local_repo_path(base, "acme/recipes").value(), base / "acme__recipes");
  EXPECT_EQ(get_local_repo_path(base, "acme").error().message(), "Invalid repository name format");
}

TEST(RecipeCacheFolder, IsPrivateAndRefusedWhenItIsNot) {
  fakes::TempDir tmp("recipe-cache");
  testing::ScopedEnv env("TMPDIR", tmp.path().c_str());
  const fs::path dir = tmp / ("nuvex-" + std::to_string(::geteuid()));

  auto made = recipe_cache_dir();
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, dir);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(recipe_cache_dir());

  // A folder others can enter, or a link to one, is somebody else's plant.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  EXPECT_EQ(recipe_cache_dir().error().message(), "Recipe cache folder " + dir.string() + " is not owned by you");
  fs::remove(dir);
  fs::create_directory(tmp / "elsewhere");
  ::chmod((tmp / "elsewhere").c_str(), 0700);
  fs::create_directory_symlink(tmp / "elsewhere", dir);
  EXPECT_EQ(recipe_cache_dir().error().message(), "Recipe cache folder " + dir.string() + " is not owned by you");
  // Owned by someone else: only root can make one here.
  if (::geteuid() == 0) {
    fs::remove(dir);
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    ASSERT_EQ(::chown(dir.c_str(), 4242, 4242), 0);
    EXPECT_EQ(recipe_cache_dir().error().message(), "Recipe cache folder " + dir.string() + " is not owned by you");
  }
}

// A tar file written by Python's tarfile, which writes whatever it is told.
fs::path make_tar(const fs::path& dir, const std::string& entries_code) {
  const fs::path tar = dir / "in.tar";
  const std::string script =
      "import io, tarfile\n"
      "t = tarfile.open('" +
      tar.string() +
      "', 'w')\n"
      "def f(name, data=b'x'):\n"
      "    i = tarfile.TarInfo(name); i.size = len(data); t.addfile(i, io.BytesIO(data))\n"
      "def special(name, kind, target=''):\n"
      "    i = tarfile.TarInfo(name); i.type = kind; i.linkname = target; t.addfile(i)\n" +
      entries_code + "\nt.close()\n";
  auto out = base::run_process({.program = "python3", .args = {"-c", script}});
  EXPECT_TRUE(out && out->status.success()) << (out ? out->stderr_data : out.error().message());
  return tar;
}

TEST(RecipeArchive, UnpacksPlainFilesAndFoldersAndRefusesEverythingElse) {
  fakes::TempDir tmp("recipe-tar");
  {
    const fs::path tar = make_tar(tmp.path(),
                                  "special('./', tarfile.DIRTYPE)\n"
                                  "f('recipe.yaml', b'title: t\\n')\n"
                                  "special('sub', tarfile.DIRTYPE)\n"
                                  "f('sub/part.md', b'part')\n");
    const fs::path dest = tmp / "ok";
    fs::create_directory(dest);
    const int fd = ::open(tar.c_str(), O_RDONLY | O_CLOEXEC);
    auto unpacked = unpack_tar(fd, dest);
    ::close(fd);
    ASSERT_TRUE(unpacked) << unpacked.error().message();
    EXPECT_EQ(fakes::read_file(dest / "recipe.yaml"), "title: t\n");
    EXPECT_EQ(fakes::read_file(dest / "sub" / "part.md"), "part");
  }
  struct Case {
    std::string code;
    std::string refusal;
  };
  const Case cases[] = {
      {"f('../escape.yaml')", "entry '../escape.yaml' does not name a place inside the folder"},
      {"f('a/../../escape.yaml')", "entry 'a/../../escape.yaml' does not name a place inside the folder"},
      {"f('/abs.yaml')", "entry '/abs.yaml' does not name a place inside the folder"},
      {"special('link', tarfile.SYMTYPE, '/etc/hosts')", "entry 'link' is not a plain file or folder"},
      {"f('a'); special('hard', tarfile.LNKTYPE, 'a')", "entry 'hard' is a hard link"},
      {"special('dev', tarfile.CHRTYPE)", "entry 'dev' is not a plain file or folder"},
      {"special('fifo', tarfile.FIFOTYPE)", "entry 'fifo' is not a plain file or folder"},
  };
  for (const auto& c : cases) {
    tmp.clear();
    const fs::path tar = make_tar(tmp.path(), c.code);
    const fs::path dest = tmp / "dest";
    fs::create_directory(dest);
    const int fd = ::open(tar.c_str(), O_RDONLY | O_CLOEXEC);
    auto unpacked = unpack_tar(fd, dest);
    ::close(fd);
    ASSERT_FALSE(unpacked) << c.code;
    EXPECT_EQ(unpacked.error().message(), "Failed to unpack recipe archive: " + c.refusal) << c.code;
    EXPECT_FALSE(fs::exists(tmp / "escape.yaml"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "link")));
  }
  // Nothing at all (the branch has no such folder) unpacks to nothing.
  tmp.clear();
  fakes::write_file(tmp / "empty.tar", "");
  const int fd = ::open((tmp / "empty.tar").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_TRUE(unpack_tar(fd, tmp.path()));
  ::close(fd);
}

TEST(RecipeInfoJson, KeepsItsKeyOrderAndNulls) {
  const RecipeInfo local{"daily", RecipeSource::Local, "/r/daily.yaml", "Daily", ""};
  const RecipeInfo remote{"weekly", RecipeSource::GitHub, "o/r/weekly", std::nullopt, std::nullopt};
  EXPECT_EQ(base::to_compact(to_json(local)),
            R"({"name":"daily","source":"Local","path":"/r/daily.yaml","title":"Daily","description":""})");
  EXPECT_EQ(base::to_compact(to_json(remote)),
            R"({"name":"weekly","source":"GitHub","path":"o/r/weekly","title":null,"description":null})");
}

TEST(RecipeDeeplinkText, SplitsAtTheFirstEqualsAndPercentEncodesEachByte) {
  auto params = recipe_command::parse_params({"a=b=c", "k=x y", "=x", "p=a/b", "k=later", "u=\u00e9~-._"});
  ASSERT_TRUE(params);
  EXPECT_EQ(recipe_command::deeplink_text("eyJ9", *params),
            "velmora://recipe?config=eyJ9&=x&a=b%3Dc&k=later&p=a%2Fb&u=%C3%A9~-._");
  EXPECT_EQ(recipe_command::parse_params({"a=b", "k"}).error().message(),
            "Invalid parameter format: 'k'. Expected format: key=value");
  EXPECT_EQ(missing_parameters_command_line({"topic", "depth"}), "--params topic=your_value --params depth=your_value");
}

}  // namespace
}  // namespace nuvex::cli::recipes
