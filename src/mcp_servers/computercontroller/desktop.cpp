#include "mcp_servers/computercontroller/desktop.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "jsonrpc/peer.hpp"
#include "mcp_servers/computercontroller/keys.hpp"
#include "mcp_servers/subprocess/login_path.hpp"

namespace nuvex::mcp_servers::computercontroller {

namespace {

namespace fs = std::filesystem;
using base::CancellationToken;

constexpr auto kChildTimeout = std::chrono::seconds(30);
constexpr int kMaxRepeat = 100;

std::unexpected<mcp::ErrorData> invalid(std::string message) {
  return std::unexpected(mcp::ErrorData{static_cast<std::int32_t>(jsonrpc::kInvalidParams), std::move(message), {}});
}

std::unexpected<mcp::ErrorData> internal(std::string message) {
  return std::unexpected(mcp::ErrorData{mcp::kInternalErrorCode, std::move(message), {}});
}

std::unexpected<mcp::ErrorData> unavailable(std::string_view reason) {
  return internal(fmt::format(
      "Desktop automation is not available: {}\nInstall manually with: sudo apt-get install xdotool imagemagick "
      "xclip\nDesktop automation requires an X11 display (DISPLAY).",
      reason));
}

// Every helper program starts here.
base::Result<base::ProcessOutput> start_helper(base::ProcessSpec spec, const CancellationToken& token) {
  spec.timeout = kChildTimeout;
  // The login shell's search path goes to the child only; ours stays as it is.
  if (auto path = subprocess::merged_path()) spec.env_set.emplace_back("PATH", *path);
  return base::run_process(spec, token);
}

// `label` names the run in messages: the program, and for xdotool its command.
ToolResult<base::ProcessOutput> run_raw(std::string_view label, base::ProcessSpec spec,
                                        const CancellationToken& token) {
  const std::string program = spec.program;
  auto ran = start_helper(std::move(spec), token);
  if (ran) return std::move(*ran);
  const auto* kind = ran.error().find<base::ProcessFailure>();
  if (kind && *kind == base::ProcessFailure::TimedOut)
    return internal(fmt::format("{} timed out after {} seconds", label, kChildTimeout.count()));
  if (kind && *kind == base::ProcessFailure::Cancelled) return internal(fmt::format("{} was cancelled", label));
  return internal(fmt::format("Failed to run {}: {}", program, ran.error().message()));
}

std::string trimmed(std::string_view text) { return base::to_valid_utf8(base::trim_white_space(text)); }

ToolResult<std::string> checked(std::string_view label, base::ProcessOutput ran) {
  if (!ran.status.success())
    return internal(fmt::format("{} failed (exit {}):\n{}\n{}", label, ran.status.to_string(), trimmed(ran.stderr_data),
                                trimmed(ran.stdout_data)));
  return base::to_valid_utf8(ran.stdout_data);
}

ToolResult<std::string> run_helper(std::string_view label, base::ProcessSpec spec, const CancellationToken& token) {
  auto ran = run_raw(label, std::move(spec), token);
  if (!ran) return std::unexpected(std::move(ran).error());
  return checked(label, std::move(*ran));
}

ToolResult<std::string> xdotool(std::vector<std::string> args, const CancellationToken& token) {
  const std::string label = "xdotool " + args.front();
  return run_helper(label, base::ProcessSpec{.program = "xdotool", .args = std::move(args)}, token);
}

// xdotool skips a keysym name it does not know and still succeeds, saying so
// only on its error output.
ToolResult<void> press_keys(std::vector<std::string> args, const CancellationToken& token) {
  auto ran = run_raw("xdotool key", base::ProcessSpec{.program = "xdotool", .args = std::move(args)}, token);
  if (!ran) return std::unexpected(std::move(ran).error());
  constexpr std::string_view kUnknown = "No such key name '";
  if (const auto at = ran->stderr_data.find(kUnknown); at != std::string::npos) {
    const auto start = at + kUnknown.size();
    const auto end = ran->stderr_data.find('\'', start);
    return invalid("Unknown key: " +
                   base::to_valid_utf8(std::string_view(ran->stderr_data).substr(start, end - start)));
  }
  auto out = checked("xdotool key", std::move(*ran));
  if (!out) return std::unexpected(std::move(out).error());
  return {};
}

std::optional<int> parse_int(std::string_view text, int low, int high) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < low || value > high) return std::nullopt;
  return value;
}

