#include <gtest/gtest.h>

#include "cmdline/parse.hpp"

namespace nuvex::cmdline {
namespace {

TEST(Parse, Builds) {
  Command root{
      .name = "toy",
      .about = "A toy",
      .version = "1.0.0",
      .args = {Arg{.id = "x", .long_name = "x", .help = "h", .action = ArgAction::Flag},
               Arg{.id = "port", .long_name = "port", .parser = ValueParser::u16()},
               Arg{.id = "shell", .possible_values = {{.name = "bash"}, {.name = "nu", .aliases = {"nushell"}}}}},
      .subcommands = {Command{.name = "sub", .aliases = {"s"}}}};
  auto r = parse(root, {"toy"});
  ASSERT_TRUE(r.has_value());
}

}  // namespace
}  // namespace nuvex::cmdline
