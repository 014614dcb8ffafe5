// Other X clients of the clipboard, each on a connection and thread of its own: an owner that serves
// chosen targets (slowly, on request), a requestor that reads one target the way applications do
// (INCR included, or stopping after the announcement), and a clipboard manager that answers
// SAVE_TARGETS by reading every target through MULTIPLE and then owns the clipboard with what it
// saved. Include after the project's headers (X11's macros clash with names there).
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>

namespace quorvel::testing {

// The packed bytes of a property (32-bit items as 4 bytes), its type and format.
struct PeerProperty {
  Atom type = None;
  int format = 0;
  std::string bytes;
};

inline std::optional<PeerProperty> peer_property(Display* display, Window window, Atom property, bool remove) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, LONG_MAX / 4, remove ? True : False, AnyPropertyType, &type,
                         &format, &items, &after, &data) != Success)
    return std::nullopt;
  PeerProperty out{type, format, {}};
  if (data && format == 32) {
    for (unsigned long i = 0; i < items; ++i) {
      const auto value = static_cast<std::uint32_t>(reinterpret_cast<unsigned long*>(data)[i]);
      out.bytes.append(reinterpret_cast<const char*>(&value), 4);
    }
  } else if (data) {
    out.bytes.assign(reinterpret_cast<const char*>(data), items * static_cast<unsigned long>(format / 8));
  }
  if (data) XFree(data);
  if (type == None) return std::nullopt;
  return out;
}

inline std::vector<long> peer_atoms(const std::string& packed) {
  std::vector<long> atoms;
  for (std::size_t at = 0; at + 4 <= packed.size(); at += 4) {
    std::uint32_t atom = 0;
    std::memcpy(&atom, packed.data() + at, 4);
    atoms.push_back(static_cast<long>(atom));
  }
  return atoms;
}

// A client with its own connection, a hidden window and an event thread calling on_event.
class PeerClient {
 public:
  explicit PeerClient(const std::string& display_name) : display_(XOpenDisplay(display_name.c_str())) {
    if (!display_) throw std::runtime_error("no display for the peer");
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(display_, window_, PropertyChangeMask);
    XFlush(display_);
  }
  virtual ~PeerClient() { stop(); }
  PeerClient(const PeerClient&) = delete;
  PeerClient& operator=(const PeerClient&) = delete;

  Atom atom(const char* name) { return XInternAtom(display_, name, False); }
  Window window() const { return window_; }