// ---- options ----

struct OptionSpec {
  std::string_view name;
  bool takes_value;
};

struct Options {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> given;  // flags have an empty value

  bool has(std::string_view name) const { return value(name) != nullptr; }
  const std::string* value(std::string_view name) const {
    const std::string* found = nullptr;
    for (const auto& [n, v] : given)
      if (n == name) found = &v;
    return found;
  }
};

// Words after the command: "--name value", "--name=value" or "--flag";
// "--" ends the options. Anything not named in `known` is refused, so a
// misspelt option says so instead of being typed or ignored.
ToolResult<Options> parse_options(const std::vector<std::string>& words, std::initializer_list<OptionSpec> known) {
  const std::string& command = words.front();
  Options options;
  bool only_positional = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (only_positional || !word.starts_with("--")) {
      options.positional.push_back(word);
      continue;
    }
    if (word == "--") {
      only_positional = true;
      continue;
    }
    std::string_view name = word;
    std::optional<std::string> inline_value;
    if (const auto eq = word.find('='); eq != std::string::npos) {
      name = std::string_view(word).substr(0, eq);
      inline_value = word.substr(eq + 1);
    }
    const auto* spec = std::ranges::find(known, name, &OptionSpec::name);
    if (spec == known.end()) return invalid(fmt::format("Unsupported option for {}: {}", command, name));
    std::string value;
    if (spec->takes_value) {
      if (inline_value) value = std::move(*inline_value);
      else if (i + 1 < words.size()) value = words[++i];
      else return invalid(fmt::format("Option {} of {} needs a value", name, command));
    } else if (inline_value) {
      return invalid(fmt::format("Option {} of {} takes no value", name, command));
    }
    options.given.emplace_back(std::string(name), std::move(value));
  }
  return options;
}

ToolResult<void> no_positional(const std::string& command, const Options& options, std::size_t allowed = 0) {
  if (options.positional.size() > allowed)
    return invalid(fmt::format("Unexpected argument for {}: {}", command, options.positional[allowed]));
  return {};
}

ToolResult<int> count_option(const Options& options, std::string_view name, int fallback) {
  const std::string* text = options.value(name);
  if (!text) return fallback;
  auto n = parse_int(*text, 1, kMaxRepeat);
  if (!n) return invalid(fmt::format("Invalid {}: {} (expected a whole number from 1 to {})", name, *text, kMaxRepeat));
  return *n;
}

struct Point {
  int x = 0, y = 0;
};

ToolResult<Point> parse_point(std::string_view text) {
  const auto comma = text.find(',');
  std::optional<int> x, y;
  if (comma != std::string_view::npos) {
    x = parse_int(base::trim_white_space(text.substr(0, comma)), 0, 1'000'000);
    y = parse_int(base::trim_white_space(text.substr(comma + 1)), 0, 1'000'000);
  }
  if (!x || !y) return invalid(fmt::format("Invalid coordinates: {} (expected X,Y)", text));
  return Point{*x, *y};
}

// ---- windows ----

struct Geometry {
  std::uint64_t xid = 0;
  int x = 0, y = 0, width = 0, height = 0;
};

