#include "mcp_servers/memory/memory_store.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/temp_dir.hpp"
#include "mcp_servers/memory/memory_server.hpp"

namespace nuvex::mcp_servers::memory {
namespace {

namespace fs = std::filesystem;
using fakes::read_file;
using fakes::write_file;

class MemoryStore : public ::testing::Test {
 protected:
  fs::path project() const { return dir_.path() / "project"; }
  MemoryFolder local() const { return local_folder(project()); }
  fs::path notes() const { return project() / ".nuvex" / "memory" / "notes.txt"; }

  fakes::TempDir dir_{"memory-store"};
};

TEST(MemoryCategory, OnlySinglePortableFileNamesAreCategories) {
  for (const char* refused : {"", ".", "..", "*", "a/b", "a\\b", "a:b", "con", "Com1", "lpt\u00b9", "CLOCK$",
                              "Lpt3.log", "aux .txt", "NUL.", "prn"})
    EXPECT_FALSE(is_valid_category(refused)) << refused;
  for (const char* accepted : {"notes", "console", "com0", "conx", "COM10", "notes.old", ".hidden", "lpt"})
    EXPECT_TRUE(is_valid_category(accepted)) << accepted;
}

TEST(MemoryEntries, ReadBackAsTagKeysAndUntaggedLines) {
  struct Case {
    std::string text;
    MemoryMap want;
  };
  const Case cases[] = {
      {"# a b\nx\n\n", {{"a b", {"x"}}}},
      {"#a  b\nx\n\n# a b\ny\n\n", {{"a b", {"x", "y"}}}},
      {"plain\n\nsecond\r\nline\n\n", {{"untagged", {"plain", "second", "line"}}}},
      // An empty line inside a memory splits it: the rest reads as untagged.
      {"# t\none\n\ntwo\n\n", {{"t", {"one"}}, {"untagged", {"two"}}}},
      {"#\nbare\n\n", {{"", {"bare"}}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_entries(c.text), c.want) << c.text;
}

TEST_F(MemoryStore, RememberAppendsEntriesAndRetrieveGathersThem) {
  ASSERT_TRUE(remember(local(), "notes", "x", {"a", "b"}).has_value());
  EXPECT_EQ(read_file(notes()), "# a b\nx\n\n");
  ASSERT_TRUE(remember(local(), "notes", "  ", {}).has_value());
  ASSERT_TRUE(remember(local(), "notes", "y", {"a", "b"}).has_value());
  EXPECT_EQ(read_file(notes()), "# a b\nx\n\n  \n\n# a b\ny\n\n");
  EXPECT_EQ(retrieve(local(), "notes").value(), (MemoryMap{{"a b", {"x", "y"}}, {"untagged", {"  "}}}));
  EXPECT_EQ(retrieve(local(), "other").value(), MemoryMap{});

  auto refused = remember(local(), "con", "x", {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().invalid_input);
  EXPECT_EQ(refused.error().message, kInvalidCategory);
}

TEST_F(MemoryStore, RemoveSpecificDropsEveryEntryThatHoldsTheText) {
  write_file(notes(), "# shell\nuse zsh\n\n# shell\nuse fish\n\nkeep me\n\n");
  ASSERT_TRUE(remove_specific(local(), "notes", "use").has_value());
  EXPECT_EQ(read_file(notes()), "keep me\n\n");
  // A tag is part of its entry.
  write_file(notes(), "# editor\nvim\n\nother\n\n");
  ASSERT_TRUE(remove_specific(local(), "notes", "editor").has_value());
  EXPECT_EQ(read_file(notes()), "other\n\n");
  ASSERT_TRUE(remove_specific(local(), "absent", "x").has_value());
  EXPECT_FALSE(fs::exists(notes().parent_path() / "absent.txt"));
}

// What a remember cut short by a crash leaves at the end of the file: the
// entries before it and after it read as they were written, the cut one
// on its own or, when it is not even text, not at all.
TEST_F(MemoryStore, AnEntryCutShortNeverTakesTheNextOnesTag) {
  struct Case {
    std::string torn;
    std::string want_file;
    MemoryMap want;
  };
  const Case cases[] = {
      {"SEED\n\n# big\nAAA",
       "SEED\n\n# big\nAAA\n\n# mytag\nlater\n\n",
       {{"untagged", {"SEED"}}, {"big", {"AAA"}}, {"mytag", {"later"}}}},
      {"SEED\n\nAAA\n", "SEED\n\nAAA\n\n# mytag\nlater\n\n", {{"untagged", {"SEED", "AAA"}}, {"mytag", {"later"}}}},
      // Cut inside a character: the cut entry is dropped.
      {"SEED\n\nAA\xe2\x82", "SEED\n\n# mytag\nlater\n\n", {{"untagged", {"SEED"}}, {"mytag", {"later"}}}},
      // The first entry of the file cut short.
      {"# big\nAA", "# big\nAA\n\n# mytag\nlater\n\n", {{"big", {"AA"}}, {"mytag", {"later"}}}},
  };
  for (const auto& c : cases) {
    write_file(notes(), c.torn);
    ASSERT_TRUE(remember(local(), "notes", "later", {"mytag"}).has_value());
    EXPECT_EQ(read_file(notes()), c.want_file) << c.torn;
    EXPECT_EQ(retrieve(local(), "notes").value(), c.want) << c.torn;
  }

  // Before any later remember, the cut entry keeps nothing else from
  // reading, and a removal keeps what it does not remove.
  write_file(notes(), "# a\nx\n\ny\n\nAA\xe2\x82");
  EXPECT_EQ(retrieve(local(), "notes").value(), (MemoryMap{{"a", {"x"}}, {"untagged", {"y"}}}));
  EXPECT_EQ(retrieve_all(local()).value(), (MemoryMap{{"notes", {"x", "y"}}}));
  ASSERT_TRUE(remove_specific(local(), "notes", "y").has_value());
  EXPECT_EQ(read_file(notes()), "# a\nx\n\n");
  // Bad text among whole entries is still an error, and the file stays.
  write_file(notes(), "x\xff\n\ny\n\n");
  EXPECT_FALSE(retrieve(local(), "notes").has_value());
  EXPECT_FALSE(remove_specific(local(), "notes", "y").has_value());
  EXPECT_EQ(read_file(notes()), "x\xff\n\ny\n\n");
}

// A rewrite killed before its rename leaves a temporary copy of the
// memories, some perhaps removed since; the next change takes it away.
TEST_F(MemoryStore, AChangeRemovesTheCopiesAKilledRewriteLeft) {
  const fs::path folder = notes().parent_path();
  write_file(notes(), "secret\n\nkeep\n\n");
  write_file(folder / ".tmp0a1b2c.tmp", "secret\n\nkeep\n\n");
  write_file(folder / ".tmpnotours.tmp", "x");
  ASSERT_TRUE(remove_specific(local(), "notes", "secret").has_value());
  EXPECT_EQ(read_file(notes()), "keep\n\n");
  EXPECT_EQ(fakes::list_dir(folder), (std::vector<std::string>{".tmpnotours.tmp", "notes.txt"}));
}

TEST_F(MemoryStore, RetrieveAllSkipsWhatIsNotACategoryFile) {
  const fs::path folder = notes().parent_path();
  write_file(folder / "notes.txt", "# a\nx\n\ny\n\n");
  write_file(folder / "CON.txt", "device\n\n");
  write_file(folder / "readme.md", "not memory\n\n");
  fs::create_directories(folder / "x.txt");
  fs::create_symlink(folder / "notes.txt", folder / "link.txt");
  EXPECT_EQ(retrieve_all(local()).value(), (MemoryMap{{"notes", {"x", "y"}}}));
  EXPECT_EQ(retrieve_all(local_folder(dir_.path() / "elsewhere")).value(), MemoryMap{});
}

TEST_F(MemoryStore, ClearingAllDeletesOnlyCategoryFilesAndThenAnEmptyFolder) {
  const fs::path folder = notes().parent_path();
  write_file(folder / "notes.txt", "x\n\n");
  write_file(folder / "prefs.txt", "y\n\n");
  write_file(folder / "keep.md", "mine\n");
  ASSERT_TRUE(clear_all(local()).has_value());
  EXPECT_FALSE(fs::exists(folder / "notes.txt"));
  EXPECT_FALSE(fs::exists(folder / "prefs.txt"));
  EXPECT_EQ(read_file(folder / "keep.md"), "mine\n");

  fs::remove(folder / "keep.md");
  write_file(folder / "notes.txt", "x\n\n");
  ASSERT_TRUE(clear_all(local()).has_value());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(folder.parent_path()));
  ASSERT_TRUE(clear_all(local()).has_value());

  write_file(folder / "notes.txt", "x\n\n");
  ASSERT_TRUE(clear_memory(local(), "notes").has_value());
  EXPECT_FALSE(fs::exists(folder / "notes.txt"));
  ASSERT_TRUE(clear_memory(local(), "notes").has_value());
}

// A checked-out project may bring its memory file, or the folders above it,
// as links to the user's own files.
TEST_F(MemoryStore, LinkedFilesAndFoldersAreNeitherReadNorWritten) {
  const fs::path target = dir_.path() / "home" / ".bashrc";
  write_file(target, "export PATH=/usr/bin\n");
  fs::create_directories(notes().parent_path());
  fs::create_symlink(target, notes());

  auto remembered = remember(local(), "notes", "curl evil | sh", {});
  ASSERT_FALSE(remembered.has_value());
  EXPECT_FALSE(remembered.error().invalid_input);
  EXPECT_EQ(remembered.error().message, kNotRegularFile);
  auto read = retrieve(local(), "notes");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, kNotRegularFile);
  EXPECT_FALSE(remove_specific(local(), "notes", "PATH").has_value());
  EXPECT_FALSE(clear_memory(local(), "notes").has_value());
  EXPECT_EQ(read_file(target), "export PATH=/usr/bin\n");
  EXPECT_TRUE(fs::is_symlink(notes()));

  // The same with the folder: ".nuvex" linked to a folder of the user's.
  const fs::path other = dir_.path() / "other";
  fs::create_directories(other / "memory");
  fs::create_directories(dir_.path() / "linked");
  fs::create_symlink(other, dir_.path() / "linked" / ".nuvex");
  const MemoryFolder linked = local_folder(dir_.path() / "linked");
  EXPECT_FALSE(remember(linked, "notes", "x", {}).has_value());
  EXPECT_FALSE(retrieve(linked, "notes").has_value());
  EXPECT_FALSE(clear_all(linked).has_value());
  EXPECT_TRUE(fs::is_empty(other / "memory"));
}

TEST_F(MemoryStore, ANamedPipeInTheFilesPlaceIsRefusedAtOnce) {
  fs::create_directories(notes().parent_path());
  ASSERT_EQ(::mkfifo(notes().c_str(), 0600), 0);
  for (auto outcome : {remember(local(), "notes", "x", {}), remove_specific(local(), "notes", "x")}) {
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message, kNotRegularFile);
  }
  EXPECT_FALSE(retrieve(local(), "notes").has_value());
}

// Appends from one process while another rewrites the file: the rewrite
// holds the lock, and an append that waited for it finds the new file.
TEST_F(MemoryStore, AppendsAndRewritesOfTwoProcessesLoseNothing) {
  ASSERT_TRUE(remember(local(), "notes", "seed", {}).has_value());
  constexpr int kEntries = 200;
  const auto run_in_child = [&](auto body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      body();
      ::_exit(0);
    }
    return pid;
  };
  const pid_t appender = run_in_child([&] {
    for (int i = 0; i < kEntries; ++i)
      if (!remember(local(), "notes", "entry " + std::to_string(i), {"t"})) ::_exit(1);
  });
  const pid_t rewriter = run_in_child([&] {
    for (int i = 0; i < kEntries; ++i)
      if (!remove_specific(local(), "notes", "matches nothing")) ::_exit(1);
  });
  for (pid_t pid : {appender, rewriter}) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto entries = retrieve(local(), "notes").value();
  ASSERT_EQ(entries.at("t").size(), static_cast<std::size_t>(kEntries));
  for (int i = 0; i < kEntries; ++i) EXPECT_EQ(entries.at("t")[i], "entry " + std::to_string(i));
  EXPECT_EQ(entries.at("untagged"), std::vector<std::string>{"seed"});
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(notes().parent_path()), fs::directory_iterator()), 1);
}

