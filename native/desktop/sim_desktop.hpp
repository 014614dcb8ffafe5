// SimDesktop: an in-memory desktop that tests script. Applications (the frontmost one with its
// focused window title and how long the title takes to read), the process id of this process,
// permissions with scripted prompt answers, a key-event pipeline whose tap answers pass or drop
// and whose passed events land in a per-application delivery log, one hot key, the modifier state,
// an accessibility tree of elements with latencies and read failures whose handles are counted,
// workspace notifications, and hooks run after reads of the frontmost application (to change the
// desktop while an answer is being built). Thread-safe; handlers and hooks run without the lock held.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "base/mutex.hpp"
#include "native/desktop/desktop.hpp"

namespace quorvel::native {

struct SimApplication {
  RunningApplication running;
  std::optional<std::string> window_title;
  std::chrono::milliseconds title_latency{0};

  // A regular application with only a process id and a bundle identifier.
  static SimApplication named(std::int32_t pid, std::string bundle_id) {
    SimApplication application;
    application.running.pid = pid;
    application.running.bundle_id = std::move(bundle_id);
    return application;
  }
};

// One element of the simulated accessibility tree.
struct SimElement {
  std::int32_t pid = 0;  // the owning process (may differ from the app that answers it)
  std::string role = "AXTextField";
  std::optional<std::string> subrole;
  std::optional<TextRange> selection;  // nothing: the range cannot be read
  bool editable = true;
  std::optional<int> window;             // id of its window element
  std::chrono::milliseconds latency{0};  // reads fail when this exceeds the handle's time-out
  std::optional<std::u16string> value;   // the text of a text control; nothing: not a text control
  bool value_readable = true;            // "AXValue"
  bool ranges_readable = true;           // "AXNumberOfCharacters" and "AXStringForRange"
  bool selected_text_readable = true;    // "AXSelectedText"
  bool selection_settable = true;
  bool enabled = true;
  bool read_only = false;
  // Every text read answers this status instead (for example CannotComplete) while set.
  std::optional<AxStatus> text_status;

  static SimElement of(std::int32_t pid, std::string role, std::optional<TextRange> selection = std::nullopt,
                       std::optional<int> window = std::nullopt) {
    SimElement element;
    element.pid = pid;
    element.role = std::move(role);
    element.selection = selection;
    element.editable = element.role != "AXWindow";
    element.window = window;
    return element;
  }
};

// How a simulated application handles the paste keystroke: after `delay` it reads the clipboard
// `reads` times and puts the last read at the selection of its focused element (Insert), a changed
// text (Mangle: the read with "?" appended), or nothing (Ignore).
struct SimPaste {
  enum class Mode { Insert, Mangle, Ignore };
  Mode mode = Mode::Insert;
  std::chrono::milliseconds delay{5};
  int reads = 1;
};

class SimDesktop final : public Desktop {
 public:
  SimDesktop();
  ~SimDesktop() override;

  // ---- applications
  void set_frontmost(std::optional<SimApplication> application);
  // Makes `application` frontmost and tells the workspace observer it was activated.
  void activate(SimApplication application);
  void terminate(std::int32_t pid);
  void set_current_process_id(std::int32_t pid);
  void on_next_frontmost_read(std::function<void()> hook);
  // Runs after every read of the frontmost application with the number of reads so far (1, 2, ...).
  void on_frontmost_read(std::function<void(int reads)> hook);

  // ---- permissions
  void set_accessibility_trusted(bool trusted);
  void set_listen_event_access(bool granted);
  // What the next prompts answer (a granting prompt grants from then on); prompts are counted.
  void script_accessibility_prompt(bool grants);
  void script_listen_event_prompt(bool grants);
  int accessibility_prompts() const;
  int listen_event_prompts() const;
  void set_microphone_authorization(MicrophoneAuthorization authorization);
  // Answers a pending microphone request; false when none was asked.
  bool answer_microphone(bool granted);
  void set_secure_input(bool active);
  // The settings panes refuse to open.
  void refuse_settings(bool refuse);
  std::vector<PrivacyPane> opened_panes() const;