// The "KEY=value" lines of `getwindowgeometry --shell`, and what follows them
// (the name, when `getwindowname` was chained after it).
std::optional<std::pair<Geometry, std::string>> parse_shell_geometry(std::string_view text) {
  Geometry g;
  int seen = 0;
  while (seen < 6) {
    const auto eol = text.find('\n');
    if (eol == std::string_view::npos) return std::nullopt;
    const std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol + 1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "WINDOW") {
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), g.xid);
      if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
    } else if (key != "SCREEN") {
      auto n = parse_int(value, -1'000'000, 1'000'000);
      if (!n) return std::nullopt;
      if (key == "X") g.x = *n;
      else if (key == "Y") g.y = *n;
      else if (key == "WIDTH") g.width = *n;
      else if (key == "HEIGHT") g.height = *n;
      else return std::nullopt;
    }
    ++seen;
  }
  if (text.ends_with('\n')) text.remove_suffix(1);
  return std::pair{g, base::to_valid_utf8(text)};
}

ToolResult<Geometry> geometry_of(std::uint64_t xid, const CancellationToken& token) {
  auto out = xdotool({"getwindowgeometry", "--shell", std::to_string(xid)}, token);
  if (!out) return std::unexpected(std::move(out).error());
  auto parsed = parse_shell_geometry(*out);
  if (!parsed) return internal("xdotool getwindowgeometry gave output that could not be read:\n" + trimmed(*out));
  return parsed->first;
}

// ---- screenshots ----

// The absolute path of the file written.
ToolResult<fs::path> capture(const fs::path& path, std::optional<std::uint64_t> xid, const CancellationToken& token) {
  // ImageMagick reads meaning into a file name: a coder before ":", "-" for
  // standard output, "|" for a command to pipe into. An absolute path after
  // "png:" is only ever a file, and a PNG whatever its extension.
  std::error_code ec;
  const fs::path file = fs::absolute(path, ec);
  if (ec)
    return internal(
        fmt::format("Cannot place the screenshot at {}: {}", base::to_valid_utf8(path.string()), ec.message()));
  auto ran = run_helper(
      "import",
      base::ProcessSpec{.program = "import",
                        .args = {"-silent", "-window", xid ? std::to_string(*xid) : "root", "png:" + file.string()}},
      token);
  if (!ran) return std::unexpected(std::move(ran).error());
  return file;
}

}  // namespace

// ---- availability ----

ToolResult<void> Desktop::ensure_available(const CancellationToken& token) {
  if (ready_.load(std::memory_order_relaxed)) return {};
  const auto display = base::env_utf8("DISPLAY");
  if (!display || display->empty()) return unavailable("DISPLAY is not set");

  struct Probe {
    const char* program;
    std::vector<std::string> args;
  };
  // xdotool's probe also opens the display.
  const Probe probes[] = {{"xdotool", {"getdisplaygeometry"}}, {"import", {"-version"}}, {"xclip", {"-version"}}};
  std::vector<std::string> missing;
  std::optional<base::ProcessOutput> display_probe;
  for (const auto& probe : probes) {
    auto ran = start_helper(base::ProcessSpec{.program = probe.program,
                                              .args = probe.args,
                                              .stdout_mode = base::OutputMode::Discard,
                                              .stderr_mode = base::OutputMode::Discard},
                            token);
    if (ran) {
      if (std::string_view(probe.program) == "xdotool") display_probe = std::move(*ran);
      continue;
    }
    const auto* kind = ran.error().find<base::ProcessFailure>();
    if (kind && *kind == base::ProcessFailure::Spawn) missing.emplace_back(probe.program);
    else return unavailable(fmt::format("{} could not be run: {}", probe.program, ran.error().message()));
  }
  if (!missing.empty()) {
    std::string names = missing.front();
    for (std::size_t i = 1; i < missing.size(); ++i) names += (i + 1 == missing.size() ? " and " : ", ") + missing[i];
    return unavailable(fmt::format("{} {} not found on the search path", names, missing.size() == 1 ? "was" : "were"));
  }
  if (display_probe && !display_probe->status.success())
    return unavailable(fmt::format("the X display {} cannot be opened", *display));
  ready_.store(true, std::memory_order_relaxed);
  return {};
}

