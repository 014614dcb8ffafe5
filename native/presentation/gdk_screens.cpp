/*
 * Reads GDK's monitors into a ScreenLayout and converts between its coordinates and the root
 * window's. The primary monitor's geometry is stored as the origin, and both directions of the
 * conversion use it, so a layout must be read again after the monitors change.
 */
#include "native/presentation/gdk_screens.hpp"

#include <cmath>
#include <string>

namespace quorvel::native {
namespace {

// Flips y by measuring from the primary monitor's bottom edge to the rectangle's bottom edge. With
// a primary of 1920 by 1080 at 0,0, a rectangle at y 100 and 200 high gets y 1080 - 300 = 780.
Rect from_root_rect(const GdkRectangle& origin, const GdkRectangle& r) {
  return {static_cast<double>(r.x - origin.x), static_cast<double>((origin.y + origin.height) - (r.y + r.height)),
          static_cast<double>(r.width), static_cast<double>(r.height)};
}

}  // namespace

std::uint32_t monitor_number(std::string_view connector, int index) {
  if (connector.empty()) return static_cast<std::uint32_t>(index + 1);
  std::uint32_t hash = 2166136261u;  // FNV-1a
  // The unsigned type matters: a signed char above 127 would be sign-extended and change the upper
  // bits of the hash.
  for (const unsigned char c : connector) hash = (hash ^ c) * 16777619u;
  return hash == 0 ? 1 : hash;
}

ScreenLayout read_screens(GdkDisplay* display) {
  ScreenLayout layout;
  if (display == nullptr) return layout;
  const int count = gdk_display_get_n_monitors(display);
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  // Some displays name no primary monitor; the first one then stands in, and with no monitors the
  // layout stays empty.
  if (primary == nullptr && count > 0) primary = gdk_display_get_monitor(display, 0);
  if (primary == nullptr) return layout;
  gdk_monitor_get_geometry(primary, &layout.origin);
  auto add = [&](GdkMonitor* monitor, int index) {
    GdkRectangle geometry{};
    GdkRectangle work{};
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    const char* model = gdk_monitor_get_model(monitor);
    Screen screen;
    screen.number = monitor_number(model ? model : "", index);
    screen.frame = from_root_rect(layout.origin, geometry);
    screen.visible = from_root_rect(layout.origin, work);
    screen.scale = gdk_monitor_get_scale_factor(monitor);
    layout.screens.push_back(screen);
  };
  // Two passes put the primary first but keep GDK's own index, so an unnamed primary at index 2 is
  // listed first and numbered 3.
  for (int i = 0; i < count; ++i)
    if (gdk_display_get_monitor(display, i) == primary) add(primary, i);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor != primary) add(monitor, i);
  }
  return layout;
}

GdkRectangle to_root(const ScreenLayout& layout, const Rect& rect) {
  // The reverse of from_root_rect: y 780 and height 200 give 1080 - 980 = 100. Rounding to nearest
  // avoids the shift toward zero that a plain cast would cause.
  const double top = (layout.origin.y + layout.origin.height) - (rect.y + rect.height);
  return {static_cast<int>(std::lround(rect.x + layout.origin.x)), static_cast<int>(std::lround(top)),
          static_cast<int>(std::lround(rect.width)), static_cast<int>(std::lround(rect.height))};
}

Point from_root(const ScreenLayout& layout, double x, double y) {
  return {x - layout.origin.x, (layout.origin.y + layout.origin.height) - y};
}

}  // namespace quorvel::native
