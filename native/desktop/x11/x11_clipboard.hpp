// The CLIPBOARD selection of an X display. Ownership is taken from a hidden window of our own with a
// real server timestamp; the owner serves TARGETS, TIMESTAMP, MULTIPLE, UTF8_STRING and
// text/plain;charset=utf-8 (a lazily supplied text) or every type of a restored snapshot, with INCR
// transfers for large data, bounded as selection_transfers says. The change count counts XFixes
// selection-owner events, so a copy by another client is seen even while we own the selection.
// Reading the clipboard of another owner uses a short-lived connection of its own (INCR included),
// under one deadline for the whole clipboard. At the program's end the clipboard can be handed to the
// clipboard manager (SAVE_TARGETS). Thread-safe; the owner's events are handled on its own thread,
// which blocks on the connection while idle and calls the provider without the lock held.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "native/desktop/desktop.hpp"
#include "native/desktop/x11/selection_transfers.hpp"

namespace quorvel::native::x11 {

class X11Clipboard {
 public:
  // Null when the display cannot be opened or has no XFixes.
  static std::unique_ptr<X11Clipboard> open(const std::string& display_name, TransferLimits limits = {});
  virtual ~X11Clipboard() = default;

  virtual std::int64_t change_count() = 0;
  virtual ClipboardSnapshot read(std::size_t limit, std::chrono::milliseconds within) = 0;
  virtual std::optional<std::int64_t> own_lazily(std::shared_ptr<ClipboardProvider> provider) = 0;
  // Serves `items` from our window (no items: gives the selection up).
  virtual bool own_items(const ClipboardItems& items) = 0;
  // While we own the clipboard and a clipboard manager runs, asks it to save the clipboard and
  // serves it meanwhile; true when the manager answered that it has it, within `within`.
  virtual bool hand_over(std::chrono::milliseconds within) = 0;
  // INCR transfers being served now.
  virtual std::size_t pending_transfers() const = 0;
};

}  // namespace quorvel::native::x11
