// The CLIPBOARD selection of an X display. Ownership is taken from a hidden window of our own with a
// real server timestamp; the owner serves TARGETS, TIMESTAMP, UTF8_STRING and
// text/plain;charset=utf-8 (a lazily supplied text) or every type of a restored snapshot, with INCR
// transfers for large data. The change count counts XFixes selection-owner events, so a copy by
// another client is seen even while we own the selection. Reading the clipboard of another owner
// uses a short-lived connection of its own (INCR included). Thread-safe; the owner's events are
// handled on its own thread, which calls the provider without the lock held.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "native/desktop/desktop.hpp"

namespace quorvel::native::x11 {

class X11Clipboard {
 public:
  // Null when the display cannot be opened or has no XFixes.
  static std::unique_ptr<X11Clipboard> open(const std::string& display_name);
  virtual ~X11Clipboard() = default;

  virtual std::int64_t change_count() = 0;
  virtual std::optional<ClipboardItems> read(std::size_t limit) = 0;
  virtual std::optional<std::int64_t> own_lazily(std::shared_ptr<ClipboardProvider> provider) = 0;
  // Serves `items` from our window (no items: gives the selection up).
  virtual bool own_items(const ClipboardItems& items) = 0;
};

}  // namespace quorvel::native::x11