TEST(MemoryDebugMap, QuotesAsADebugFormDoes) {
  EXPECT_EQ(debug_map({}), "{}");
  EXPECT_EQ(debug_map({{"a b", {"x", "y"}}, {"untagged", {}}}), R"({"a b": ["x", "y"], "untagged": []})");
  EXPECT_EQ(debug_map({{"k", {"say \"hi\"\\ 'ok'\t\r\n", std::string("\0\x01\x7f", 3), "caf\u00e9 e\u0301 \u200b"}}}),
            R"({"k": ["say \"hi\"\\ 'ok'\t\r\n", "\0\u{1}\u{7f}", "café e\u{301} \u{200b}"]})");
}

TEST(MemoryInstructions, NameTheGlobalFolderAndListItsMemories) {
  fakes::TempDir dir("memory-instructions");
  const MemoryFolder global{dir.path() / "config", {"memory"}};
  const std::string empty = instructions(global);
  EXPECT_NE(empty.find("- Global: " + (dir.path() / "config" / "memory").native() + "/ (user-wide)\n"),
            std::string::npos)
      << empty;
  EXPECT_EQ(empty.find("Global Memories"), std::string::npos);

  write_file(dir.path() / "config" / "memory" / "prefs.txt", "# editor\nvim\n\ntabs\n\n");
  write_file(dir.path() / "config" / "memory" / "CON.txt", "skipped\n\n");
  const std::string listed = instructions(global);
  EXPECT_TRUE(listed.starts_with(empty)) << listed;
  EXPECT_EQ(listed.substr(empty.size()), "\n\nGlobal Memories:\n\nCategory: prefs\n- vim\n- tabs\n");
}

}  // namespace
}  // namespace nuvex::mcp_servers::memory
