// Saving voice notes and removing them again only while they are still ours.

#include "core/gateway/telegram/voice_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/file.hpp"
#include "base/process.hpp"
#include "fakes/gateway_chat.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::gateway::telegram {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Sets the modification time `age` into the past.
void age_file(const fs::path& p, std::chrono::seconds age) {
  const auto when = std::chrono::system_clock::now() - age;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  const timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

void write_owned(const fs::path& p, std::string_view bytes = "old note") {
  ASSERT_TRUE(base::write_file_atomically(p, bytes, base::FileMode::OwnerOnly));
}

TEST(TelegramVoiceFiles, ExtensionFollowsTheMediaType) {
  struct Case {
    std::optional<std::string_view> mime;
    const char* ext;
  } cases[] = {
      {std::nullopt, "ogg"},          {"audio/ogg; codecs=opus", "ogg"}, {"  AUDIO/MPEG  ", "mp3"},
      {"audio/x-wav", "wav"},         {"audio/vnd.wave", "wav"},         {"audio/wav", "wav"},
      {"audio/mp4", "m4a"},           {"audio/x-m4a", "m4a"},            {"audio/opus", "opus"},
      {"audio/", "ogg"},              {"video/mp4", "ogg"},              {"text/plain", "ogg"},
      {"audio/../etc", "ogg"},        {"audio/a b", "ogg"},              {"audio/x_y-1", "x_y-1"},
      {"audio/abcdefghijklmnopq", "ogg"},  // 17 characters
  };
  for (const auto& c : cases) EXPECT_EQ(voice_file_extension(c.mime), c.ext) << c.mime.value_or("<none>");
}

TEST(TelegramVoiceFiles, NamePatterns) {
  EXPECT_TRUE(is_voice_file_name("nuvex_voice_aB3dE9.ogg"));
  EXPECT_TRUE(is_voice_file_name("nuvex_voice_000000.x_y-1"));
  for (const char* bad : {"nuvex_voice_aB3dE.ogg", "nuvex_voice_aB3dE9x.ogg", "nuvex_voice_aB3dE9.", "nuvex_voice_aB-dE9.ogg",
                          "nuvex_voice_aB3dE9._og", "other_aB3dE9.ogg", "nuvex_voice_aB3dE9.ogg/"})
    EXPECT_FALSE(is_voice_file_name(bad)) << bad;
  EXPECT_TRUE(is_legacy_voice_file_name("voice_0123abcd-EF01-4abc-8def-0123456789ab.ogg"));
  for (const char* bad : {"voice_0123abcd-EF01-4abc-8def-0123456789a.ogg", "voice_0123abcd0EF01-4abc-8def-0123456789ab.ogg",
                          "voice_0123abcg-EF01-4abc-8def-0123456789ab.ogg", "voice_0123abcd-EF01-4abc-8def-0123456789ab"})
    EXPECT_FALSE(is_legacy_voice_file_name(bad)) << bad;
}

class VoiceFilesTest : public ::testing::Test {
 protected:
  fakes::TempDir dir_{"nuvex-voice"};
};

TEST_F(VoiceFilesTest, SavesPrivateFilesAndRemovesThemWhenTheRegistryGoes) {
  fs::path saved;
  {
    VoiceTempFiles files(dir_.path());
    auto path = files.save("OggS note", "audio/ogg");
    ASSERT_TRUE(path) << path.error().full_message();
    saved = *path;
    EXPECT_EQ(saved.parent_path(), dir_.path());
    EXPECT_TRUE(is_voice_file_name(saved.filename().string())) << saved;
    EXPECT_EQ(saved.extension(), ".ogg");
    EXPECT_EQ(mode_of(saved), 0600u);
    EXPECT_EQ(fakes::read_file(saved), "OggS note");
    EXPECT_EQ(files.registered(), (std::vector<fs::path>{saved}));
    auto second = files.save("x", "audio/mpeg");
    ASSERT_TRUE(second);
    EXPECT_NE(*second, saved);
    EXPECT_EQ(second->extension(), ".mp3");
    // Fresh files are not expired.
    EXPECT_EQ(*files.cleanup(3600s), 0u);
    EXPECT_TRUE(fs::exists(saved));
  }
  EXPECT_FALSE(fs::exists(saved));
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(VoiceFilesTest, SavesARealVoiceNote) {
  // A spoken note as Telegram sends them: Ogg with Opus inside.
  auto note = fakes::spoken_voice_note();
  ASSERT_TRUE(note) << note.error().message();
  const std::string bytes = *note;
  ASSERT_TRUE(bytes.starts_with("OggS"));

  fakes::TempDir notes{"nuvex-notes"};
  VoiceTempFiles files(notes.path());
  auto path = files.save(bytes, "audio/ogg");
  ASSERT_TRUE(path);
  EXPECT_EQ(fakes::read_file(*path), bytes);
  auto probe = base::run_process({.program = "ffprobe",
                                  .args = {"-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                                           path->string()}});
  ASSERT_TRUE(probe && probe->status.success());
  EXPECT_EQ(probe->stdout_data, "opus\n");
}

TEST_F(VoiceFilesTest, OwnershipTestRefusesWhatIsNotOurPrivateFile) {
  const fs::path good = dir_.path() / "nuvex_voice_good00.ogg";
  write_owned(good);
  EXPECT_TRUE(open_owned_voice_file(good));

  const fs::path link = dir_.path() / "nuvex_voice_link00.ogg";
  fs::create_symlink(good, link);
  const fs::path open_mode = dir_.path() / "nuvex_voice_mode00.ogg";
  write_owned(open_mode);
  fs::permissions(open_mode, fs::perms(0644));
  const fs::path linked = dir_.path() / "nuvex_voice_hard00.ogg";
  write_owned(linked);
  fs::create_hard_link(linked, dir_.path() / "elsewhere");
  const fs::path foreign = dir_.path() / "nuvex_voice_other0.ogg";
  write_owned(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0) << "the tests run as root";
  const fs::path folder = dir_.path() / "nuvex_voice_dir000.ogg";
  fs::create_directory(folder);

  for (const auto& p : {link, open_mode, linked, foreign, folder, dir_.path() / "nuvex_voice_none00.ogg"}) {
    auto opened = open_owned_voice_file(p);
    ASSERT_FALSE(opened) << p;
    EXPECT_EQ(opened.error().message(), "not an owned Telegram voice tempfile");
  }
  base::Fd dir(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY));
  EXPECT_TRUE(open_owned_voice_file_at(dir.get(), "nuvex_voice_good00.ogg"));
  EXPECT_FALSE(open_owned_voice_file_at(dir.get(), "nuvex_voice_link00.ogg"));
  using namespace std::string_view_literals;
  EXPECT_EQ(open_owned_voice_file_at(dir.get(), "nuvex_voice_good00.ogg\0x"sv).error().message(),
            "Telegram voice filename contains a NUL byte");

  // Old and matching by name, yet none of these may go; only the good one does.
  for (const auto& p : {good, open_mode, linked, foreign}) age_file(p, 2h);
  age_file(link, 2h);
  VoiceTempFiles files(dir_.path());
  auto removed = files.cleanup(3600s);
  ASSERT_TRUE(removed) << removed.error().full_message();
  EXPECT_EQ(*removed, 1u);
  EXPECT_FALSE(fs::exists(good));
  for (const auto& p : {open_mode, linked, foreign, folder}) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(VoiceFilesTest, RegisteredFileSwappedOutIsLeftAloneAndForgotten) {
  auto files = std::make_unique<VoiceTempFiles>(dir_.path());
  const auto a = *files->save("a", std::nullopt);
  const auto b = *files->save("b", std::nullopt);
  const auto c = *files->save("c", std::nullopt);
  // a: replaced by a symbolic link; b: given a second link; c: replaced by
  // another user's file of the same name.
  fs::remove(a);
  fs::create_symlink("/etc/hostname", a);
  fs::create_hard_link(b, dir_.path() / "keep-b");
  fs::remove(c);
  write_owned(c, "someone else's");
  ASSERT_EQ(::chown(c.c_str(), 65534, 65534), 0);

  // Everything is expired with a maximum age of zero.
  auto removed = files->cleanup(0s);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 0u);
  EXPECT_TRUE(files->registered().empty());
  // Dropping the registry must not touch them either, even once they would pass.
  fs::remove(dir_.path() / "keep-b");
  files.reset();
  EXPECT_TRUE(fs::is_symlink(a));
  EXPECT_TRUE(fs::exists(b));
  EXPECT_EQ(fakes::read_file(c), "someone else's");
}

TEST_F(VoiceFilesTest, CleanupRemovesLeftoversByAgeIncludingTheOlderLayout) {
  const fs::path young = dir_.path() / "nuvex_voice_young0.ogg";   // 59 minutes
  const fs::path old = dir_.path() / "nuvex_voice_old000.ogg";     // 61 minutes
  const fs::path unrelated = dir_.path() / "notes_old000.ogg";     // not our name
  for (const auto& p : {young, old, unrelated}) write_owned(p);
  age_file(young, 59min);
  age_file(old, 61min);
  age_file(unrelated, 5h);

  const fs::path legacy = dir_.path() / "nuvex_voice";
  fs::create_directory(legacy);
  fs::permissions(legacy, fs::perms(0700));
  const fs::path legacy_old = legacy / "voice_0123abcd-ef01-4abc-8def-0123456789ab.m4a";
  const fs::path legacy_other = legacy / "keep.ogg";
  write_owned(legacy_old);
  write_owned(legacy_other);
  age_file(legacy_old, 2h);
  age_file(legacy_other, 2h);

  VoiceTempFiles files(dir_.path());
  auto removed = files.cleanup(3600s);
  ASSERT_TRUE(removed) << removed.error().full_message();
  EXPECT_EQ(*removed, 2u);
  EXPECT_TRUE(fs::exists(young));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(unrelated));
  EXPECT_FALSE(fs::exists(legacy_old));
  EXPECT_TRUE(fs::exists(legacy_other));
  EXPECT_TRUE(fs::is_directory(legacy));

  // A legacy folder others can enter is not ours to clean.
  write_owned(legacy_old);
  age_file(legacy_old, 2h);
  fs::permissions(legacy, fs::perms(0755));
  EXPECT_EQ(*files.cleanup(3600s), 0u);
  EXPECT_TRUE(fs::exists(legacy_old));

  // No directory at all is no error.
  VoiceTempFiles missing(dir_.path() / "missing");
  EXPECT_EQ(*missing.cleanup(3600s), 0u);
}

}  // namespace
}  // namespace nuvex::gateway::telegram
