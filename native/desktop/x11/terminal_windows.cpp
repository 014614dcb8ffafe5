/*
 * Decides whether a window is a terminal's by comparing its two WM_CLASS strings with a fixed
 * table of lower-case names. The class is looked up first and the name second, and one hit is
 * enough. A hit needs the whole string, not a prefix or a part of it, which is why variants such
 * as "st" and "st-256color" each have an entry. Nothing is kept between calls, so they need no
 * order.
 */
#include "native/desktop/x11/terminal_windows.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace quorvel::native::x11 {
namespace {

// WM_CLASS classes (or names) of terminal emulators, in lower case.
constexpr std::array<std::string_view, 36> kTerminals{"xterm",
                                                      "uxterm",
                                                      "urxvt",
                                                      "rxvt",
                                                      "gnome-terminal",
                                                      "gnome-terminal-server",
                                                      "org.gnome.console",
                                                      "kgx",
                                                      "xfce4-terminal",
                                                      "konsole",
                                                      "terminator",
                                                      "tilix",
                                                      "com.gexperts.tilix",
                                                      "kitty",
                                                      "alacritty",
                                                      "st",
                                                      "st-256color",
                                                      "lxterminal",
                                                      "mate-terminal",
                                                      "terminology",
                                                      "sakura",
                                                      "guake",
                                                      "tilda",
                                                      "qterminal",
                                                      "termite",
                                                      "eterm",
                                                      "roxterm",
                                                      "cool-retro-term",
                                                      "deepin-terminal",
                                                      "yakuake",
                                                      "foot",
                                                      "wezterm",
                                                      "org.wezfurlong.wezterm",
                                                      "ghostty",
                                                      "com.mitchellh.ghostty",
                                                      "tabby"};

// The sizes are compared first because std::equal walks the length of `a` and would read past the
// end of a shorter `b`. "Kitty" matches "kitty"; "kitty" against "kitty2" already fails on 5
// against 6.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower takes an int that must fit an unsigned char (or be EOF). A byte above
           // 0x7F can be negative as a plain char, which would be undefined behaviour without the
           // cast.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// An empty string answers false before the table is read. Should the array's size ever exceed the
// names listed, the spare entries would be empty views, and this test keeps a window without
// WM_CLASS from matching them.
bool known(std::string_view name) {
  return !name.empty() && std::any_of(kTerminals.begin(), kTerminals.end(),
                                      [&](std::string_view t) { return same_ignoring_case(t, name); });
}

}  // namespace

bool terminal_window(std::string_view res_name, std::string_view res_class) {
  return known(res_class) || known(res_name);
}

}  // namespace quorvel::native::x11
