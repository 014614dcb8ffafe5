#include "native/desktop/x11/x11_clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel::native::x11 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kConversionTimeout{1000};
constexpr std::chrono::milliseconds kOwnershipTimeout{1000};
constexpr std::size_t kIncrChunk = 64 * 1024;
constexpr char kTypeSeparator = '\x1f';

// Targets that describe the selection instead of holding its content.
bool meta_target(std::string_view name) {
  return name == "TARGETS" || name == "TIMESTAMP" || name == "MULTIPLE" || name == "SAVE_TARGETS" ||
         name == "DELETE" || name == "INSERT_SELECTION" || name == "INSERT_PROPERTY";
}

std::string atom_name(Display* display, Atom atom) {
  if (atom == None) return {};
  char* name = XGetAtomName(display, atom);
  if (!name) return {};
  std::string out(name);
  XFree(name);
  return out;
}

// The key a snapshot stores a target under: the target, with the property type and format when
// they are not the target itself in 8-bit units.
std::string type_key(const std::string& target, const std::string& type, int format) {
  if (type == target && format == 8) return target;
  return target + kTypeSeparator + type + kTypeSeparator + std::to_string(format);
}

struct TypedData {
  std::string target;
  std::string type;
  int format = 8;
  std::string bytes;  // 32-bit items packed as 4 bytes each
};

TypedData from_key(const std::string& key, const std::string& bytes) {
  TypedData data;
  data.bytes = bytes;
  const auto first = key.find(kTypeSeparator);
  if (first == std::string::npos) {
    data.target = data.type = key;
    return data;
  }
  const auto second = key.find(kTypeSeparator, first + 1);
  data.target = key.substr(0, first);
  data.type = key.substr(first + 1, second - first - 1);
  data.format = second == std::string::npos ? 8 : std::atoi(key.c_str() + second + 1);
  if (data.format != 8 && data.format != 16 && data.format != 32) data.format = 8;
  return data;
}

// Property data as Xlib hands it (32-bit items as longs) to packed bytes, and back.
std::string packed(const unsigned char* data, unsigned long items, int format) {
  if (format == 32) {
    std::string out(items * 4, '\0');
    for (unsigned long i = 0; i < items; ++i) {
      const auto value = static_cast<std::uint32_t>(reinterpret_cast<const unsigned long*>(data)[i]);
      std::memcpy(out.data() + i * 4, &value, 4);
    }
    return out;
  }
  const std::size_t unit = format == 16 ? sizeof(short) : 1;
  if (format == 16) {
    std::string out(items * 2, '\0');
    for (unsigned long i = 0; i < items; ++i) {
      const auto value = static_cast<std::uint16_t>(reinterpret_cast<const short*>(data)[i]);
      std::memcpy(out.data() + i * 2, &value, 2);
    }
    return out;
  }
  return std::string(reinterpret_cast<const char*>(data), items * unit);
}