  // ---- key events
  // A physical event: the tap (when created and enabled) decides; passed key events reach the
  // frontmost application's delivery log. Answers the verdict (Pass without a tap).
  TapVerdict send(const TapEvent& event);
  // The key events the application `pid` received, in order.
  std::vector<TapEvent> delivered(std::int32_t pid) const;
  void clear_delivered();
  bool tap_created() const;
  // Makes tap creation fail even for a trusted process.
  void refuse_tap(bool refuse);
  // The system disables the tap and tells it so (`notice` is one of the two disabled types).
  void disable_tap(TapEventType notice);
  void set_modifier_flags(std::uint64_t flags);
  // Makes the next registrations fail (another program holds the chord).
  void refuse_hot_keys(bool refuse);
  bool hot_key_registered() const;
  // The user releases the registered hot key; false when none is registered.
  bool release_hot_key();

  // ---- workspace
  void notify(WorkspaceNotice notice);

  // ---- the clipboard
  // Another program (the user) writes `items`; the change count moves.
  void copy(ClipboardItems items);
  // The plain text a reader gets now (asking a lazy provider), or nothing.
  std::optional<std::string> clipboard_text();
  // The items a reader gets now (a lazy item answered by its provider).
  ClipboardItems clipboard_items();
  // Types whose data cannot be read from now on.
  void make_unreadable(std::string type);
  // A type whose owner answers later than any reader waits: reading the clipboard times out.
  void make_slow(std::string type);
  // How the application `pid` handles a paste keystroke (by default: Insert after 5 ms).
  void set_paste_behavior(std::int32_t pid, SimPaste paste);
  // Makes the post-event preflight fail.
  void refuse_posting(bool refuse);
  // Paste keystrokes delivered so far, and waits until every paste handled so far is done.
  int pastes() const;
  void settle_pastes();

  // ---- accessibility tree
  int add_element(SimElement element);
  void update_element(int id, const std::function<void(SimElement&)>& change);
  // What the application `pid` answers for its focused element and focused window (nothing:
  // the read fails).
  void set_application_focus(std::int32_t pid, std::optional<int> element, std::optional<int> window);
  void set_system_focus(std::optional<int> element);
  // Application-wide reads of `pid` fail when this exceeds the handle's time-out.
  void set_application_latency(std::int32_t pid, std::chrono::milliseconds latency);
  // The element id a handle names; nothing for an application or the system-wide element.
  std::optional<int> element_id(AxElement* handle) const;
  // Handles handed out and not yet destroyed.
  long live_handles() const;

  // ---- Desktop
  std::int32_t current_process_id() const override;
  std::optional<RunningApplication> frontmost_application() override;
  bool application_running(std::int32_t pid) override;
  std::optional<std::string> focused_window_title(std::int32_t pid, std::chrono::milliseconds timeout) override;
  bool listen_event_access() override;
  bool request_listen_event_access() override;
  bool accessibility_trusted() override;
  bool request_accessibility() override;
  MicrophoneAuthorization microphone_authorization() override;
  void request_microphone(std::function<void(bool)> answered) override;
  bool open_privacy_settings(PrivacyPane pane) override;
  bool secure_input_active() override;
  bool create_key_tap(TapHandler* handler) override;
  void remove_key_tap(TapHandler* handler) override;
  bool key_tap_enabled() override;
  void enable_key_tap() override;
  bool tap_drops_events() override { return true; }
  void post_key_event(const TapEvent& event) override;
  std::uint64_t modifier_flags() override;
  bool register_hot_key(std::uint16_t key_code, std::uint64_t modifiers, std::function<void()> released) override;
  void unregister_hot_key() override;
  void observe_workspace(std::function<void(const WorkspaceEvent&)> observer) override;
  AxRef application_element(std::int32_t pid, std::chrono::milliseconds timeout) override;
  AxRef system_wide_element(std::chrono::milliseconds timeout) override;
  std::int64_t clipboard_change_count() override;
  ClipboardSnapshot read_clipboard(std::size_t limit, std::chrono::milliseconds within) override;
  std::optional<std::int64_t> write_clipboard_lazily(std::shared_ptr<ClipboardProvider> provider) override;
  bool write_clipboard(const ClipboardItems& items) override;
  bool write_clipboard_text(const std::string& text) override;
  bool post_event_allowed() override;
  bool post_paste(std::int32_t pid, std::uint64_t marker) override;