// ---- commands ----

ToolResult<DesktopOutput> Desktop::run(const std::vector<std::string>& words, const fs::path& capture_path,
                                       const CancellationToken& token) {
  const std::string& command = words.front();
  if (command == "see") return see(words, capture_path, token);
  if (command == "image") return image(words, capture_path, token);
  if (command == "click") return click(words, token);
  if (command == "move") return move(words, token);
  if (command == "type") return type(words, token);
  if (command == "press") return press(words, token);
  if (command == "hotkey") return hotkey(words, token);
  if (command == "scroll") return scroll(words, token);
  if (command == "window") return window(words, token);
  if (command == "clipboard") return clipboard(words, token);
  if (command == "permissions") return permissions(words, token);
  return invalid("Unsupported desktop command: " + command);
}

ToolResult<void> Desktop::screenshot(const fs::path& path, const CancellationToken& token) {
  auto shot = capture(path, std::nullopt, token);
  if (!shot) return std::unexpected(std::move(shot).error());
  return {};
}

ToolResult<std::vector<Desktop::Window>> Desktop::list_windows(const CancellationToken& token) {
  auto found =
      run_raw("xdotool search",
              base::ProcessSpec{.program = "xdotool", .args = {"search", "--onlyvisible", "--name", "."}}, token);
  if (!found) return std::unexpected(std::move(found).error());
  std::vector<Window> windows;
  // Exit status 1 with nothing printed is how xdotool says no window matched.
  const bool none = found->status.code == 1 && trimmed(found->stdout_data).empty();
  if (!none) {
    auto ids = checked("xdotool search", std::move(*found));
    if (!ids) return std::unexpected(std::move(ids).error());
    std::string_view rest = *ids;
    while (!rest.empty()) {
      const auto eol = rest.find('\n');
      const std::string_view line = base::trim_white_space(rest.substr(0, eol));
      rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
      std::uint64_t xid = 0;
      const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), xid);
      if (line.empty() || ec != std::errc{} || end != line.data() + line.size()) continue;
      const std::string id = std::to_string(xid);
      // A window that closed since the search is left out.
      auto described = run_raw(
          "xdotool getwindowgeometry",
          base::ProcessSpec{.program = "xdotool", .args = {"getwindowgeometry", "--shell", id, "getwindowname", id}},
          token);
      if (!described) return std::unexpected(std::move(described).error());
      if (!described->status.success()) continue;
      auto parsed = parse_shell_geometry(described->stdout_data);
      if (!parsed) continue;
      const Geometry& g = parsed->first;
      windows.push_back(Window{xid, std::move(parsed->second), g.x, g.y, g.width, g.height});
    }
  }
  std::lock_guard lock(windows_mu_);
  windows_ = windows;
  return windows;
}

ToolResult<Desktop::Window> Desktop::window_named(const std::string& id, const CancellationToken& token) {
  std::optional<int> n;
  if (id.size() > 1 && (id.front() == 'W' || id.front() == 'w'))
    n = parse_int(std::string_view(id).substr(1), 1, 1 << 30);
  if (!n) return invalid(fmt::format("Invalid window id: {} (expected W1, W2, ...)", id));
  bool listed = false;
  {
    std::lock_guard lock(windows_mu_);
    listed = !windows_.empty();
  }
  if (!listed) {
    auto windows = list_windows(token);
    if (!windows) return std::unexpected(std::move(windows).error());
  }
  std::lock_guard lock(windows_mu_);
  if (static_cast<std::size_t>(*n) > windows_.size())
    return invalid(fmt::format("Unknown window: {} (`window list` or `see` gives the window ids)", id));
  return windows_[static_cast<std::size_t>(*n) - 1];
}

