#include "mcp_servers/computercontroller/keys.hpp"

#include <gtest/gtest.h>

namespace nuvex::mcp_servers::computercontroller {
namespace {

TEST(Keys, NamesCommonKeysAndRefusesWhatIsNoKey) {
  struct Case {
    std::string_view name;
    std::optional<std::string> keysym;
  };
  const Case cases[] = {
      {"return", "Return"},
      {"Enter", "Return"},
      {"ESC", "Escape"},
      {"tab", "Tab"},
      {"space", "space"},
      {"PageDown", "Next"},
      {"f12", "F12"},
      {"a", "a"},
      {"7", "7"},
      {",", "comma"},
      {"-", "minus"},
      {"KP_Enter", "KP_Enter"},
      // xdotool reads these as options, sequences or nothing at all.
      {"--help", std::nullopt},
      {"ctrl+alt+Delete", std::nullopt},
      {"-5", std::nullopt},
      {"", std::nullopt},
      {"é", std::nullopt},
      {"a b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(x_key(c.name), c.keysym) << c.name;
}

TEST(Keys, ChordsMapTheDesktopModifiers) {
  struct Case {
    std::string_view keys;
    std::optional<std::string> chord;
  };
  const Case cases[] = {
      {"cmd,c", "ctrl+c"},     {"Command,Shift,t", "ctrl+shift+t"},
      {"option,f4", "alt+F4"}, {"ctrl,comma", "ctrl+comma"},
      {"super", "super"},      {"cmd,,c", std::nullopt},
      {"cmd,", std::nullopt},  {"cmd,zz top", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(x_chord(c.keys), c.chord) << c.keys;
}

}  // namespace
}  // namespace nuvex::mcp_servers::computercontroller