std::vector<unsigned char> unpacked(const std::string& bytes, int format, int& items) {
  if (format == 32) {
    items = static_cast<int>(bytes.size() / 4);
    std::vector<unsigned char> out(static_cast<std::size_t>(items) * sizeof(long));
    for (int i = 0; i < items; ++i) {
      std::uint32_t value = 0;
      std::memcpy(&value, bytes.data() + i * 4, 4);
      const long wide = static_cast<long>(value);
      std::memcpy(out.data() + static_cast<std::size_t>(i) * sizeof(long), &wide, sizeof(long));
    }
    return out;
  }
  if (format == 16) {
    items = static_cast<int>(bytes.size() / 2);
    std::vector<unsigned char> out(static_cast<std::size_t>(items) * sizeof(short));
    for (int i = 0; i < items; ++i) {
      std::uint16_t value = 0;
      std::memcpy(&value, bytes.data() + i * 2, 2);
      const auto narrow = static_cast<short>(value);
      std::memcpy(out.data() + static_cast<std::size_t>(i) * sizeof(short), &narrow, sizeof(short));
    }
    return out;
  }
  items = static_cast<int>(bytes.size());
  return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

// A short-lived connection that reads the clipboard of another owner.
class Reader {
 public:
  explicit Reader(const std::string& display_name) : display_(XOpenDisplay(display_name.c_str())) {
    if (!display_) return;
    XSetIOErrorExitHandler(display_, [](Display*, void* self) { static_cast<Reader*>(self)->lost_ = true; }, this);
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(display_, window_, PropertyChangeMask);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    property_ = XInternAtom(display_, "QUORVEL_SNAPSHOT", False);
    incr_ = XInternAtom(display_, "INCR", False);
    targets_ = XInternAtom(display_, "TARGETS", False);
  }
  ~Reader() {
    if (!display_ || lost_) return;
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }

  std::optional<ClipboardItems> read_all(std::size_t limit) {
    if (!display_) return std::nullopt;
    if (XGetSelectionOwner(display_, clipboard_) == None) return ClipboardItems{};
    auto targets = convert(targets_, limit);
    if (!targets || targets->format != 32) return std::nullopt;
    ClipboardItem item;
    std::size_t total = 0;
    for (std::size_t at = 0; at + 4 <= targets->bytes.size(); at += 4) {
      std::uint32_t atom = 0;
      std::memcpy(&atom, targets->bytes.data() + at, 4);
      const std::string name = atom_name(display_, atom);
      if (name.empty() || meta_target(name)) continue;
      auto data = convert(atom, limit - total);
      if (!data) return std::nullopt;
      total += data->bytes.size();
      if (total > limit) return std::nullopt;
      item.emplace_back(type_key(name, data->type, data->format), std::move(data->bytes));
    }
    if (item.empty()) return ClipboardItems{};
    return ClipboardItems{std::move(item)};
  }

 private:
  // Waits for the next event matching `wanted`, up to the deadline.
  bool next_event(XEvent& event, Clock::time_point deadline, const std::function<bool(const XEvent&)>& wanted) {
    for (;;) {
      if (lost_) return false;
      while (!lost_ && XPending(display_) > 0) {
        XNextEvent(display_, &event);
        if (wanted(event)) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left));
    }
  }

  std::optional<TypedData> take_property(std::size_t limit, bool& incr) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    incr = false;
    if (XGetWindowProperty(display_, window_, property_, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                           &items, &after, &data) != Success)
      return std::nullopt;
    TypedData out;
    if (type == incr_) {
      incr = true;
      if (data) XFree(data);
      return out;
    }
    if (type == None) {
      if (data) XFree(data);
      return std::nullopt;
    }
    out.type = atom_name(display_, type);
    out.format = format;
    out.bytes = data ? packed(data, items, format) : std::string();
    if (data) XFree(data);
    if (out.bytes.size() > limit) return std::nullopt;
    return out;
  }

  std::optional<TypedData> convert(Atom target, std::size_t limit) {
    XDeleteProperty(display_, window_, property_);
    XConvertSelection(display_, clipboard_, target, property_, window_, CurrentTime);
    XFlush(display_);
    XEvent event;
    const auto deadline = Clock::now() + kConversionTimeout;
    if (!next_event(event, deadline, [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == window_ && e.xselection.target == target;
        }))
      return std::nullopt;
    if (event.xselection.property == None) return std::nullopt;
    bool incr = false;
    auto first = take_property(limit, incr);
    if (!first) return std::nullopt;
    if (!incr) return first;
    // INCR: every new value of the property is the next chunk; an empty one ends the transfer.
    TypedData whole;
    for (;;) {
      if (!next_event(event, Clock::now() + kConversionTimeout, [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == property_ &&
                   e.xproperty.state == PropertyNewValue;
          }))
        return std::nullopt;
      bool again = false;
      auto chunk = take_property(limit - std::min(limit, whole.bytes.size()), again);
      if (!chunk || again) return std::nullopt;
      if (whole.type.empty()) {
        whole.type = chunk->type;
        whole.format = chunk->format;
      }
      if (chunk->bytes.empty()) return whole;
      whole.bytes += chunk->bytes;
      if (whole.bytes.size() > limit) return std::nullopt;
    }
  }

  Display* display_;
  bool lost_ = false;
  Window window_ = None;
  Atom clipboard_ = None;
  Atom property_ = None;
  Atom incr_ = None;
  Atom targets_ = None;
};

struct Transfer {
  Window requestor;
  Atom property;
  Atom type;
  int format;
  std::string bytes;
  std::size_t offset = 0;
};

