// A small program that runs the line editor and the widgets on its terminal
// and writes what they return to a results file, one record per line, so
// that tests can drive it on a pseudo-terminal and read the outcome apart
// from the drawing.
//
//   term_driver RESULTS read [options]
//     --lines N             read at most N lines (default: until end or interrupt)
//     --vi                  vi mode
//     --add-history         add every line read to the history
//     --history-in FILE     load the history first
//     --history-out FILE    save the history at the end
//     --complete W1,W2,...  complete the word before the cursor from these words
//     --complete-error      the completer fails
//     --hint                a hint after an empty line; styled dim
//     --hint-width          the hint shows the terminal width ("w=80")
//     --hint-counter        the hint shows how often it was asked ("[3]")
//     --bind KEY=ACTION     ACTION: default, accept, clear, repaint, interrupt, insert:TEXT
//     --ctrl-c-twice        Ctrl-C clears the text, then arms, then interrupts
//     --events              record every key the event hook sees
//     --paste-placeholder   a paste inserts "[paste#N]" and is recorded
//     --initial TEXT        the buffer's text at the start of each read
//   term_driver RESULTS select PROMPT INITIAL ITEM...
//   term_driver RESULTS select-keys PROMPT INITIAL KEYS ITEM...
//   term_driver RESULTS confirm PROMPT yes|no
//   term_driver RESULTS spinner MILLISECONDS [SECOND_MESSAGE]
//
// Records: "line:TEXT", "eof", "interrupted", "error:TEXT", "event:KEY",
// "paste:TEXT", "select:N", "confirm:yes|no", "spinner:done", "done"; TEXT
// is escaped like a history entry.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "term/history.hpp"
#include "term/line_editor.hpp"
#include "term/spinner.hpp"
#include "term/terminal.hpp"
#include "term/widgets.hpp"

using namespace nuvex::term;

