#pragma once

// Runs the test driver program on a pseudo-terminal and reads back the
// records it writes to its results file.

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/pty.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::term::testing {

// Keys as a terminal sends them.
namespace keys {
inline constexpr const char* Enter = "\r";
inline constexpr const char* CtrlC = "\x03";
inline constexpr const char* CtrlD = "\x04";
inline constexpr const char* CtrlJ = "\n";
inline constexpr const char* Tab = "\t";
inline constexpr const char* Backspace = "\x7f";
inline constexpr const char* Up = "\x1b[A";
inline constexpr const char* Down = "\x1b[B";
inline constexpr const char* Right = "\x1b[C";
inline constexpr const char* Left = "\x1b[D";
inline constexpr const char* Home = "\x1b[H";
inline constexpr const char* Delete = "\x1b[3~";
inline constexpr const char* F2 = "\x1bOQ";
inline std::string paste(std::string_view text) { return "\x1b[200~" + std::string(text) + "\x1b[201~"; }
}  // namespace keys

class DriverRun {
 public:
  explicit DriverRun(std::vector<std::string> args, std::uint16_t columns = 80, std::uint16_t rows = 24)
      : results_(dir_ / "results"), pty_(options(std::move(args), columns, rows)) {}

  fakes::PtyProcess& pty() { return pty_; }
  const fakes::TempDir& dir() const { return dir_; }

  // Waits for the prompt of the n-th read ("p<n>> ").
  bool prompt(int n) { return pty_.expect("p" + std::to_string(n) + "> "); }

  // Waits for the driver to end and gives its records (without "done").
  std::vector<std::string> finish() {
    auto status = pty_.wait();
    std::vector<std::string> out = records();
    if (!status) out.emplace_back("<driver did not end>");
    if (!out.empty() && out.back() == "done") out.pop_back();
    return out;
  }

  std::vector<std::string> records() const {
    std::vector<std::string> lines;
    if (!std::filesystem::exists(results_)) return lines;
    std::istringstream in(fakes::read_file(results_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  fakes::PtyProcess::Options options(std::vector<std::string> args, std::uint16_t columns, std::uint16_t rows) {
    fakes::PtyProcess::Options o;
    o.argv = {NUVEX_TERM_INPUT_DRIVER, results_.string()};
    for (auto& a : args) o.argv.push_back(std::move(a));
    o.columns = columns;
    o.rows = rows;
    o.env_remove = {"NO_COLOR", "CLICOLOR", "CLICOLOR_FORCE"};
    return o;
  }

  fakes::TempDir dir_{"nuvex-term-input"};
  std::filesystem::path results_;
  fakes::PtyProcess pty_;
};

}  // namespace nuvex::term::testing