ToolResult<Desktop::Target> Desktop::aim(const std::string* coords, const std::string* window_id,
                                         const CancellationToken& token) {
  if (coords) {
    auto p = parse_point(*coords);
    if (!p) return std::unexpected(std::move(p).error());
    return Target{p->x, p->y, std::nullopt};
  }
  auto w = window_named(*window_id, token);
  if (!w) return std::unexpected(std::move(w).error());
  auto g = geometry_of(w->xid, token);
  if (!g) return std::unexpected(std::move(g).error());
  return Target{g->x + g->width / 2, g->y + g->height / 2, std::move(*w)};
}

base::Json Desktop::windows_json(const std::vector<Window>& windows) const {
  base::Json list = base::Json::array();
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const Window& w = windows[i];
    list.push_back(base::Json{{"id", fmt::format("W{}", i + 1)},
                              {"name", w.name},
                              {"x", w.x},
                              {"y", w.y},
                              {"width", w.width},
                              {"height", w.height}});
  }
  return list;
}

ToolResult<DesktopOutput> Desktop::see(const std::vector<std::string>& words, const fs::path& capture_path,
                                       const CancellationToken& token) {
  auto options = parse_options(words, {{"--path", true}});
  if (!options) return std::unexpected(std::move(options).error());
  if (auto ok = no_positional(words.front(), *options); !ok) return std::unexpected(std::move(ok).error());
  const std::string* own_path = options->value("--path");
  const fs::path path = own_path ? fs::path(*own_path) : capture_path;
  auto shot = capture(path, std::nullopt, token);
  if (!shot) return std::unexpected(std::move(shot).error());
  auto windows = list_windows(token);
  if (!windows) return std::unexpected(std::move(windows).error());
  base::Json answer = base::Json::object();
  answer["screenshot"] = base::to_valid_utf8(shot->string());
  answer["windows"] = windows_json(*windows);
  return DesktopOutput{base::to_pretty(answer), own_path == nullptr};
}

ToolResult<DesktopOutput> Desktop::image(const std::vector<std::string>& words, const fs::path& capture_path,
                                         const CancellationToken& token) {
  auto options = parse_options(words, {{"--path", true}, {"--on", true}});
  if (!options) return std::unexpected(std::move(options).error());
  if (auto ok = no_positional(words.front(), *options); !ok) return std::unexpected(std::move(ok).error());
  std::optional<Window> target;
  if (const std::string* on = options->value("--on")) {
    auto w = window_named(*on, token);
    if (!w) return std::unexpected(std::move(w).error());
    target = std::move(*w);
  }
  const std::string* own_path = options->value("--path");
  const fs::path path = own_path ? fs::path(*own_path) : capture_path;
  auto shot = capture(path, target ? std::optional(target->xid) : std::nullopt, token);
  if (!shot) return std::unexpected(std::move(shot).error());
  const std::string what = target ? fmt::format("{} ({})", *options->value("--on"), target->name) : "the screen";
  return DesktopOutput{fmt::format("Saved a screenshot of {} to {}", what, base::to_valid_utf8(shot->string())),
                       own_path == nullptr};
}

ToolResult<DesktopOutput> Desktop::click(const std::vector<std::string>& words, const CancellationToken& token) {
  auto options = parse_options(words, {{"--coords", true}, {"--on", true}, {"--double", false}, {"--right", false}});
  if (!options) return std::unexpected(std::move(options).error());
  if (auto ok = no_positional(words.front(), *options); !ok) return std::unexpected(std::move(ok).error());
  const std::string* coords = options->value("--coords");
  const std::string* on = options->value("--on");
  if ((coords == nullptr) == (on == nullptr)) return invalid("click needs either --coords X,Y or --on W<n>");

  auto target = aim(coords, on, token);
  if (!target) return std::unexpected(std::move(target).error());
  std::vector<std::string> args;
  std::string where;
  if (target->window) {
    where = fmt::format(" on {} ({})", *on, target->window->name);
    // Raised first, so that the click lands on it and not on a window above.
    args = {"windowraise", std::to_string(target->window->xid)};
  }
  const bool twice = options->has("--double");
  const bool right = options->has("--right");
  args.insert(args.end(), {"mousemove", std::to_string(target->x), std::to_string(target->y), "click"});
  if (twice) args.insert(args.end(), {"--repeat", "2"});
  args.emplace_back(right ? "3" : "1");
  if (auto ran = xdotool(std::move(args), token); !ran) return std::unexpected(std::move(ran).error());
  const char* verb =
      twice ? (right ? "Double-right-clicked" : "Double-clicked") : (right ? "Right-clicked" : "Clicked");
  return DesktopOutput{fmt::format("{} at {},{}{}", verb, target->x, target->y, where)};
}

