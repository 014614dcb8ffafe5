// The monitors of a GDK display as presentation screens, and the conversion between presentation
// coordinates (origin at the bottom left of the primary monitor, y upwards) and the window system's
// root coordinates (origin at the top left, y downwards). Main-loop thread only.
#pragma once

#include <gdk/gdk.h>

#include <cstdint>
#include <string_view>

#include "native/presentation/geometry.hpp"

namespace quorvel::native {

// A monitor's number: a stable 32-bit digest of its connector name (never 0), so stored placements
// keep naming the same monitor across restarts; the position in the list when it has no name.
std::uint32_t monitor_number(std::string_view connector, int index);

struct ScreenLayout {
  Screens screens;        // the primary monitor first
  GdkRectangle origin{};  // the primary monitor in root coordinates
};

ScreenLayout read_screens(GdkDisplay* display);

// A presentation rectangle in root coordinates, and a root point in presentation coordinates.
GdkRectangle to_root(const ScreenLayout& layout, const Rect& rect);
Point from_root(const ScreenLayout& layout, double x, double y);

}  // namespace quorvel::native
