/*
 * Answers process, accessibility, window and image queries from state that the setters fill in,
 * all behind one mutex. Element queries pass through read, which copies the element under the lock
 * and sleeps for its latency after letting go, so a slow element does not hold up other threads.
 * Elements refer to each other by id, and window_of and children add a reference for each id they
 * hand out, which the caller gives back through release. The recognizer and the encoder are
 * likewise copied out before they run.
 */
#include "native/desktop/sim_capture_desktop.hpp"

#include <thread>

#include "base/text.hpp"

namespace quorvel::native {
namespace {

// A negative offset is turned away first, because the cast to size_t would make it a huge
// position.
std::optional<std::size_t> utf16_offset(std::string_view s, std::int64_t units) {
  if (units < 0) return std::nullopt;
  return text::byte_offset_of_utf16(s, static_cast<std::size_t>(units));
}

}  // namespace

void SimCaptureDesktop::set_current_process_id(std::int32_t pid) {
  MutexLock lock(mutex_);
  current_pid_ = pid;
}
void SimCaptureDesktop::add_process(RunningProcess process) {
  MutexLock lock(mutex_);
  processes_[process.pid] = process;
}
void SimCaptureDesktop::set_frontmost(std::optional<std::int32_t> pid) {
  MutexLock lock(mutex_);
  frontmost_ = pid;
}
void SimCaptureDesktop::quit(std::int32_t pid) {
  MutexLock lock(mutex_);
  processes_.erase(pid);
}
// The pid stays and launch_time moves on by one, so a caller that remembers both can tell the new
// process from the old.
void SimCaptureDesktop::relaunch(std::int32_t pid) {
  MutexLock lock(mutex_);
  processes_[pid].launch_time += 1;
}
void SimCaptureDesktop::set_secure_input(bool on) {
  MutexLock lock(mutex_);
  secure_input_ = on;
}
void SimCaptureDesktop::set_accessibility_trusted(bool trusted) {
  MutexLock lock(mutex_);
  trusted_ = trusted;
}
void SimCaptureDesktop::set_screen_capture_allowed(bool allowed) {
  MutexLock lock(mutex_);
  screen_allowed_ = allowed;
}

// Ids count up from 1, which leaves 0 free to mean no element. An id exists only once its element
// is added, so add children and windows before the elements that name them, or link them later
// with update_element.
ElementId SimCaptureDesktop::add_element(SimCaptureElement element) {
  MutexLock lock(mutex_);
  const ElementId id = next_id_++;
  elements_[id] = std::move(element);
  return id;
}
// An unknown id makes at() throw before change is called. The callback runs with mutex_ held, so
// it should edit just the element it is given and not call this object.
void SimCaptureDesktop::update_element(ElementId id, const std::function<void(SimCaptureElement&)>& change) {
  MutexLock lock(mutex_);
  change(elements_.at(id));
}
int SimCaptureDesktop::references(ElementId id) const {
  MutexLock lock(mutex_);
  const auto it = references_.find(id);
  return it == references_.end() ? 0 : it->second;
}
void SimCaptureDesktop::set_windows(std::vector<ScreenWindow> windows) {
  MutexLock lock(mutex_);
  windows_ = std::move(windows);
}
void SimCaptureDesktop::set_shareable_latency(std::chrono::milliseconds latency) {
  MutexLock lock(mutex_);
  shareable_latency_ = latency;
}
void SimCaptureDesktop::set_recognizer(Recognizer recognizer) {
  MutexLock lock(mutex_);
  recognizer_ = std::move(recognizer);
}
void SimCaptureDesktop::set_jpeg_encoder(JpegEncoder encoder) {
  MutexLock lock(mutex_);
  jpeg_ = std::move(encoder);
}
std::vector<std::pair<int, int>> SimCaptureDesktop::image_requests() const {
  MutexLock lock(mutex_);
  return image_requests_;
}

std::int32_t SimCaptureDesktop::current_process_id() const {
  MutexLock lock(mutex_);
  return current_pid_;
}
std::optional<RunningProcess> SimCaptureDesktop::running_process(std::int32_t pid) {
  MutexLock lock(mutex_);
  const auto it = processes_.find(pid);
  if (it == processes_.end()) return std::nullopt;
  return it->second;
}
// The pid is looked up at each call, so a frontmost process that has quit yields nothing even
// though frontmost_ still names it.
std::optional<RunningProcess> SimCaptureDesktop::frontmost_process() {
  MutexLock lock(mutex_);
  if (!frontmost_) return std::nullopt;
  const auto it = processes_.find(*frontmost_);
  if (it == processes_.end()) return std::nullopt;
  return it->second;
}
bool SimCaptureDesktop::secure_input_enabled() {
  MutexLock lock(mutex_);
  return secure_input_;
}
bool SimCaptureDesktop::accessibility_trusted() {
  MutexLock lock(mutex_);
  return trusted_;
}
bool SimCaptureDesktop::screen_capture_allowed() {
  MutexLock lock(mutex_);
  return screen_allowed_;
}
bool SimCaptureDesktop::request_screen_capture() { return screen_capture_allowed(); }

void SimCaptureDesktop::retain(ElementId element) {
  MutexLock lock(mutex_);
  if (element != 0) ++references_[element];
}
void SimCaptureDesktop::release(ElementId element) {
  MutexLock lock(mutex_);
  if (element != 0) --references_[element];
}

// The latency is compared with the timeout first: 30 ms against 20 sleeps 20 and returns nothing,
// while 20 against 20 sleeps 20 and answers. An unknown element fails at once. The copy predates
// the sleep, so an update made meanwhile is not seen.
std::optional<SimCaptureElement> SimCaptureDesktop::read(ElementId element, std::chrono::milliseconds timeout) {
  std::optional<SimCaptureElement> found;
  {
    MutexLock lock(mutex_);
    const auto it = elements_.find(element);
    if (it != elements_.end()) found = it->second;
  }
  if (!found) return std::nullopt;
  if (found->latency > timeout) {
    std::this_thread::sleep_for(timeout);
    return std::nullopt;
  }
  if (found->latency.count() > 0) std::this_thread::sleep_for(found->latency);
  return found;
}

std::optional<std::string> SimCaptureDesktop::text_attribute(ElementId element, std::string_view name,
                                                             std::chrono::milliseconds timeout) {
  const auto e = read(element, timeout);
  if (!e) return std::nullopt;
  if (name == "AXRole") return e->role;
  if (name == "AXSubrole") return e->subrole.empty() ? std::nullopt : std::optional(e->subrole);
  if (name == "AXValue") return e->value;
  if (name == "AXSelectedText") return e->selected_text;
  return std::nullopt;
}

std::optional<TextRange> SimCaptureDesktop::selected_range(ElementId element, std::chrono::milliseconds timeout) {
  const auto e = read(element, timeout);
  return e ? e->selection : std::nullopt;
}

// Counts UTF-16 units, not bytes, to match the offsets in TextRange; an emoji of four UTF-8 bytes
// counts as 2.
std::optional<std::int64_t> SimCaptureDesktop::character_count(ElementId element, std::chrono::milliseconds timeout) {
  const auto e = read(element, timeout);
  if (!e || !e->value) return std::nullopt;
  return static_cast<std::int64_t>(text::utf16_length(*e->value));
}

std::optional<std::string> SimCaptureDesktop::string_for_range(ElementId element, TextRange range,
                                                               std::chrono::milliseconds timeout) {
  const auto e = read(element, timeout);
  if (!e || !e->value) return std::nullopt;
  // Both ends are converted from UTF-16 units to bytes before cutting. In "é!" location 1 and
  // length 1 give bytes 2 and 3, hence "!".
  const auto from = utf16_offset(*e->value, range.location);
  const auto to = utf16_offset(*e->value, range.location + range.length);
  if (!from || !to) return std::nullopt;
  return e->value->substr(*from, *to - *from);
}

ElementId SimCaptureDesktop::window_of(ElementId element, std::chrono::milliseconds timeout) {
  const auto e = read(element, timeout);
  if (!e || e->window == 0) return 0;
  retain(e->window);
  return e->window;
}

std::optional<Frame> SimCaptureDesktop::frame_of(ElementId window, std::chrono::milliseconds timeout) {
  const auto e = read(window, timeout);
  return e ? e->frame : std::nullopt;
}

std::vector<ElementId> SimCaptureDesktop::children(ElementId element, std::chrono::milliseconds timeout) {
  const auto e = read(element, timeout);
  if (!e) return {};
  // Each listed child gains one reference, so the caller owes one release per returned id.
  for (const ElementId child : e->children) retain(child);
  return e->children;
}

std::optional<std::int32_t> SimCaptureDesktop::process_of(ElementId element, std::chrono::milliseconds timeout) {
  const auto e = read(element, timeout);
  if (!e) return std::nullopt;
  return e->pid;
}

std::vector<ScreenWindow> SimCaptureDesktop::windows_on_screen() {
  MutexLock lock(mutex_);
  return windows_;
}

bool SimCaptureDesktop::shareable(std::uint32_t number, std::int32_t pid, std::chrono::milliseconds wait) {
  std::chrono::milliseconds latency;
  bool found = false;
  {
    MutexLock lock(mutex_);
    latency = shareable_latency_;
    for (const auto& w : windows_) found = found || (w.number == number && w.owner_pid == pid);
  }
  // The wait is cut off at the caller's limit: a latency of 50 ms with a wait of 20 sleeps 20 and
  // returns false even for a listed window.
  std::this_thread::sleep_for(std::min(latency, wait));
  return found && latency <= wait;
}

std::optional<WindowImage> SimCaptureDesktop::window_image(std::uint32_t number, int width, int height,
                                                           std::chrono::milliseconds) {
  MutexLock lock(mutex_);
  // Noted before the lookup, so requests for unknown windows are counted too.
  image_requests_.emplace_back(width, height);
  for (const auto& w : windows_)
    if (w.number == number)
      return WindowImage{width, height, std::string(static_cast<std::size_t>(width) * height * 3, '\xff')};
  return std::nullopt;
}

std::optional<std::vector<std::string>> SimCaptureDesktop::recognize_text(const WindowImage& image,
                                                                          const std::function<bool()>& cancelled) {
  Recognizer recognizer;
  {
    MutexLock lock(mutex_);
    recognizer = recognizer_;
  }
  // No recognizer means an empty list of lines, without asking cancelled. Otherwise cancelled is
  // asked once, after the recognizer has finished, and a cancelled run drops its lines.
  if (!recognizer) return std::vector<std::string>{};
  auto lines = recognizer(image);
  if (cancelled()) return std::nullopt;
  return lines;
}

std::string SimCaptureDesktop::encode_jpeg(const WindowImage& image, double quality) {
  JpegEncoder encoder;
  {
    MutexLock lock(mutex_);
    encoder = jpeg_;
  }
  if (!encoder) return "\xff\xd8\xff\xd9";
  return encoder(image, quality);
}

}  // namespace quorvel::native