ToolResult<DesktopOutput> Desktop::move(const std::vector<std::string>& words, const CancellationToken& token) {
  auto options = parse_options(words, {{"--coords", true}, {"--on", true}});
  if (!options) return std::unexpected(std::move(options).error());
  if (auto ok = no_positional(words.front(), *options, 1); !ok) return std::unexpected(std::move(ok).error());
  const std::string* coords = options->value("--coords");
  if (!coords && !options->positional.empty()) coords = &options->positional.front();
  const std::string* on = options->value("--on");
  if ((coords == nullptr) == (on == nullptr)) return invalid("move needs either X,Y, --coords X,Y or --on W<n>");
  auto target = aim(coords, on, token);
  if (!target) return std::unexpected(std::move(target).error());
  if (auto ran = xdotool({"mousemove", std::to_string(target->x), std::to_string(target->y)}, token); !ran)
    return std::unexpected(std::move(ran).error());
  return DesktopOutput{fmt::format("Moved the pointer to {},{}", target->x, target->y)};
}

ToolResult<DesktopOutput> Desktop::type(const std::vector<std::string>& words, const CancellationToken& token) {
  auto options = parse_options(words, {{"--return", false}, {"--clear", false}});
  if (!options) return std::unexpected(std::move(options).error());
  std::string text;
  for (const auto& word : options->positional) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  const bool clear = options->has("--clear"), enter = options->has("--return");
  if (text.empty() && !clear && !enter) return invalid("type needs the text to type");
  if (clear) {
    if (auto ran = xdotool({"key", "--clearmodifiers", "ctrl+a", "BackSpace"}, token); !ran)
      return std::unexpected(std::move(ran).error());
  }
  if (!text.empty()) {
    // "--" so that text beginning with "-" is typed, not read as an option.
    if (auto ran = xdotool({"type", "--delay", "12", "--", text}, token); !ran)
      return std::unexpected(std::move(ran).error());
  }
  if (enter) {
    if (auto ran = xdotool({"key", "Return"}, token); !ran) return std::unexpected(std::move(ran).error());
  }
  std::string said =
      fmt::format("{}yped {} characters", clear ? "Cleared the field and t" : "T", base::count_code_points(text));
  if (enter) said += " and pressed Return";
  return DesktopOutput{std::move(said)};
}

ToolResult<DesktopOutput> Desktop::press(const std::vector<std::string>& words, const CancellationToken& token) {
  auto options = parse_options(words, {{"--count", true}});
  if (!options) return std::unexpected(std::move(options).error());
  if (options->positional.empty()) return invalid("press needs at least one key");
  auto count = count_option(*options, "--count", 1);
  if (!count) return std::unexpected(std::move(count).error());
  std::vector<std::string> args = {"key", "--repeat", std::to_string(*count)};
  std::string keys;
  for (const auto& name : options->positional) {
    auto key = x_key(name);
    if (!key) return invalid("Unknown key: " + name);
    keys += (keys.empty() ? "" : " ") + *key;
    args.push_back(std::move(*key));
  }
  if (auto ran = press_keys(std::move(args), token); !ran) return std::unexpected(std::move(ran).error());
  return DesktopOutput{*count == 1 ? "Pressed " + keys : fmt::format("Pressed {} {} times", keys, *count)};
}