class OwnedClipboard final : public X11Clipboard {
 public:
  OwnedClipboard(Display* display, std::string display_name, int fixes_event)
      : display_(display), name_(std::move(display_name)), fixes_event_(fixes_event) {
    XSetIOErrorExitHandler(display_, [](Display*, void* self) { static_cast<OwnedClipboard*>(self)->lost_ = true; }, this);
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(display_, window_, PropertyChangeMask);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    targets_ = XInternAtom(display_, "TARGETS", False);
    timestamp_ = XInternAtom(display_, "TIMESTAMP", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    plain_utf8_ = XInternAtom(display_, "text/plain;charset=utf-8", False);
    incr_ = XInternAtom(display_, "INCR", False);
    stamp_ = XInternAtom(display_, "QUORVEL_TIMESTAMP", False);
    XFixesSelectSelectionInput(display_, window_, clipboard_,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XFlush(display_);
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { run(); });
  }

  ~OwnedClipboard() override {
    stopping_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
    if (lost_) return;
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }

  std::int64_t change_count() override { return changes_.load(); }

  std::optional<ClipboardItems> read(std::size_t limit) override {
    std::shared_ptr<ClipboardProvider> provider;
    {
      std::lock_guard lock(mutex_);
      if (owned_ && !provider_) return items_;
      provider = provider_;
      if (!owned_) provider.reset();
    }
    if (provider) {
      auto text = provider->provide("UTF8_STRING");
      if (!text || text->size() > limit) return std::nullopt;
      return ClipboardItems{ClipboardItem{{"UTF8_STRING", std::move(*text)}}};
    }
    return Reader(name_).read_all(limit);
  }

  std::optional<std::int64_t> own_lazily(std::shared_ptr<ClipboardProvider> provider) override {
    if (!provider) return std::nullopt;
    return take_ownership(ClipboardItems{}, std::move(provider));
  }

  bool own_items(const ClipboardItems& items) override {
    if (lost_) return false;
    if (items.empty() || items.front().empty()) {
      std::lock_guard lock(mutex_);
      if (owned_) {
        XSetSelectionOwner(display_, clipboard_, None, owned_time_);
        XFlush(display_);
        owned_ = false;
        provider_.reset();
        items_.clear();
      }
      return true;
    }
    return take_ownership(items, nullptr).has_value();
  }

 private:
  void wake() {
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  }

  // A server timestamp: the time of a zero-length append to our own window's property.
  std::optional<Time> server_time(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t seen = stamps_;
    XChangeProperty(display_, window_, stamp_, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(display_);
    wake();
    if (!changed_.wait_for(lock, kOwnershipTimeout, [&] { return stamps_ != seen || stopping_; }) || stopping_)
      return std::nullopt;
    return stamp_time_;
  }

  std::optional<std::int64_t> take_ownership(ClipboardItems items, std::shared_ptr<ClipboardProvider> provider) {
    std::unique_lock lock(mutex_);
    if (lost_) return std::nullopt;
    const auto time = server_time(lock);
    if (!time) return std::nullopt;
    items_ = std::move(items);
    provider_ = std::move(provider);
    owned_ = true;
    owned_time_ = *time;
    own_version_.reset();
    XSetSelectionOwner(display_, clipboard_, window_, *time);
    const bool ours = XGetSelectionOwner(display_, clipboard_) == window_;
    XFlush(display_);
    wake();
    if (!ours) {
      owned_ = false;
      provider_.reset();
      items_.clear();
      return std::nullopt;
    }
    if (!changed_.wait_for(lock, kOwnershipTimeout, [&] { return own_version_.has_value() || stopping_; }) ||
        !own_version_)
      return std::nullopt;
    return own_version_;
  }

  // What a requestor gets for `target`: the data with its type and format, or nothing.
  std::optional<TypedData> answer(Atom target) {
    std::shared_ptr<ClipboardProvider> provider;
    ClipboardItems items;
    Time time = CurrentTime;
    {
      std::lock_guard lock(mutex_);
      if (!owned_) return std::nullopt;
      provider = provider_;
      items = items_;
      time = owned_time_;
    }
    const std::string name = atom_name(display_, target);
    TypedData data;
    data.target = name;
    if (target == timestamp_) {
      data.type = "INTEGER";
      data.format = 32;
      const auto value = static_cast<std::uint32_t>(time);
      data.bytes.assign(reinterpret_cast<const char*>(&value), 4);
      return data;
    }
    if (target == targets_) {
      std::vector<Atom> atoms{targets_, timestamp_};
      if (provider) {
        atoms.push_back(utf8_);
        atoms.push_back(plain_utf8_);
      } else if (!items.empty()) {
        for (const auto& [key, bytes] : items.front())
          atoms.push_back(XInternAtom(display_, from_key(key, bytes).target.c_str(), False));
      }
      data.type = "ATOM";
      data.format = 32;
      for (const Atom atom : atoms) {
        const auto value = static_cast<std::uint32_t>(atom);
        data.bytes.append(reinterpret_cast<const char*>(&value), 4);
      }
      return data;
    }
    if (provider) {
      if (target != utf8_ && target != plain_utf8_) return std::nullopt;
      auto text = provider->provide(name);
      if (!text) return std::nullopt;
      data.type = name;
      data.bytes = std::move(*text);
      return data;
    }
    if (items.empty()) return std::nullopt;
    for (const auto& [key, bytes] : items.front()) {
      TypedData stored = from_key(key, bytes);
      if (stored.target == name) return stored;
    }
    return std::nullopt;
  }

  void put_property(Window requestor, Atom property, Atom type, int format, const std::string& bytes,
                    std::size_t offset, std::size_t length) {
    int items = 0;
    const auto data = unpacked(bytes.substr(offset, length), format, items);
    XChangeProperty(display_, requestor, property, type, format, PropModeReplace, data.data(), items);
  }

  void on_request(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    const Atom property = request.property == None ? request.target : request.property;
    if (request.selection == clipboard_) {
      if (auto data = answer(request.target)) {
        const Atom type = XInternAtom(display_, data->type.c_str(), False);
        if (data->bytes.size() > kIncrChunk * 4) {
          // INCR: announce the size, then one chunk per deletion of the property.
          const long size = static_cast<long>(data->bytes.size());
          XSelectInput(display_, request.requestor, PropertyChangeMask);
          XChangeProperty(display_, request.requestor, property, incr_, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&size), 1);
          transfers_.push_back({request.requestor, property, type, data->format, std::move(data->bytes), 0});
        } else {
          put_property(request.requestor, property, type, data->format, data->bytes, 0, data->bytes.size());
        }
        reply.property = property;
      }
    }
    XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(display_);
  }

  void on_property_deleted(const XPropertyEvent& event) {
    for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
      if (it->requestor != event.window || it->property != event.atom) continue;
      const std::size_t length = std::min(kIncrChunk, it->bytes.size() - it->offset);
      put_property(it->requestor, it->property, it->type, it->format, it->bytes, it->offset, length);
      XFlush(display_);
      if (length == 0) {
        XSelectInput(display_, it->requestor, NoEventMask);
        transfers_.erase(it);
      } else {
        it->offset += length;
      }
      return;
    }
  }