namespace {

int g_results = -1;

void record(std::string_view kind, std::string_view text = {}, bool with_text = false) {
  std::string line(kind);
  if (with_text) line += ":" + History::encode_entry(text);
  line += "\n";
  (void)write_all(g_results, line);
}

std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto end = text.find(',', pos);
    if (end == std::string_view::npos) end = text.size();
    out.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

Key parse_key(std::string_view name) {
  if (name.starts_with("ctrl-") && name.size() == 6) return Key::ctrl(name[5]);
  if (name.starts_with("alt-") && name.size() == 5) return Key::alt(static_cast<unsigned char>(name[4]));
  if (name.starts_with("f") && name.size() > 1) return Key::function(std::atoi(std::string(name.substr(1)).c_str()));
  if (name == "enter") return Key::of(KeyCode::Enter);
  if (name == "tab") return Key::of(KeyCode::Tab);
  std::fprintf(stderr, "unknown key %s\n", std::string(name).c_str());
  std::exit(2);
}

KeyAction parse_action(std::string_view name) {
  if (name == "default") return KeyAction::default_action();
  if (name == "accept") return KeyAction::accept();
  if (name == "clear") return KeyAction::clear_all();
  if (name == "repaint") return KeyAction::repaint();
  if (name == "interrupt") return KeyAction::interrupt();
  if (name.starts_with("insert:")) return KeyAction::insert(History::decode_entry(name.substr(7)));
  std::fprintf(stderr, "unknown action %s\n", std::string(name).c_str());
  std::exit(2);
}

int run_read(const std::vector<std::string>& args) {
  LineEditor editor;
  int max_lines = 1000;
  bool add_history = false;
  std::string history_out;
  std::string initial;
  bool hint = false, hint_width = false, hint_counter = false;
  int hint_calls = 0;
  int armed = 0;
  int pastes = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> const std::string& { return args.at(++i); };
    if (a == "--lines") {
      max_lines = std::atoi(value().c_str());
    } else if (a == "--vi") {
      editor.set_mode(EditMode::Vi);
    } else if (a == "--add-history") {
      add_history = true;
    } else if (a == "--history-in") {
      if (auto r = editor.history().load(value()); !r) record("error", r.error().message(), true);
    } else if (a == "--history-out") {
      history_out = value();
    } else if (a == "--complete") {
      auto words = split_commas(value());
      editor.set_completer([words](std::string_view line, std::size_t cursor) -> nuvex::base::Result<Completion> {
        std::size_t start = line.substr(0, cursor).find_last_of(' ');
        start = start == std::string_view::npos ? 0 : start + 1;
        std::string_view word = line.substr(start, cursor - start);
        Completion c{start, {}};
        for (const auto& w : words)
          if (w.starts_with(word)) c.candidates.push_back({w, w});
        return c;
      });
    } else if (a == "--complete-error") {
      editor.set_completer([](std::string_view, std::size_t) -> nuvex::base::Result<Completion> {
        return nuvex::base::fail("completion failed");
      });
    } else if (a == "--hint") {
      hint = true;
    } else if (a == "--hint-width") {
      hint_width = true;
    } else if (a == "--hint-counter") {
      hint_counter = true;
    } else if (a == "--bind") {
      const std::string& spec = value();
      auto eq = spec.find('=');
      KeyAction action = parse_action(std::string_view(spec).substr(eq + 1));
      editor.bind(parse_key(std::string_view(spec).substr(0, eq)),
                  [action](const Key&, const EditorContext&) { return action; });
    } else if (a == "--ctrl-c-twice") {
      editor.bind(Key::ctrl('c'), [&armed](const Key&, const EditorContext& context) {
        if (!context.line.empty()) {
          armed = 0;
          return KeyAction::clear_all();
        }
        if (armed != 2) {
          armed = 2;
          return KeyAction::repaint();
        }
        return KeyAction::interrupt();
      });
    } else if (a == "--events") {
      editor.set_event_hook([](const Key& key, const EditorContext&) {
        record("event", key_name(key), true);
        return KeyAction::default_action();
      });
    } else if (a == "--paste-placeholder") {
      editor.set_paste_hook([&pastes](std::string_view text) {
        record("paste", text, true);
        return "[paste#" + std::to_string(++pastes) + "]";
      });
    } else if (a == "--initial") {
      initial = value();
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (hint || hint_width || hint_counter) {
    editor.set_hinter([&](std::string_view line, std::size_t) -> std::optional<std::string> {
      ++hint_calls;
      if (hint_counter) return "[" + std::to_string(hint_calls) + "]";
      if (hint_width) return "w=" + std::to_string(terminal_size(STDOUT_FILENO).columns);
      if (!line.empty()) {
        armed = 0;
        return std::nullopt;
      }
      return armed == 2 ? "Press Ctrl+C again to exit" : "Enter to send";
    });
    editor.set_hint_highlighter([](std::string_view text) { return "\x1b[2m" + std::string(text) + "\x1b[0m"; });
  }

  for (int n = 1; n <= max_lines; ++n) {
    auto result = editor.read_line("p" + std::to_string(n) + "> ", initial);
    if (!result) {
      record("error", result.error().message(), true);
      break;
    }
    if (result->status == ReadStatus::EndOfInput) {
      record("eof");
      break;
    }
    if (result->status == ReadStatus::Interrupted) {
      record("interrupted");
      break;
    }
    record("line", result->line, true);
    if (add_history) editor.history().add(result->line);
  }
  if (!history_out.empty()) {
    if (auto r = editor.history().save(history_out); !r) record("error", r.error().message(), true);
  }
  return 0;
}

void record_widget_error(const nuvex::base::Error& error) {
  if (is_interrupted(error)) {
    record("interrupted");
  } else {
    record("error", error.message(), true);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: term_driver RESULTS read|select|confirm|spinner ...\n");
    return 2;
  }
  g_results = ::open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (g_results < 0) return 3;
  std::string command = argv[2];
  std::vector<std::string> args(argv + 3, argv + argc);
  int status = 0;
  if (command == "read") {
    status = run_read(args);
  } else if (command == "select" && args.size() >= 2) {
    std::vector<std::string> items(args.begin() + 2, args.end());
    auto r = select(args[0], items, static_cast<std::size_t>(std::atoi(args[1].c_str())));
    r ? record("select:" + std::to_string(*r)) : record_widget_error(r.error());
  } else if (command == "select-keys" && args.size() >= 3) {
    // KEYS holds one key per item, "." for an item without one.
    std::vector<std::string> items(args.begin() + 3, args.end());
    std::vector<char32_t> keys;
    for (char k : args[2]) keys.push_back(k == '.' ? 0 : static_cast<char32_t>(k));
    auto r = select(args[0], items, keys, static_cast<std::size_t>(std::atoi(args[1].c_str())));
    r ? record("select:" + std::to_string(*r)) : record_widget_error(r.error());
  } else if (command == "confirm" && args.size() == 2) {
    auto r = confirm(args[0], args[1] == "yes");
    r ? record(*r ? "confirm:yes" : "confirm:no") : record_widget_error(r.error());
  } else if (command == "spinner" && (args.size() == 1 || args.size() == 2)) {
    Spinner spinner;
    spinner.start("working");
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(args[0].c_str())));
    spinner.set_message(args.size() == 2 ? args[1] : "still working");
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(args[0].c_str())));
    spinner.stop();
    record("spinner:done");
  } else {
    std::fprintf(stderr, "unknown command %s\n", command.c_str());
    return 2;
  }
  record("done");
  return status;
}
