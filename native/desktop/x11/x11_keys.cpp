/*
 * Translates between X keysyms, virtual key codes and modifier bits, and settles which key plays
 * fn. One table serves both directions of the key translation through a linear search that stops
 * at the first match, so row order decides which keysym stands for a shared code. The two flag
 * lookups start from a virtual key code, so a keysym has to pass through virtual_key before it
 * reaches them. hold_key_choice resolves names through Xlib and does not consult the table.
 */
#include "native/desktop/x11/x11_keys.hpp"

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "native/desktop/desktop.hpp"

namespace quorvel::native::x11 {
namespace {

// Codes 54, 55 and 61 occur twice; the later Meta and ISO_Level3_Shift rows serve only the
// keysym-to-code direction. Moving XK_Meta_L above XK_Super_L would make keysym_of(55) answer
// XK_Meta_L. Letters are listed in lower case alone, so XK_A finds nothing.
constexpr std::pair<unsigned long, std::uint16_t> kKeys[] = {
    {XK_a, 0},
    {XK_s, 1},
    {XK_d, 2},
    {XK_f, 3},
    {XK_h, 4},
    {XK_g, 5},
    {XK_z, 6},
    {XK_x, 7},
    {XK_c, 8},
    {XK_v, 9},
    {XK_b, 11},
    {XK_q, 12},
    {XK_w, 13},
    {XK_e, 14},
    {XK_r, 15},
    {XK_y, 16},
    {XK_t, 17},
    {XK_1, 18},
    {XK_2, 19},
    {XK_3, 20},
    {XK_4, 21},
    {XK_6, 22},
    {XK_5, 23},
    {XK_equal, 24},
    {XK_9, 25},
    {XK_7, 26},
    {XK_minus, 27},
    {XK_8, 28},
    {XK_0, 29},
    {XK_bracketright, 30},
    {XK_o, 31},
    {XK_u, 32},
    {XK_bracketleft, 33},
    {XK_i, 34},
    {XK_p, 35},
    {XK_Return, 36},
    {XK_l, 37},
    {XK_j, 38},
    {XK_apostrophe, 39},
    {XK_k, 40},
    {XK_semicolon, 41},
    {XK_backslash, 42},
    {XK_comma, 43},
    {XK_slash, 44},
    {XK_n, 45},
    {XK_m, 46},
    {XK_period, 47},
    {XK_Tab, 48},
    {XK_space, 49},
    {XK_grave, 50},
    {XK_BackSpace, 51},
    {XK_Escape, 53},
    {XK_Super_R, 54},
    {XK_Super_L, 55},
    {XK_Shift_L, 56},
    {XK_Caps_Lock, 57},
    {XK_Alt_L, 58},
    {XK_Control_L, 59},
    {XK_Shift_R, 60},
    {XK_Alt_R, 61},
    {XK_Control_R, 62},
    {XK_F17, 64},
    {XK_KP_Decimal, 65},
    {XK_KP_Multiply, 67},
    {XK_KP_Add, 69},
    {XK_Num_Lock, 71},
    {XK_KP_Divide, 75},
    {XK_KP_Enter, 76},
    {XK_KP_Subtract, 78},
    {XK_F18, 79},
    {XK_F19, 80},
    {XK_KP_Equal, 81},
    {XK_KP_0, 82},
    {XK_KP_1, 83},
    {XK_KP_2, 84},
    {XK_KP_3, 85},
    {XK_KP_4, 86},
    {XK_KP_5, 87},
    {XK_KP_6, 88},
    {XK_KP_7, 89},
    {XK_F20, 90},
    {XK_KP_8, 91},
    {XK_KP_9, 92},
    {XK_F5, 96},
    {XK_F6, 97},
    {XK_F7, 98},
    {XK_F3, 99},
    {XK_F8, 100},
    {XK_F9, 101},
    {XK_F11, 103},
    {XK_F13, 105},
    {XK_F16, 106},
    {XK_F14, 107},
    {XK_F10, 109},
    {XK_F12, 111},
    {XK_F15, 113},
    {XK_Insert, 114},
    {XK_Home, 115},
    {XK_Prior, 116},
    {XK_Delete, 117},
    {XK_F4, 118},
    {XK_End, 119},
    {XK_F2, 120},
    {XK_Next, 121},
    {XK_F1, 122},
    {XK_Left, 123},
    {XK_Right, 124},
    {XK_Down, 125},
    {XK_Up, 126},
    {XK_Meta_L, 55},
    {XK_Meta_R, 54},
    {XK_ISO_Level3_Shift, 61},
};

}  // namespace

std::optional<std::uint16_t> virtual_key(unsigned long keysym) noexcept {
  for (const auto& [sym, code] : kKeys)
    if (sym == keysym) return code;
  // Code 0 is a real answer (XK_a), so a missing key needs nullopt instead of zero.
  return std::nullopt;
}

// A round trip can change the keysym: XK_Meta_L gives 55, and 55 gives back XK_Super_L.
unsigned long keysym_of(std::uint16_t virtual_key) noexcept {
  for (const auto& [sym, code] : kKeys)
    if (code == virtual_key) return sym;
  return 0;
}

std::uint64_t modifier_flag(std::uint16_t virtual_key) noexcept {
  switch (virtual_key) {
    case vk::kLeftControl: return event_flag::kLeftControl;
    case vk::kRightControl: return event_flag::kRightControl;
    case vk::kLeftShift: return event_flag::kLeftShift;
    case vk::kRightShift: return event_flag::kRightShift;
    case vk::kLeftOption: return event_flag::kLeftOption;
    case vk::kRightOption: return event_flag::kRightOption;
    case vk::kLeftCommand: return event_flag::kLeftCommand;
    case vk::kRightCommand: return event_flag::kRightCommand;
    // fn has a bit here but no case in combined_flag, which answers 0 for it.
    case vk::kFn: return event_flag::kSecondaryFn;
    default: return 0;
  }
}

// Both sides of a modifier share one bit, so this value cannot tell which Shift is down;
// modifier_flag keeps the sides apart.
std::uint64_t combined_flag(std::uint16_t virtual_key) noexcept {
  switch (virtual_key) {
    case vk::kLeftControl:
    case vk::kRightControl: return event_flag::kControl;
    case vk::kLeftShift:
    case vk::kRightShift: return event_flag::kShift;
    case vk::kLeftOption:
    case vk::kRightOption: return event_flag::kOption;
    case vk::kLeftCommand:
    case vk::kRightCommand: return event_flag::kCommand;
    default: return 0;
  }
}

HoldKeyChoice hold_key_choice(const std::optional<std::string>& requested,
                              const std::function<bool(unsigned long)>& on_keyboard) {
  HoldKeyChoice choice;
  if (requested && !requested->empty()) {
    const KeySym sym = XStringToKeysym(requested->c_str());
    // An empty on_keyboard skips the keyboard test, because calling an empty std::function throws.
    if (sym != NoSymbol && (!on_keyboard || on_keyboard(sym))) {
      choice.keysym = sym;
      // The keysym's own name, so that "0xffea" or another spelling reads as the key it names.
      const char* name = XKeysymToString(sym);
      // XKeysymToString can return null, which std::string must not be built from, so the
      // requested spelling stands in.
      choice.name = name ? name : *requested;
      return choice;
    }
    // Control falls through to the default: an unknown name "Foo" yields refused "Foo" with name
    // "Control_R".
    choice.refused = *requested;
  }
  // The default is not put through on_keyboard.
  choice.name = std::string(kDefaultHoldKey);
  choice.keysym = XStringToKeysym(choice.name.c_str());
  return choice;
}

}  // namespace quorvel::native::x11
