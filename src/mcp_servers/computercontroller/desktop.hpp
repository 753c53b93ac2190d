#pragma once

// Control of an X11 desktop through three command-line programs: xdotool
// (pointer, keyboard, windows), ImageMagick's import (screenshots) and xclip
// (clipboard). Each runs with an argument list, never through a shell, for
// at most 30 seconds; one that takes longer, or whose call is cancelled, is
// killed together with everything it started. Nothing is ever installed.
//
// Commands are words, the first one naming what to do:
//   see [--path P]                    screenshot and the visible windows
//   image [--on W<n>] [--path P]      screenshot of the screen or one window
//   click (--coords X,Y | --on W<n>) [--double] [--right]
//   move (X,Y | --coords X,Y | --on W<n>)
//   type <text...> [--return] [--clear]
//   press <key...> [--count N]
//   hotkey --keys a,b,c               (or the chord as one word)
//   scroll --direction up|down|left|right [--amount N] [--coords X,Y | --on W<n>]
//   window list | window focus --on W<n>
//   clipboard --action get | clipboard --action set --text T
//   permissions status
// Windows are named W1, W2, ... in the order of the latest listing (`see` or
// `window list`); a command naming one before any listing lists first.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/cancellation.hpp"
#include "base/expected.hpp"
#include "base/json.hpp"
#include "mcp_sdk/types.hpp"

namespace nuvex::mcp_servers::computercontroller {

template <class T>
using ToolResult = base::Expected<T, mcp::ErrorData>;

struct DesktopOutput {
  std::string text;
  // Set when the command wrote its screenshot to the capture path it was given.
  bool captured = false;
};

class Desktop {
 public:
  // Fails with "Desktop automation is not available: ..." until a display
  // can be opened and all three programs start; once they did, it succeeds
  // without looking again.
  ToolResult<void> ensure_available(const base::CancellationToken& token);

  // Runs one command (`words` is not empty). `see` and `image` write their
  // screenshot to `capture_path` unless the command gives its own `--path`.
  ToolResult<DesktopOutput> run(const std::vector<std::string>& words, const std::filesystem::path& capture_path,
                                const base::CancellationToken& token);

  // A PNG of the whole screen at `path`.
  ToolResult<void> screenshot(const std::filesystem::path& path, const base::CancellationToken& token);

 private:
  struct Window {
    std::uint64_t xid = 0;
    std::string name;
    int x = 0, y = 0, width = 0, height = 0;
  };
  // Where a pointer command acts: given coordinates, or the centre of a
  // named window as it is now.
  struct Target {
    int x = 0, y = 0;
    std::optional<Window> window;
  };
  ToolResult<std::vector<Window>> list_windows(const base::CancellationToken& token);
  ToolResult<Window> window_named(const std::string& id, const base::CancellationToken& token);
  ToolResult<Target> aim(const std::string* coords, const std::string* window_id, const base::CancellationToken& token);
  base::Json windows_json(const std::vector<Window>& windows) const;

  ToolResult<DesktopOutput> see(const std::vector<std::string>& words, const std::filesystem::path& capture_path,
                                const base::CancellationToken& token);
  ToolResult<DesktopOutput> image(const std::vector<std::string>& words, const std::filesystem::path& capture_path,
                                  const base::CancellationToken& token);
  ToolResult<DesktopOutput> click(const std::vector<std::string>& words, const base::CancellationToken& token);
  ToolResult<DesktopOutput> move(const std::vector<std::string>& words, const base::CancellationToken& token);
  ToolResult<DesktopOutput> type(const std::vector<std::string>& words, const base::CancellationToken& token);
  ToolResult<DesktopOutput> press(const std::vector<std::string>& words, const base::CancellationToken& token);
  ToolResult<DesktopOutput> hotkey(const std::vector<std::string>& words, const base::CancellationToken& token);
  ToolResult<DesktopOutput> scroll(const std::vector<std::string>& words, const base::CancellationToken& token);
  ToolResult<DesktopOutput> window(const std::vector<std::string>& words, const base::CancellationToken& token);
  ToolResult<DesktopOutput> clipboard(const std::vector<std::string>& words, const base::CancellationToken& token);
  ToolResult<DesktopOutput> permissions(const std::vector<std::string>& words, const base::CancellationToken& token);

  std::atomic<bool> ready_{false};
  std::mutex windows_mu_;
  std::vector<Window> windows_;  // the latest listing, which W<n> names index
};

}  // namespace nuvex::mcp_servers::computercontroller
