// The system's virtual key codes for X11 keys: a physical key is named by its base keysym and mapped
// to the key code the settings keep; the hold key (an X keysym name, default Control_R) plays the
// role of fn. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::native::x11 {

inline constexpr std::string_view kDefaultHoldKey = "Control_R";

// The virtual key code of a keysym, or nothing for a key that has none.
std::optional<std::uint16_t> virtual_key(unsigned long keysym) noexcept;
// The keysym that stands for a virtual key code (the inverse of virtual_key), or 0.
unsigned long keysym_of(std::uint16_t virtual_key) noexcept;
// The device-dependent event flag of a modifier key (and the secondary-fn bit of the hold key), or 0.
std::uint64_t modifier_flag(std::uint16_t virtual_key) noexcept;
// The combined-session bit (Shift, Control, Option, Command) of a modifier key, or 0.
std::uint64_t combined_flag(std::uint16_t virtual_key) noexcept;
// The hold key `requested` names: its keysym and the keysym's own name, the default when none is
// requested or the name names no key (`refused` then holds the name).
struct HoldKeyChoice {
  unsigned long keysym = 0;
  std::string name;
  std::optional<std::string> refused;
};
// `on_keyboard` tells whether a keysym has a key on this keyboard; a name without one is refused too.
HoldKeyChoice hold_key_choice(const std::optional<std::string>& requested,
                              const std::function<bool(unsigned long)>& on_keyboard);

}  // namespace quorvel::native::x11