ToolResult<DesktopOutput> Desktop::hotkey(const std::vector<std::string>& words, const CancellationToken& token) {
  auto options = parse_options(words, {{"--keys", true}});
  if (!options) return std::unexpected(std::move(options).error());
  if (auto ok = no_positional(words.front(), *options, 1); !ok) return std::unexpected(std::move(ok).error());
  const std::string* keys = options->value("--keys");
  if (!keys && !options->positional.empty()) keys = &options->positional.front();
  if (!keys) return invalid("hotkey needs --keys, such as --keys cmd,c");
  auto chord = x_chord(*keys);
  if (!chord) return invalid("Unknown key in hotkey: " + *keys);
  if (auto ran = press_keys({"key", "--clearmodifiers", *chord}, token); !ran)
    return std::unexpected(std::move(ran).error());
  return DesktopOutput{"Pressed " + *chord};
}

ToolResult<DesktopOutput> Desktop::scroll(const std::vector<std::string>& words, const CancellationToken& token) {
  auto options = parse_options(words, {{"--direction", true}, {"--amount", true}, {"--coords", true}, {"--on", true}});
  if (!options) return std::unexpected(std::move(options).error());
  if (auto ok = no_positional(words.front(), *options); !ok) return std::unexpected(std::move(ok).error());
  const std::string* direction = options->value("--direction");
  struct Wheel {
    std::string_view direction;
    const char* button;
  };
  // X reports the wheel as buttons 4 to 7.
  static constexpr Wheel kWheel[] = {{"up", "4"}, {"down", "5"}, {"left", "6"}, {"right", "7"}};
  const Wheel* button =
      direction ? std::ranges::find(kWheel, std::string_view(*direction), &Wheel::direction) : std::end(kWheel);
  if (button == std::end(kWheel))
    return invalid(fmt::format("scroll needs --direction up, down, left or right{}",
                               direction ? fmt::format(" (got {})", *direction) : ""));
  auto amount = count_option(*options, "--amount", 3);
  if (!amount) return std::unexpected(std::move(amount).error());
  std::vector<std::string> args;
  const std::string* coords = options->value("--coords");
  const std::string* on = options->value("--on");
  if (coords && on) return invalid("scroll takes --coords or --on, not both");
  if (coords || on) {
    auto target = aim(coords, on, token);
    if (!target) return std::unexpected(std::move(target).error());
    args = {"mousemove", std::to_string(target->x), std::to_string(target->y)};
  }
  args.insert(args.end(), {"click", "--repeat", std::to_string(*amount), "--delay", "20", button->button});
  if (auto ran = xdotool(std::move(args), token); !ran) return std::unexpected(std::move(ran).error());
  return DesktopOutput{fmt::format("Scrolled {} {} times", button->direction, *amount)};
}

ToolResult<DesktopOutput> Desktop::window(const std::vector<std::string>& words, const CancellationToken& token) {
  auto options = parse_options(words, {{"--on", true}});
  if (!options) return std::unexpected(std::move(options).error());
  const std::string action = options->positional.empty() ? "" : options->positional.front();
  if (auto ok = no_positional(words.front(), *options, 1); !ok) return std::unexpected(std::move(ok).error());
  if (action == "list") {
    if (options->has("--on")) return invalid("Unsupported option for window list: --on");
    auto windows = list_windows(token);
    if (!windows) return std::unexpected(std::move(windows).error());
    return DesktopOutput{base::to_pretty(windows_json(*windows))};
  }
  if (action == "focus") {
    const std::string* on = options->value("--on");
    if (!on) return invalid("window focus needs --on W<n>");
    auto w = window_named(*on, token);
    if (!w) return std::unexpected(std::move(w).error());
    const std::string xid = std::to_string(w->xid);
    // Activation asks the window manager; without one (or with one that
    // does not support it) the window is raised and given the focus directly.
    auto activated = run_raw("xdotool windowactivate",
                             base::ProcessSpec{.program = "xdotool", .args = {"windowactivate", xid}}, token);
    if (!activated) return std::unexpected(std::move(activated).error());
    if (!activated->status.success()) {
      if (auto ran = xdotool({"windowraise", xid, "windowfocus", xid}, token); !ran)
        return std::unexpected(std::move(ran).error());
    }
    return DesktopOutput{fmt::format("Focused {} ({})", *on, w->name)};
  }
  return invalid(action.empty() ? "window needs an action: list or focus"
                                : fmt::format("Unsupported window action: {} (expected list or focus)", action));
}