  void on_event(XEvent& event) {
    if (event.type == fixes_event_ + XFixesSelectionNotify) {
      const auto& notice = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
      if (notice.selection != clipboard_) return;
      const std::int64_t count = ++changes_;
      std::lock_guard lock(mutex_);
      if (notice.owner == window_ && notice.selection_timestamp == owned_time_) own_version_ = count;
      changed_.notify_all();
      return;
    }
    switch (event.type) {
      case SelectionRequest: on_request(event.xselectionrequest); break;
      case SelectionClear:
        if (event.xselectionclear.selection == clipboard_) {
          std::lock_guard lock(mutex_);
          if (event.xselectionclear.time >= owned_time_) {
            owned_ = false;
            provider_.reset();
            items_.clear();
          }
        }
        break;
      case PropertyNotify:
        if (event.xproperty.window == window_ && event.xproperty.atom == stamp_) {
          std::lock_guard lock(mutex_);
          stamp_time_ = event.xproperty.time;
          ++stamps_;
          changed_.notify_all();
        } else if (event.xproperty.state == PropertyDelete) {
          on_property_deleted(event.xproperty);
        }
        break;
      default: break;
    }
  }

  void run() {
    ::pthread_setname_np(::pthread_self(), "qv-x11-clipboard");
    std::array<pollfd, 2> fds{pollfd{ConnectionNumber(display_), POLLIN, 0}, pollfd{wake_[0], POLLIN, 0}};
    while (!stopping_ && !lost_) {
      while (!stopping_ && !lost_ && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        on_event(event);
      }
      if (stopping_) break;
      ::poll(fds.data(), fds.size(), 50);
      if (fds[1].revents & POLLIN) {
        char buffer[16];
        while (::read(wake_[0], buffer, sizeof buffer) > 0) {
        }
      }
    }
  }

  Display* const display_;
  const std::string name_;
  const int fixes_event_;
  Window window_ = None;
  Atom clipboard_ = None;
  Atom targets_ = None;
  Atom timestamp_ = None;
  Atom utf8_ = None;
  Atom plain_utf8_ = None;
  Atom incr_ = None;
  Atom stamp_ = None;

  std::atomic<std::int64_t> changes_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> lost_{false};
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::vector<Transfer> transfers_;  // event thread only

  std::mutex mutex_;
  std::condition_variable changed_;
  bool owned_ = false;
  Time owned_time_ = CurrentTime;
  ClipboardItems items_;
  std::shared_ptr<ClipboardProvider> provider_;
  std::optional<std::int64_t> own_version_;
  Time stamp_time_ = CurrentTime;
  std::uint64_t stamps_ = 0;
};

}  // namespace

std::unique_ptr<X11Clipboard> X11Clipboard::open(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return nullptr;
  int event_base = 0;
  int error_base = 0;
  if (!XFixesQueryExtension(display, &event_base, &error_base)) {
    XCloseDisplay(display);
    return nullptr;
  }
  int major = 5;
  int minor = 0;
  XFixesQueryVersion(display, &major, &minor);
  return std::make_unique<OwnedClipboard>(display, display_name, event_base);
}

}  // namespace quorvel::native::x11
