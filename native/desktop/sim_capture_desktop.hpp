// SimCaptureDesktop: an in-memory window server for reference captures that tests script:
// processes (relaunch, quit), an accessibility tree of elements with roles, values, selections,
// windows, frames and per-element latency, retain counts, the on-screen window list, window images
// made at the requested size, scripted text recognition and JPEG bytes, and the permission and
// secure-input switches. Thread-safe; scripted callbacks run without the lock held.
#pragma once

#include <functional>
#include <map>

#include "base/mutex.hpp"
#include "native/context/capture_desktop.hpp"

namespace quorvel::native {

struct SimCaptureElement {
  std::int32_t pid = 0;
  std::string role = "AXTextArea";
  std::string subrole;
  std::optional<std::string> value;
  std::optional<std::string> selected_text;
  std::optional<TextRange> selection;
  ElementId window = 0;
  std::optional<Frame> frame;
  std::vector<ElementId> children;
  std::chrono::milliseconds latency{0};  // every read of this element takes this long
};

class SimCaptureDesktop final : public CaptureDesktop {
 public:
  using Recognizer = std::function<std::optional<std::vector<std::string>>(const WindowImage&)>;
  using JpegEncoder = std::function<std::string(const WindowImage&, double quality)>;

  void set_current_process_id(std::int32_t pid);
  void add_process(RunningProcess process);
  void set_frontmost(std::optional<std::int32_t> pid);
  void quit(std::int32_t pid);
  void relaunch(std::int32_t pid);
  void set_secure_input(bool on);
  void set_accessibility_trusted(bool trusted);
  void set_screen_capture_allowed(bool allowed);

  ElementId add_element(SimCaptureElement element);
  void update_element(ElementId id, const std::function<void(SimCaptureElement&)>& change);
  // References held beyond the scripted tree's own (retains minus releases).
  int references(ElementId id) const;

  void set_windows(std::vector<ScreenWindow> windows);
  void set_shareable_latency(std::chrono::milliseconds latency);
  void set_recognizer(Recognizer recognizer);
  void set_jpeg_encoder(JpegEncoder encoder);
  // Sizes of the window images asked for so far.
  std::vector<std::pair<int, int>> image_requests() const;

  std::int32_t current_process_id() const override;
  std::optional<RunningProcess> running_process(std::int32_t pid) override;
  std::optional<RunningProcess> frontmost_process() override;
  bool secure_input_enabled() override;
  bool accessibility_trusted() override;
  bool screen_capture_allowed() override;
  bool request_screen_capture() override;
  void retain(ElementId element) override;
  void release(ElementId element) override;
  std::optional<std::string> text_attribute(ElementId element, std::string_view name,
                                            std::chrono::milliseconds timeout) override;
  std::optional<TextRange> selected_range(ElementId element, std::chrono::milliseconds timeout) override;
  std::optional<std::int64_t> character_count(ElementId element, std::chrono::milliseconds timeout) override;
  std::optional<std::string> string_for_range(ElementId element, TextRange range,
                                              std::chrono::milliseconds timeout) override;
  ElementId window_of(ElementId element, std::chrono::milliseconds timeout) override;
  std::optional<Frame> frame_of(ElementId window, std::chrono::milliseconds timeout) override;
  std::vector<ElementId> children(ElementId element, std::chrono::milliseconds timeout) override;
  std::optional<std::int32_t> process_of(ElementId element, std::chrono::milliseconds timeout) override;
  std::vector<ScreenWindow> windows_on_screen() override;
  bool shareable(std::uint32_t number, std::int32_t pid, std::chrono::milliseconds wait) override;
  std::optional<WindowImage> window_image(std::uint32_t number, int width, int height,
                                          std::chrono::milliseconds wait) override;
  std::optional<std::vector<std::string>> recognize_text(const WindowImage& image,
                                                         const std::function<bool()>& cancelled) override;
  std::string encode_jpeg(const WindowImage& image, double quality) override;

 private:
  // The element after its latency, or nothing when it is unknown or slower than `timeout`.
  std::optional<SimCaptureElement> read(ElementId element, std::chrono::milliseconds timeout);

  mutable Mutex mutex_;
  std::int32_t current_pid_ QV_GUARDED_BY(mutex_) = 1;
  std::map<std::int32_t, RunningProcess> processes_ QV_GUARDED_BY(mutex_);
  std::optional<std::int32_t> frontmost_ QV_GUARDED_BY(mutex_);
  bool secure_input_ QV_GUARDED_BY(mutex_) = false;
  bool trusted_ QV_GUARDED_BY(mutex_) = true;
  bool screen_allowed_ QV_GUARDED_BY(mutex_) = true;
  std::map<ElementId, SimCaptureElement> elements_ QV_GUARDED_BY(mutex_);
  std::map<ElementId, int> references_ QV_GUARDED_BY(mutex_);
  ElementId next_id_ QV_GUARDED_BY(mutex_) = 1;
  std::vector<ScreenWindow> windows_ QV_GUARDED_BY(mutex_);
  std::chrono::milliseconds shareable_latency_ QV_GUARDED_BY(mutex_){0};
  Recognizer recognizer_ QV_GUARDED_BY(mutex_);
  JpegEncoder jpeg_ QV_GUARDED_BY(mutex_);
  std::vector<std::pair<int, int>> image_requests_ QV_GUARDED_BY(mutex_);
};

}  // namespace quorvel::native