 protected:
  void start() {
    thread_ = std::thread([this] {
      while (!stopping_) {
        while (XPending(display_) > 0) {
          XEvent event;
          XNextEvent(display_, &event);
          on_event(event);
        }
        pollfd fd{ConnectionNumber(display_), POLLIN, 0};
        ::poll(&fd, 1, 20);
      }
    });
  }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_) {
      XDestroyWindow(display_, window_);
      XCloseDisplay(display_);
      display_ = nullptr;
    }
  }
  virtual void on_event(XEvent& event) = 0;

  // Answers a selection request with `property` (None: refused).
  void reply(const XSelectionRequestEvent& request, Atom property) {
    XSelectionEvent notice{};
    notice.type = SelectionNotify;
    notice.requestor = request.requestor;
    notice.selection = request.selection;
    notice.target = request.target;
    notice.time = request.time;
    notice.property = property;
    XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&notice));
    XFlush(display_);
  }

  // Owns `selection` and answers TARGETS and each target of `data` (8-bit, typed as the target).
  bool own(Atom selection) {
    XSetSelectionOwner(display_, selection, window_, CurrentTime);
    XFlush(display_);
    return XGetSelectionOwner(display_, selection) == window_;
  }
  void serve(const XSelectionRequestEvent& request, const std::vector<std::pair<std::string, std::string>>& data) {
    const Atom property = request.property == None ? request.target : request.property;
    if (request.target == atom("TARGETS")) {
      std::vector<long> atoms{static_cast<long>(atom("TARGETS"))};
      for (const auto& [target, bytes] : data) atoms.push_back(static_cast<long>(atom(target.c_str())));
      XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
      reply(request, property);
      return;
    }
    for (const auto& [target, bytes] : data) {
      if (atom(target.c_str()) != request.target) continue;
      XChangeProperty(display_, request.requestor, property, request.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
      reply(request, property);
      return;
    }
    reply(request, None);
  }

  Display* display_;
  Window window_ = None;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Owns CLIPBOARD with `data`; each answer but TARGETS comes `delay` after its request.
class SlowClipboardOwner final : public PeerClient {
 public:
  SlowClipboardOwner(const std::string& display_name, std::vector<std::pair<std::string, std::string>> data,
                     std::chrono::milliseconds delay)
      : PeerClient(display_name), data_(std::move(data)), delay_(delay) {
    if (!own(atom("CLIPBOARD"))) throw std::runtime_error("the peer could not own the clipboard");
    start();
  }
  ~SlowClipboardOwner() override { stop(); }

 private:
  void on_event(XEvent& event) override {
    if (event.type != SelectionRequest) return;
    if (event.xselectionrequest.target != atom("TARGETS")) std::this_thread::sleep_for(delay_);
    serve(event.xselectionrequest, data_);
  }

  std::vector<std::pair<std::string, std::string>> data_;
  std::chrono::milliseconds delay_;
};

// Answers SAVE_TARGETS for CLIPBOARD_MANAGER: reads the clipboard's targets through MULTIPLE, then
// owns the clipboard with them.
class TestClipboardManager final : public PeerClient {
 public:
  explicit TestClipboardManager(const std::string& display_name) : PeerClient(display_name) {
    if (!own(atom("CLIPBOARD_MANAGER"))) throw std::runtime_error("the manager could not own its selection");
    start();
  }
  ~TestClipboardManager() override { stop(); }

  int saves() const { return saves_.load(); }

 private:
  // Waits for our own conversion's answer, serving nothing meanwhile (the owner is another client).
  bool await_notify(Atom target) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == SelectionNotify && event.xselection.requestor == window_ && event.xselection.target == target)
          return event.xselection.property != None;
        if (event.type == SelectionRequest) deferred_.push_back(event.xselectionrequest);
      }
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&fd, 1, 20);
    }
    return false;
  }

  bool save() {
    const Atom clipboard = atom("CLIPBOARD");
    const Atom into = atom("MANAGER_TARGETS");
    XConvertSelection(display_, clipboard, atom("TARGETS"), into, window_, CurrentTime);
    XFlush(display_);
    if (!await_notify(atom("TARGETS"))) return false;
    const auto targets = peer_property(display_, window_, into, true);
    if (!targets) return false;
    std::vector<long> pairs;
    std::vector<std::pair<Atom, Atom>> asked;
    int n = 0;
    for (const long target : peer_atoms(targets->bytes)) {
      char* name = XGetAtomName(display_, static_cast<Atom>(target));
      const std::string text = name ? name : "";
      if (name) XFree(name);
      if (text == "TARGETS" || text == "TIMESTAMP" || text == "MULTIPLE" || text == "SAVE_TARGETS") continue;
      const Atom property = atom(("MANAGER_PART_" + std::to_string(n++)).c_str());
      pairs.push_back(target);
      pairs.push_back(static_cast<long>(property));
      asked.emplace_back(static_cast<Atom>(target), property);
    }
    const Atom multiple = atom("MULTIPLE");
    const Atom request = atom("MANAGER_MULTIPLE");
    XChangeProperty(display_, window_, request, atom("ATOM_PAIR"), 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(pairs.data()), static_cast<int>(pairs.size()));
    XConvertSelection(display_, clipboard, multiple, request, window_, CurrentTime);
    XFlush(display_);
    if (!await_notify(multiple)) return false;
    saved_.clear();
    for (const auto& [target, property] : asked) {
      const auto got = peer_property(display_, window_, property, true);
      if (!got) continue;
      char* name = XGetAtomName(display_, target);
      saved_.emplace_back(name ? name : "", got->bytes);
      if (name) XFree(name);
    }
    return !saved_.empty();
  }

  void on_event(XEvent& event) override {
    if (event.type != SelectionRequest) return;
    const XSelectionRequestEvent request = event.xselectionrequest;
    if (request.selection == atom("CLIPBOARD_MANAGER") && request.target == atom("SAVE_TARGETS")) {
      const bool saved = save();
      // Owning the clipboard before answering, as a manager does, so that the program's end sees
      // the clipboard kept as soon as its hand-over is answered.
      if (saved) {
        ++saves_;
        own(atom("CLIPBOARD"));
      }
      reply(request, saved ? request.property : None);
      for (const auto& later : deferred_) serve(later, saved_);
      deferred_.clear();
      return;
    }
    if (request.selection == atom("CLIPBOARD")) serve(request, saved_);
    else reply(request, None);
  }

  std::vector<std::pair<std::string, std::string>> saved_;
  std::vector<XSelectionRequestEvent> deferred_;
  std::atomic<int> saves_{0};
};