  // The plain-text type of this clipboard.
  static constexpr const char* kPlainText = "public.utf8-plain-text";

  struct Tree;  // the accessibility tree, shared with the handles it gave out

 private:
  mutable Mutex mutex_;
  std::optional<SimApplication> frontmost_ QV_GUARDED_BY(mutex_);
  std::map<std::int32_t, SimApplication> running_ QV_GUARDED_BY(mutex_);
  std::int32_t current_pid_ QV_GUARDED_BY(mutex_);
  std::function<void()> after_frontmost_read_ QV_GUARDED_BY(mutex_);
  std::function<void(int)> frontmost_read_hook_ QV_GUARDED_BY(mutex_);
  int frontmost_reads_ QV_GUARDED_BY(mutex_) = 0;

  bool trusted_ QV_GUARDED_BY(mutex_) = false;
  bool listen_access_ QV_GUARDED_BY(mutex_) = false;
  std::optional<bool> accessibility_prompt_ QV_GUARDED_BY(mutex_);
  std::optional<bool> listen_prompt_ QV_GUARDED_BY(mutex_);
  int accessibility_prompts_ QV_GUARDED_BY(mutex_) = 0;
  int listen_prompts_ QV_GUARDED_BY(mutex_) = 0;
  MicrophoneAuthorization microphone_ QV_GUARDED_BY(mutex_) = MicrophoneAuthorization::NotDetermined;
  std::function<void(bool)> microphone_answer_ QV_GUARDED_BY(mutex_);
  bool secure_input_ QV_GUARDED_BY(mutex_) = false;
  bool refuse_settings_ QV_GUARDED_BY(mutex_) = false;
  std::vector<PrivacyPane> opened_panes_ QV_GUARDED_BY(mutex_);

  TapHandler* tap_ QV_GUARDED_BY(mutex_) = nullptr;
  bool tap_enabled_ QV_GUARDED_BY(mutex_) = false;
  bool refuse_tap_ QV_GUARDED_BY(mutex_) = false;
  std::map<std::int32_t, std::vector<TapEvent>> delivered_ QV_GUARDED_BY(mutex_);
  std::uint64_t modifier_flags_ QV_GUARDED_BY(mutex_) = 0;
  bool refuse_hot_keys_ QV_GUARDED_BY(mutex_) = false;
  std::function<void()> hot_key_ QV_GUARDED_BY(mutex_);

  std::function<void(const WorkspaceEvent&)> workspace_ QV_GUARDED_BY(mutex_);

  std::shared_ptr<Tree> tree_;

  void handle_paste(std::int32_t pid, SimPaste paste);
  ClipboardItems items_locked(std::shared_ptr<ClipboardProvider>& lazy) const QV_REQUIRES(clipboard_mutex_);

  mutable Mutex clipboard_mutex_;
  ClipboardItems clipboard_ QV_GUARDED_BY(clipboard_mutex_);
  std::shared_ptr<ClipboardProvider> lazy_
      QV_GUARDED_BY(clipboard_mutex_);  // the plain text of the one lazy item, when set
  std::int64_t change_count_ QV_GUARDED_BY(clipboard_mutex_) = 0;
  std::vector<std::string> unreadable_ QV_GUARDED_BY(clipboard_mutex_);
  std::vector<std::string> slow_ QV_GUARDED_BY(clipboard_mutex_);
  std::map<std::int32_t, SimPaste> paste_behavior_ QV_GUARDED_BY(clipboard_mutex_);
  bool refuse_posting_ QV_GUARDED_BY(clipboard_mutex_) = false;
  int pastes_ QV_GUARDED_BY(clipboard_mutex_) = 0;
  std::vector<std::thread> paste_threads_ QV_GUARDED_BY(clipboard_mutex_);
};

}  // namespace quorvel::native
