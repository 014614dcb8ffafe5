/*
 * Owns the CLIPBOARD selection on one connection and reads other owners' data over a second,
 * short-lived one. An event thread answers requests, feeds INCR transfers and counts owner
 * changes. Callers on other threads change the ownership state under mutex_, send their request
 * and wait on changed_ until the event thread has seen the server's reply. What is read is keyed
 * by target, type and format, so that a snapshot can later be served again as it was.
 */
#include "native/desktop/x11/x11_clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "base/mutex.hpp"
#include "native/desktop/x11/selection_data.hpp"
#include "native/desktop/x11/x11_windows.hpp"

namespace quorvel::native::x11 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Outcome = ClipboardSnapshot::Outcome;

// Bounds each wait for the event thread. Taking ownership waits twice, for the timestamp and for
// the change notice, so it can last about two seconds.
constexpr std::chrono::milliseconds kOwnershipTimeout{1000};

// None is answered here, because asking the server for its name would raise a BadAtom error. An
// atom without a name also gives an empty string, which read_all skips.
std::string atom_name(Display* display, Atom atom) {
  if (atom == None) return {};
  char* name = XGetAtomName(display, atom);
  if (!name) return {};
  std::string out(name);
  XFree(name);
  return out;
}

// One property of `window`, deleted as it is read: its type, format and packed data.
struct Property {
  Atom type = None;
  int format = 0;
  std::string bytes;
};

// Reads the whole property at once; the length counts 4-byte units, so LONG_MAX / 4 is the largest
// that stays in range as bytes. The server carries out a deletion only when nothing is left
// unread, and that deletion is what asks an INCR owner for more.
std::optional<Property> take_property(Display* display, Window window, Atom property, bool remove) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, LONG_MAX / 4, remove ? True : False, AnyPropertyType, &type,
                         &format, &items, &after, &data) != Success)
    return std::nullopt;
  Property out{type, format, type == None ? std::string() : packed_items(data, items, format)};
  if (data) XFree(data);
  // A property that does not exist gives nothing, while one that exists with no data gives an
  // empty Property. INCR needs the difference: an empty value is its end mark.
  if (type == None) return std::nullopt;
  return out;
}