// Reads one target of the clipboard into a property of its own window the way applications do.
class ClipboardRequestor {
 public:
  explicit ClipboardRequestor(const std::string& display_name) : display_(XOpenDisplay(display_name.c_str())) {
    if (!display_) throw std::runtime_error("no display for the requestor");
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(display_, window_, PropertyChangeMask);
    XFlush(display_);
  }
  ~ClipboardRequestor() {
    if (window_ != None) XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  ClipboardRequestor(const ClipboardRequestor&) = delete;
  ClipboardRequestor& operator=(const ClipboardRequestor&) = delete;

  Window window() const { return window_; }
  void destroy_window() {
    XDestroyWindow(display_, window_);
    XFlush(display_);
    window_ = None;
  }

  // Asks for `target` into `property`; answers the first property value (the INCR announcement for
  // a large one) without reading further, or nothing when refused.
  std::optional<PeerProperty> ask(const std::string& target, const std::string& property) {
    const Atom wanted = atom(target.c_str());
    const Atom into = atom(property.c_str());
    XConvertSelection(display_, atom("CLIPBOARD"), wanted, into, window_, CurrentTime);
    XFlush(display_);
    XEvent event;
    if (!wait([&](const XEvent& e) { return e.type == SelectionNotify && e.xselection.target == wanted; }, event))
      return std::nullopt;
    if (event.xselection.property == None) return std::nullopt;
    return peer_property(display_, window_, into, false);
  }

  // The whole data of `target` (INCR read to its end), or nothing.
  std::optional<std::string> read(const std::string& target, const std::string& property) {
    const auto first = ask(target, property);
    if (!first) return std::nullopt;
    const Atom into = atom(property.c_str());
    if (first->type != atom("INCR")) {
      XDeleteProperty(display_, window_, into);
      return first->bytes;
    }
    std::string whole;
    XDeleteProperty(display_, window_, into);
    XFlush(display_);
    for (;;) {
      XEvent event;
      if (!wait(
              [&](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.atom == into && e.xproperty.state == PropertyNewValue;
              },
              event))
        return std::nullopt;
      const auto chunk = peer_property(display_, window_, into, true);
      XFlush(display_);
      if (!chunk) return std::nullopt;
      if (chunk->bytes.empty()) return whole;
      whole += chunk->bytes;
    }
  }

  Atom atom(const char* name) { return XInternAtom(display_, name, False); }

 private:
  template <class F>
  bool wait(F wanted, XEvent& event) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(display_) > 0) {
        XNextEvent(display_, &event);
        if (wanted(event)) return true;
      }
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&fd, 1, 20);
    }
    return false;
  }

  Display* display_;
  Window window_ = None;
};

}  // namespace quorvel::testing
