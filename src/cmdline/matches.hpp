#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What one parse found for one command: the values of its arguments and the
// chosen subcommand with its own matches. Matches hold copies of everything
// they report, so they may outlive the command tree they came from.
namespace nuvex::cmdline {

enum class ValueSource {
  Absent,       // neither given nor defaulted
  Default,      // not given; the argument's default value stands
  CommandLine,  // given on the command line
};

class Matches {
 public:
  Matches() = default;
  Matches(Matches&&) noexcept = default;
  Matches& operator=(Matches&&) noexcept = default;
  Matches(const Matches& other);
  Matches& operator=(const Matches& other);
  ~Matches();

  // The command these matches belong to, by its canonical name (an alias
  // typed on the command line is reported as the command's name).
  const std::string& command_name() const { return command_; }

  // True when the argument was given on the command line (a default does
  // not count).
  bool contains(std::string_view id) const;
  // A flag: true when given.
  bool flag(std::string_view id) const { return contains(id); }
  // Number of occurrences on the command line.
  std::size_t count(std::string_view id) const;
  // The single value: the last one given, else the default, else absent.
  std::optional<std::string> value(std::string_view id) const;
  // Every value of every occurrence in command-line order (delimited values
  // split); the default alone when not given; empty when absent.
  std::vector<std::string> values(std::string_view id) const;
  // The values of each occurrence separately, in command-line order.
  std::vector<std::vector<std::string>> occurrences(std::string_view id) const;
  ValueSource source(std::string_view id) const;
  bool from_default(std::string_view id) const { return source(id) == ValueSource::Default; }
  // True when any member of the group was given on the command line.
  bool group_present(std::string_view group_id) const;

  // The chosen subcommand, by canonical name, and its matches.
  const std::string* subcommand_name() const { return sub_ ? &sub_->command_ : nullptr; }
  const Matches* subcommand_matches() const { return sub_.get(); }

  // Building, used by the parser.
  struct Entry {
    std::string id{};
    ValueSource source = ValueSource::Absent;
    std::size_t count = 0;
    std::vector<std::vector<std::string>> occurrences{};
  };
  void set_command_name(std::string name) { command_ = std::move(name); }
  Entry& entry(std::string_view id);
  const Entry* find(std::string_view id) const;
  void mark_group(std::string_view group_id);
  void set_subcommand(Matches sub);
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::string command_;
  std::vector<Entry> entries_;
  std::vector<std::string> groups_;
  std::unique_ptr<Matches> sub_;
};

}  // namespace nuvex::cmdline