// A short-lived connection that reads the clipboard of another owner.
class Reader {
 public:
  explicit Reader(const std::string& display_name) : display_(XOpenDisplay(display_name.c_str())) {
    if (!display_) return;
    XSetIOErrorExitHandler(
        display_, [](Display*, void* self) { static_cast<Reader*>(self)->lost_ = true; }, this);
    // The window is never mapped. It exists to be named as requestor and to hold the property that
    // answers are written to; its property events are selected before any request, so no INCR
    // chunk goes unnoticed.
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
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // All or nothing: the first target that fails ends the read with its outcome and no data.
  // `limit` bounds the sum of the targets and `deadline` covers all conversions together. When
  // nobody owns the clipboard, a default snapshot comes back.
  ClipboardSnapshot read_all(std::size_t limit, Clock::time_point deadline) {
    if (!display_) return {Outcome::Unreadable, {}};
    if (XGetSelectionOwner(display_, clipboard_) == None) return {};
    TypedData targets;
    if (const Outcome got = convert(targets_, limit, deadline, targets); got != Outcome::Read) return {got, {}};
    if (targets.format != 32) return {Outcome::Unreadable, {}};
    ClipboardItem item;
    std::size_t total = 0;
    std::size_t converted = 0;
    for (const std::uint32_t atom : target_atoms(targets.bytes)) {
      const std::string name = atom_name(display_, atom);
      if (name.empty() || meta_target(name)) continue;
      // Meta targets and nameless atoms were skipped above and do not count; one target beyond
      // kMostTargets makes the whole clipboard unreadable rather than cutting the list short.
      if (++converted > kMostTargets) return {Outcome::Unreadable, {}};
      TypedData data;
      // Each target may use what the earlier ones left: with a limit of 1000 and 600 bytes read,
      // the next gets 400. A result within its limit keeps `total` at or below `limit`, so the
      // subtraction cannot wrap.
      if (const Outcome got = convert(atom, limit - total, deadline, data); got != Outcome::Read) return {got, {}};
      total += data.bytes.size();
      item.emplace_back(snapshot_key(name, data.type, data.format), std::move(data.bytes));
    }
    if (item.empty()) return {};
    return {Outcome::Read, ClipboardItems{std::move(item)}};
  }

 private:
  // Waits for the next event matching `wanted`, up to the deadline.
  bool next_event(XEvent& event, Clock::time_point deadline, const std::function<bool(const XEvent&)>& wanted) {
    for (;;) {
      if (lost_) return false;
      // Xlib's own queue is emptied before polling, since poll sees only the socket and would
      // sleep on an event already read into memory. Events that do not match are dropped.
      while (!lost_ && XPending(display_) > 0) {
        XNextEvent(display_, &event);
        if (wanted(event)) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(std::min<long long>(left + 1, INT_MAX)));
    }
  }

  // The whole data of one target, within `limit` bytes; an INCR transfer is read to its end even
  // when it turns out too large.
  Outcome convert(Atom target, std::size_t limit, Clock::time_point deadline, TypedData& out) {
    // A value left by an earlier conversion is removed first, so that it cannot be taken for this
    // answer.
    XDeleteProperty(display_, window_, property_);
    XConvertSelection(display_, clipboard_, target, property_, window_, CurrentTime);
    XFlush(display_);
    XEvent event;
    if (!next_event(event, deadline, [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == window_ && e.xselection.target == target;
        }))
      return Outcome::TimedOut;
    // A reply with no property is the owner's way of refusing the target.
    if (event.xselection.property == None) return Outcome::Unreadable;
    auto first = take_property(display_, window_, property_, true);
    if (!first) return Outcome::Unreadable;
    if (first->type != incr_) {
      if (first->bytes.size() > limit) return Outcome::TooLarge;
      out = {{}, atom_name(display_, first->type), first->format, std::move(first->bytes)};
      return Outcome::Read;
    }
    // INCR: deleting the announcement asked for the first chunk; every new value of the property is
    // the next one, and an empty one ends the transfer.
    XFlush(display_);
    IncrAssembly assembly(limit);
    for (;;) {
      // Our own deletions also raise PropertyNotify on this window, hence the test for a new
      // value. The announcement's event came ahead of SelectionNotify and was dropped by the first
      // wait, so the next match is the first real chunk.
      if (!next_event(event, deadline, [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == property_ &&
                   e.xproperty.state == PropertyNewValue;
          }))
        return Outcome::TimedOut;
      auto chunk = take_property(display_, window_, property_, true);
      XFlush(display_);
      // A property that is gone, or a second INCR announcement in place of data, ends the read;
      // neither can be joined to the chunks so far.
      if (!chunk || chunk->type == incr_) return Outcome::Unreadable;
      if (assembly.take(atom_name(display_, chunk->type), chunk->format, chunk->bytes)) break;
    }
    if (assembly.too_large()) return Outcome::TooLarge;
    out = assembly.take_result();
    return Outcome::Read;
  }

  Display* display_;
  bool lost_ = false;
  Window window_ = None;
  Atom clipboard_ = None;
  Atom property_ = None;
  Atom incr_ = None;
  Atom targets_ = None;
};

// One type of what we serve: its data shared with every transfer of it.
struct Served {
  // `target` is what a requestor asks for and `type` is what the answer's property is marked with.
  // They can differ: TIMESTAMP is answered as INTEGER.
  std::string target;
  std::string type;
  int format = 8;
  std::shared_ptr<const std::string> data;
};

// Takes the first item only. Keys that cannot be parsed are dropped, and so are meta targets,
// which answer() makes up itself. The bytes are copied once, here; later copies of a Served share
// them.
std::vector<Served> served_of(const ClipboardItems& items) {
  std::vector<Served> out;
  if (items.empty()) return out;
  for (const auto& [key, bytes] : items.front()) {
    auto parts = parse_snapshot_key(key);
    if (!parts || meta_target(parts->target)) continue;
    out.push_back(
        {std::move(parts->target), std::move(parts->type), parts->format, std::make_shared<const std::string>(bytes)});
  }
  return out;
}

// hand_over moves Idle to Waiting, the event thread moves Waiting to Done or Refused, and
// hand_over returns to Idle. A reply that arrives after the wait timed out finds Idle and changes
// nothing.
enum class Handover { Idle, Waiting, Done, Refused };

class OwnedClipboard final : public X11Clipboard {
 public:
  OwnedClipboard(Display* display, std::string display_name, int fixes_event, TransferLimits limits)
      : display_(display), name_(std::move(display_name)), fixes_event_(fixes_event), transfers_(limits) {
    XSetIOErrorExitHandler(
        display_, [](Display*, void* self) { static_cast<OwnedClipboard*>(self)->lost_ = true; }, this);
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(display_, window_, PropertyChangeMask);
    clipboard_ = XInternAtom(display_, "CLIPBOARD", False);
    targets_ = XInternAtom(display_, "TARGETS", False);
    timestamp_ = XInternAtom(display_, "TIMESTAMP", False);
    multiple_ = XInternAtom(display_, "MULTIPLE", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    plain_utf8_ = XInternAtom(display_, "text/plain;charset=utf-8", False);
    incr_ = XInternAtom(display_, "INCR", False);
    stamp_ = XInternAtom(display_, "QUORVEL_TIMESTAMP", False);
    manager_ = XInternAtom(display_, "CLIPBOARD_MANAGER", False);
    save_targets_ = XInternAtom(display_, "SAVE_TARGETS", False);
    save_property_ = XInternAtom(display_, "QUORVEL_SAVE_TARGETS", False);
    // Reports each change of owner, ours included, and also an owner whose window or connection
    // goes away. These notices are what change_count counts.
    XFixesSelectSelectionInput(display_, window_, clipboard_,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XFlush(display_);
    // Non-blocking at both ends: the event thread can drain the pipe until it is empty, and wake()
    // cannot hang on a full one. If the pipe cannot be made, poll ignores the descriptor -1 and
    // wake() does nothing.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    // The thread starts last because it uses the window, the atoms and the pipe set up above.
    thread_ = std::thread([this] { run(); });
  }

  ~OwnedClipboard() override {
    // The flag is set before the wake-up, so the thread finds it when poll returns. The pipe and
    // the connection are closed after the join, since the thread uses both until it ends.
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

  // Reads a copy of the count, because transfers_ itself belongs to the event thread.
  std::size_t pending_transfers() const override { return pending_.load(); }

  // Our own content is answered from memory, without the server: copied under the lock, or asked
  // from the provider after the lock is released, so that a slow provider does not hold up the
  // event thread. Only another owner's content goes through a Reader, and only then does `within`
  // start to run.
  ClipboardSnapshot read(std::size_t limit, std::chrono::milliseconds within) override {
    std::shared_ptr<ClipboardProvider> provider;
    ClipboardItem own;
    {
      MutexLock lock(mutex_);
      if (owned_) {
        provider = provider_;
        std::size_t total = 0;
        for (const Served& served : served_) {
          total += served.data->size();
          if (total > limit) return {Outcome::TooLarge, {}};
          own.emplace_back(snapshot_key(served.target, served.type, served.format), *served.data);
        }
      }
    }
    if (provider) {
      auto text = provider->provide("UTF8_STRING");
      if (!text) return {Outcome::Unreadable, {}};
      if (text->size() > limit) return {Outcome::TooLarge, {}};
      return {Outcome::Read, ClipboardItems{ClipboardItem{{"UTF8_STRING", std::move(*text)}}}};
    }
    if (!own.empty()) return {Outcome::Read, ClipboardItems{std::move(own)}};
    {
      MutexLock lock(mutex_);
      // Ownership may have been gained since the first look; a default snapshot is then returned
      // and no Reader is opened.
      if (owned_) return {};
    }
    return Reader(name_).read_all(limit, Clock::now() + within);
  }

  // The number answered is the change count of our own takeover, so a caller can recognise that
  // change and tell later ones from it.
  std::optional<std::int64_t> own_lazily(std::shared_ptr<ClipboardProvider> provider) override {
    if (!provider) return std::nullopt;
    return take_ownership({}, std::move(provider));
  }

  bool own_items(const ClipboardItems& items) override {
    if (lost_) return false;
    std::vector<Served> served = served_of(items);
    if (served.empty()) {
      MutexLock lock(mutex_);
      if (owned_) {
        // Gives the clipboard up with the time at which we took it. The server ignores a request
        // older than the selection's last change, so an owner that came after us is not pushed
        // out. If we own nothing, clearing succeeds without a request.
        XSetSelectionOwner(display_, clipboard_, None, owned_time_);
        XFlush(display_);
        owned_ = false;
        provider_.reset();
        served_.clear();
      }
      return true;
    }
    return take_ownership(std::move(served), nullptr).has_value();
  }

  // Asks the clipboard manager to keep our content, and waits. The wait releases mutex_, which it
  // must: the manager fetches each target from us meanwhile, and answer() needs the lock. True
  // only when the manager confirmed in time.
  bool hand_over(std::chrono::milliseconds within) override {
    MutexLock lock(mutex_);
    if (lost_ || !owned_ || XGetSelectionOwner(display_, manager_) == None) return false;
    // What is to be kept: every target we offer (the manager asks for them in turn).
    std::vector<long> atoms;
    if (provider_) {
      atoms = {static_cast<long>(utf8_), static_cast<long>(plain_utf8_)};
    } else {
      for (const Served& served : served_)
        atoms.push_back(static_cast<long>(XInternAtom(display_, served.target.c_str(), False)));
    }
    XChangeProperty(display_, window_, save_property_, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
    // Set before the request goes out, so that the event thread accepts the reply however soon it
    // comes.
    handover_ = Handover::Waiting;
    XConvertSelection(display_, manager_, save_targets_, save_property_, window_, owned_time_);
    XFlush(display_);
    wake();
    (void)changed_.wait_for(mutex_, within,
                            [&]() QV_REQUIRES(mutex_) { return handover_ != Handover::Waiting || stopping_ || lost_; });
    const bool kept = handover_ == Handover::Done;
    handover_ = Handover::Idle;
    return kept;
  }

 private:
  // Needed even when the server has sent something: a round trip on another thread can pull events
  // from the socket into Xlib's queue, where the event thread's poll does not see them. The byte
  // makes it look at the queue again.
  void wake() {
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  }

  // A server timestamp: the time of a zero-length append to our own window's property.
  std::optional<Time> server_time_locked() QV_REQUIRES(mutex_) {
    // Waiting for the counter to move, not for a new time, also works when two stamps carry the
    // same millisecond. The wait releases mutex_, so the caller's view of the guarded state may be
    // out of date afterwards.
    const std::uint64_t seen = stamps_;
    XChangeProperty(display_, window_, stamp_, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(display_);
    wake();
    if (!changed_.wait_for(mutex_, kOwnershipTimeout,
                           [&]() QV_REQUIRES(mutex_) { return stamps_ != seen || stopping_; }) ||
        stopping_)
      return std::nullopt;
    return stamp_time_;
  }

  std::optional<std::int64_t> take_ownership(std::vector<Served> served, std::shared_ptr<ClipboardProvider> provider) {
    MutexLock lock(mutex_);
    if (lost_) return std::nullopt;
    const auto time = server_time_locked();
    if (!time) return std::nullopt;
    // The content is in place before the server names us owner, because requests may follow at
    // once. own_version_ is cleared first, so the wait below cannot end on an earlier takeover's
    // number.
    served_ = std::move(served);
    provider_ = std::move(provider);
    owned_ = true;
    owned_time_ = *time;
    own_version_.reset();
    XSetSelectionOwner(display_, clipboard_, window_, *time);
    // XSetSelectionOwner reports nothing when the server ignores it, for instance because a newer
    // owner exists. Asking for the owner is how a failed attempt is noticed, and the state is then
    // undone.
    const bool ours = XGetSelectionOwner(display_, clipboard_) == window_;
    XFlush(display_);
    wake();
    if (!ours) {
      owned_ = false;
      provider_.reset();
      served_.clear();
      return std::nullopt;
    }
    if (!changed_.wait_for(mutex_, kOwnershipTimeout,
                           [&]() QV_REQUIRES(mutex_) { return own_version_.has_value() || stopping_; }) ||
        !own_version_)
      return std::nullopt;
    return own_version_;
  }

  // What a requestor gets for `target`, or nothing. Event thread; calls the provider unlocked.
  std::optional<Served> answer(Atom target) {
    std::shared_ptr<ClipboardProvider> provider;
    std::vector<Served> served;
    Time time = CurrentTime;
    {
      MutexLock lock(mutex_);
      if (!owned_) return std::nullopt;
      provider = provider_;
      served = served_;  // shares the data
      time = owned_time_;
    }
    const auto packed_atoms = [](const std::vector<Atom>& atoms) {
      std::string bytes;
      for (const Atom atom : atoms) {
        // An Atom is a long, 8 bytes on a 64-bit system, but 32-bit property data is kept here as
        // 4 bytes per item. put_property widens it again for Xlib.
        const auto value = static_cast<std::uint32_t>(atom);
        bytes.append(reinterpret_cast<const char*>(&value), 4);
      }
      return bytes;
    };
    if (target == timestamp_) {
      const auto value = static_cast<std::uint32_t>(time);
      return Served{"TIMESTAMP", "INTEGER", 32,
                    std::make_shared<const std::string>(reinterpret_cast<const char*>(&value), 4)};
    }
    if (target == targets_) {
      // These three are offered whatever the content is. MULTIPLE never gets this far as a request
      // of its own: on_request sends it to serve_multiple.
      std::vector<Atom> atoms{targets_, timestamp_, multiple_};
      if (provider) {
        atoms.push_back(utf8_);
        atoms.push_back(plain_utf8_);
      } else {
        for (const Served& one : served) {
          const Atom atom = XInternAtom(display_, one.target.c_str(), False);
          // Several entries can share a target and differ in type or format; the target is listed
          // once, and the lookup at the end answers with the first of them.
          if (std::find(atoms.begin(), atoms.end(), atom) == atoms.end()) atoms.push_back(atom);
        }
      }
      return Served{"TARGETS", "ATOM", 32, std::make_shared<const std::string>(packed_atoms(atoms))};
    }
    const std::string name = atom_name(display_, target);
    if (provider) {
      // A provider offers text under two names and is asked only for these. The answer's type
      // repeats the name that was requested.
      if (target != utf8_ && target != plain_utf8_) return std::nullopt;
      auto text = provider->provide(name);
      if (!text) return std::nullopt;
      return Served{name, name, 8, std::make_shared<const std::string>(std::move(*text))};
    }
    for (const Served& one : served)
      if (one.target == name) return one;
    return std::nullopt;
  }

  void put_property(Window requestor, Atom property, Atom type, int format, std::string_view bytes) {
    // `items` counts units of the format, not bytes: 8 bytes at format 32 are 2 items. Empty bytes
    // still write the property, with length zero, which is how an INCR transfer ends.
    int items = 0;
    const auto data = xlib_items(bytes, format, items);
    XChangeProperty(display_, requestor, property, type, format, PropModeReplace, data.data(), items);
  }

  // Event thread: which requestor windows we watch (property deletions and their end).
  void watch(Window requestor, bool on) {
    // An event mask belongs to one client and one window, so this leaves the requestor's own
    // selection alone. It also replaces our earlier mask, which is why it is switched off only
    // when no transfer to that window remains.
    XSelectInput(display_, requestor, on ? PropertyChangeMask | StructureNotifyMask : NoEventMask);
  }

  // Writes the answer of `target` into the requestor's property; false when there is none.
  bool serve(Window requestor, Atom target, Atom property) {
    auto data = answer(target);
    if (!data) return false;
    const Atom type = XInternAtom(display_, data->type.c_str(), False);
    // Up to four chunks go out in a single write. With the default chunk of 65536 bytes the border
    // is 262144: that size is written whole, and one byte more starts an INCR transfer.
    if (data->data->size() <= transfers_.limits().chunk * 4) {
      put_property(requestor, property, type, data->format, *data->data);
      return true;
    }
    // INCR: announce the size, then one chunk per deletion of the property.
    const bool watched = transfers_.serving(requestor);
    if (transfers_.start(requestor, property, type, data->format, data->data, Clock::now()) ==
        OutgoingTransfers::Start::Refused) {
      if (watched && !transfers_.serving(requestor)) watch(requestor, false);
      return false;
    }
    // Watching begins before the announcement is written, or the requestor could delete it before
    // we listen and the transfer would stand still until its deadline.
    if (!watched) watch(requestor, true);
    const long size = static_cast<long>(std::min<std::size_t>(data->data->size(), LONG_MAX));
    XChangeProperty(display_, requestor, property, incr_, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    return true;
  }

  // MULTIPLE: the property holds (target, property) pairs; a pair that cannot be served gets None.
  bool serve_multiple(Window requestor, Atom property) {
    // Read without deleting, since the same property carries the results back to the requestor.
    auto pairs = take_property(display_, requestor, property, false);
    if (!pairs || pairs->format != 32) return false;
    std::string answered = pairs->bytes;
    // A pair is two 4-byte atoms, so 24 bytes hold three pairs, and of 12 bytes only the first 8
    // are used. The values are copied out with memcpy because string data promises no alignment.
    for (std::size_t at = 0; at + 8 <= answered.size(); at += 8) {
      std::uint32_t target = 0;
      std::uint32_t into = 0;
      std::memcpy(&target, answered.data() + at, 4);
      std::memcpy(&into, answered.data() + at + 4, 4);
      if (into == None || target == multiple_ || !serve(requestor, target, into)) {
        const std::uint32_t none = None;
        std::memcpy(answered.data() + at + 4, &none, 4);
      }
    }
    put_property(requestor, property, pairs->type, 32, answered);
    return true;
  }

  void on_request(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    // None means refusal and stays unless something was written. A request for another selection
    // is refused as well, so a requestor gets its reply in every case and need not wait for a
    // time-out.
    reply.property = None;
    // Old clients may leave the property out, and by convention the target's name then serves as
    // the property. MULTIPLE cannot fall back on that, as its property has to carry the list of
    // pairs.
    const Atom property = request.property == None ? request.target : request.property;
    if (request.selection == clipboard_) {
      const bool served = request.target == multiple_
                              ? request.property != None && serve_multiple(request.requestor, property)
                              : serve(request.requestor, request.target, property);
      if (served) reply.property = property;
    }
    XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(display_);
    pending_ = transfers_.size();
  }

  void on_property_deleted(const XPropertyEvent& event) {
    // Deletions that belong to no transfer, such as a requestor tidying up after a small answer,
    // find nothing here and end at once.
    const auto chunk = transfers_.next(event.window, event.atom, Clock::now());
    if (!chunk) return;
    put_property(event.window, event.atom, static_cast<Atom>(chunk->type), chunk->format,
                 std::string_view(*chunk->data).substr(chunk->offset, chunk->length));
    // The empty chunk has ended this transfer, but the same window may still be receiving another
    // one on a different property.
    if (chunk->last() && !transfers_.serving(event.window)) watch(event.window, false);
    XFlush(display_);
    pending_ = transfers_.size();
  }

  void expire_transfers() {
    if (!transfers_.next_deadline()) return;
    const auto ended = transfers_.expire(Clock::now());
    for (const std::uint64_t requestor : ended) watch(static_cast<Window>(requestor), false);
    if (!ended.empty()) XFlush(display_);
    pending_ = transfers_.size();
  }

  void on_event(XEvent& event) {
    // Extension events are numbered from a base known only at run time, so they cannot be a case
    // in the switch below.
    if (event.type == fixes_event_ + XFixesSelectionNotify) {
      const auto& notice = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
      if (notice.selection != clipboard_) return;
      const std::int64_t count = ++changes_;
      MutexLock lock(mutex_);
      // Both owner and time must match, so a notice about an earlier takeover of ours is counted
      // but does not end the wait for the current one.
      if (notice.owner == window_ && notice.selection_timestamp == owned_time_) own_version_ = count;
      changed_.notify_all();
      return;
    }
    switch (event.type) {
      case SelectionRequest: on_request(event.xselectionrequest); break;
      case SelectionClear:
        if (event.xselectionclear.selection == clipboard_) {
          MutexLock lock(mutex_);
          // A clear that belongs to an earlier ownership can arrive after we took the clipboard
          // again. With owned_time_ at 5000, a clear stamped 4900 is ignored and the new content
          // stays.
          if (event.xselectionclear.time >= owned_time_) {
            owned_ = false;
            provider_.reset();
            served_.clear();
          }
        }
        break;
      case SelectionNotify:
        if (event.xselection.requestor == window_ && event.xselection.selection == manager_ &&
            event.xselection.target == save_targets_) {
          MutexLock lock(mutex_);
          if (handover_ == Handover::Waiting)
            handover_ = event.xselection.property != None ? Handover::Done : Handover::Refused;
          changed_.notify_all();
        }
        break;
      case DestroyNotify:
        // The window is gone, so its transfers are dropped without changing the event mask on it.
        transfers_.forget_requestor(event.xdestroywindow.window);
        pending_ = transfers_.size();
        break;
      case PropertyNotify:
        if (event.xproperty.window == window_ && event.xproperty.atom == stamp_) {
          MutexLock lock(mutex_);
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

  // Blocks on the connection while idle; wakes only for events, a wake-up from another thread or
  // the deadline of a pending transfer.
  void run() {
    ::pthread_setname_np(::pthread_self(), "qv-x11-clipboard");
    std::array<pollfd, 2> fds{pollfd{ConnectionNumber(display_), POLLIN, 0}, pollfd{wake_[0], POLLIN, 0}};
    while (!stopping_ && !lost_) {
      // The queue is emptied before each poll, for events already held by Xlib would not wake it.
      while (!stopping_ && !lost_ && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        on_event(event);
      }
      if (stopping_ || lost_) break;
      expire_transfers();
      int timeout = -1;
      if (const auto deadline = transfers_.next_deadline()) {
        // Rounded up, so that poll does not return just before the deadline and spin: 0.3 ms left
        // wait 1 ms. A deadline already past is negative and becomes 0; with no transfer pending
        // the wait has no end.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) {
        char buffer[16];
        // Several wake-ups may have piled up; all are taken at once, since one pass over the queue
        // and the flags serves them all.
        while (::read(wake_[0], buffer, sizeof buffer) > 0) {}
      }
      if (fds[0].revents & (POLLHUP | POLLERR)) XPending(display_);  // reports the loss
    }
  }

  Display* const display_;
  const std::string name_;
  const int fixes_event_;
  Window window_ = None;
  Atom clipboard_ = None;
  Atom targets_ = None;
  Atom timestamp_ = None;
  Atom multiple_ = None;
  Atom utf8_ = None;
  Atom plain_utf8_ = None;
  Atom incr_ = None;
  Atom stamp_ = None;
  Atom manager_ = None;
  Atom save_targets_ = None;
  Atom save_property_ = None;

  std::atomic<std::int64_t> changes_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> lost_{false};
  std::atomic<std::size_t> pending_{0};
  int wake_[2] = {-1, -1};
  std::thread thread_;
  OutgoingTransfers transfers_;  // event thread only

  Mutex mutex_;
  // Shared by waits for a timestamp, a takeover and a handover, hence notify_all: waking a single
  // waiter could pick one whose condition has not changed.
  ConditionVariable changed_;
  bool owned_ QV_GUARDED_BY(mutex_) = false;
  Time owned_time_ QV_GUARDED_BY(mutex_) = CurrentTime;
  std::vector<Served> served_ QV_GUARDED_BY(mutex_);
  std::shared_ptr<ClipboardProvider> provider_ QV_GUARDED_BY(mutex_);
  std::optional<std::int64_t> own_version_ QV_GUARDED_BY(mutex_);
  Time stamp_time_ QV_GUARDED_BY(mutex_) = CurrentTime;
  std::uint64_t stamps_ QV_GUARDED_BY(mutex_) = 0;
  Handover handover_ QV_GUARDED_BY(mutex_) = Handover::Idle;
};

}  // namespace

std::unique_ptr<X11Clipboard> X11Clipboard::open(const std::string& display_name, TransferLimits limits) {
  install_x11_error_handlers();
  Display* display = XOpenDisplay(display_name.c_str());
  if (!display) return nullptr;
  int event_base = 0;
  int error_base = 0;
  // Without XFixes there would be no notice of owner changes, on which both change_count and
  // take_ownership depend, so opening fails.
  if (!XFixesQueryExtension(display, &event_base, &error_base)) {
    XCloseDisplay(display);
    return nullptr;
  }
  int major = 5;
  int minor = 0;
  // The extension expects the client to state its version before it uses other requests, so this
  // comes ahead of the constructor, which selects the selection events.
  XFixesQueryVersion(display, &major, &minor);
  return std::make_unique<OwnedClipboard>(display, display_name, event_base, limits);
}

}  // namespace quorvel::native::x11