ToolResult<DesktopOutput> Desktop::clipboard(const std::vector<std::string>& words, const CancellationToken& token) {
  auto options = parse_options(words, {{"--action", true}, {"--text", true}});
  if (!options) return std::unexpected(std::move(options).error());
  if (auto ok = no_positional(words.front(), *options); !ok) return std::unexpected(std::move(ok).error());
  const std::string* action = options->value("--action");
  if (action && *action == "get") {
    auto text =
        run_helper("xclip", base::ProcessSpec{.program = "xclip", .args = {"-selection", "clipboard", "-o"}}, token);
    if (!text) return std::unexpected(std::move(text).error());
    return DesktopOutput{std::move(*text)};
  }
  if (action && *action == "set") {
    const std::string* text = options->value("--text");
    if (!text) return invalid("clipboard --action set needs --text");
    // X has no clipboard store: xclip stays behind to hand the text to
    // whoever pastes it, until something else is copied. It is started in a
    // session of its own so that ending this run's process group does not
    // end it; "--wait" still gives its exit status once it has read the
    // text. Its outputs go to /dev/null, or the run would wait on them.
    auto ran = run_helper("xclip",
                          base::ProcessSpec{.program = "setsid",
                                            .args = {"--fork", "--wait", "xclip", "-selection", "clipboard", "-i"},
                                            .stdout_mode = base::OutputMode::Discard,
                                            .stderr_mode = base::OutputMode::Discard,
                                            .stdin_data = *text},
                          token);
    if (!ran) return std::unexpected(std::move(ran).error());
    // xclip has read the text when it forks into the background, but its
    // claim on the clipboard may still sit in its unsent X requests: until
    // the clipboard hands the text back, a paste would get the old one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
      auto held = run_raw(
          "xclip", base::ProcessSpec{.program = "xclip", .args = {"-selection", "clipboard", "-o"}}, token);
      if (!held) return std::unexpected(std::move(held).error());
      if (held->status.success() && held->stdout_data == *text) break;
      if (!base::sleep_for(std::chrono::milliseconds(10), token)) break;
    }
    return DesktopOutput{fmt::format("Copied {} characters to the clipboard", base::count_code_points(*text))};
  }
  return invalid("clipboard needs --action get or --action set");
}

ToolResult<DesktopOutput> Desktop::permissions(const std::vector<std::string>& words, const CancellationToken& token) {
  auto options = parse_options(words, {});
  if (!options) return std::unexpected(std::move(options).error());
  if (options->positional.size() != 1 || options->positional.front() != "status")
    return invalid("permissions needs the action status");
  auto size = xdotool({"getdisplaygeometry"}, token);
  if (!size) return std::unexpected(std::move(size).error());
  base::Json answer = base::Json::object();
  answer["available"] = true;
  answer["display"] = base::env_utf8("DISPLAY").value_or("");
  answer["screen"] = trimmed(*size);
  answer["programs"] = base::Json::array({"xdotool", "import", "xclip"});
  return DesktopOutput{base::to_pretty(answer)};
}

}  // namespace nuvex::mcp_servers::computercontroller
