#pragma once

// What the gateway's tests show a chat: the approval prompt of a shell call,
// written out byte for byte apart from the product's own builder, and a real
// spoken voice note as Telegram carries them (Ogg with Opus inside), made
// with Debian's espeak-ng and ffmpeg.

#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "base/process.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::fakes {

inline std::string shell_approval_prompt(const std::string& command) {
  return "\U0001F510 Approval required\n\nTool: shell\nArguments:\n{\n  \"command\": \"" + command +
         "\"\n}\n\nReply with:\n"
         "\u2022 approve \u2014 allow once\n"
         "\u2022 approve always \u2014 always allow\n"
         "\u2022 deny \u2014 deny once\n"
         "\u2022 deny always \u2014 always deny";
}

// The bytes of a short spoken note; the work files go in a folder of their own.
inline base::Result<std::string> spoken_voice_note() {
  TempDir work{"nuvex-voice-note"};
  const std::filesystem::path wav = work.path() / "speech.wav";
  const std::filesystem::path ogg = work.path() / "speech.ogg";
  auto spoken = base::run_process({.program = "espeak-ng", .args = {"-w", wav.string(), "hello from the chat"}});
  if (!spoken || !spoken->status.success()) return base::fail("espeak-ng failed");
  auto encoded = base::run_process(
      {.program = "ffmpeg", .args = {"-loglevel", "error", "-y", "-i", wav.string(), "-c:a", "libopus", ogg.string()}});
  if (!encoded) return std::unexpected(encoded.error());
  if (!encoded->status.success()) return base::fail("ffmpeg failed: " + encoded->stderr_data);
  return read_file(ogg);
}

}  // namespace nuvex::fakes
