/*
 * Plays a desktop in memory: applications, permissions, key events, an accessibility tree, a
 * clipboard and pastes. State sits behind three locks, mutex_ for applications, permissions and
 * keys, clipboard_mutex_ for the clipboard and paste settings, and the one inside Tree; the
 * methods here take them one at a time. Observers, hooks and the tap handler are called after
 * mutex_ is released, so they may call back in. post_paste sends its keystroke through the tap and
 * then starts a thread that reads the clipboard and edits the focused element, so call
 * settle_pastes before checking the result.
 */
#include "native/desktop/sim_desktop.hpp"

#include "native/desktop/utf16.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace quorvel::native {

// Held by shared_ptr from the desktop and from each handle, so a handle can still be used or
// destroyed after the desktop is gone. Elements refer to one another by id; an id that is not in
// the map reads as no element.
struct SimDesktop::Tree {
  struct Focus {
    std::optional<int> element;
    std::optional<int> window;
  };

  mutable Mutex mutex;
  std::map<int, SimElement> elements QV_GUARDED_BY(mutex);
  std::map<std::int32_t, Focus> focus QV_GUARDED_BY(mutex);
  std::map<std::int32_t, std::chrono::milliseconds> latency QV_GUARDED_BY(mutex);
  std::optional<int> system_focus QV_GUARDED_BY(mutex);
  int next_id QV_GUARDED_BY(mutex) = 1;
  // Atomic because handles are counted in their constructor and destructor, and the destructor
  // runs without the mutex.
  std::atomic<long> live{0};
};

namespace {

using Tree = SimDesktop::Tree;

// One handle onto the tree, holding an id or pid rather than element data, so each call sees the
// current state. Latency is not slept through: it is compared with the handle's messaging timeout,
// and a slower target simply gives no answer.
class SimHandle final : public AxElement {
 public:
  enum class Kind { Application, SystemWide, Element };

  SimHandle(std::shared_ptr<Tree> tree, Kind kind, std::int32_t pid, int id, std::chrono::milliseconds timeout)
      : tree_(std::move(tree)), kind_(kind), pid_(pid), id_(id) {
    set_messaging_timeout(timeout);
    tree_->live.fetch_add(1);
  }
  ~SimHandle() override { tree_->live.fetch_sub(1); }

  Kind kind() const { return kind_; }
  int id() const { return id_; }

  std::optional<std::int32_t> pid() override {
    MutexLock lock(tree_->mutex);
    if (kind_ == Kind::Application) return pid_;
    if (kind_ == Kind::SystemWide) return std::nullopt;
    const SimElement* e = element_locked();
    if (!e) return std::nullopt;
    return e->pid;
  }
  std::optional<std::string> role() override {
    MutexLock lock(tree_->mutex);
    if (kind_ == Kind::Application)
      return answers_locked() ? std::optional<std::string>("AXApplication") : std::nullopt;
    if (kind_ == Kind::SystemWide) return std::string("AXSystemWide");
    const SimElement* e = element_locked();
    if (!e) return std::nullopt;
    return e->role;
  }
  std::optional<std::string> subrole() override {
    MutexLock lock(tree_->mutex);
    const SimElement* e = element_locked();
    if (!e) return std::nullopt;
    return e->subrole;
  }
  AxElement* focused_ui_element() override {
    MutexLock lock(tree_->mutex);
    std::optional<int> focus;
    // The system-wide focus is answered whatever the latency of the application behind it; an
    // application's own focus needs that application to answer in time.
    if (kind_ == Kind::SystemWide) {
      focus = tree_->system_focus;
    } else if (kind_ == Kind::Application && answers_locked()) {
      const auto it = tree_->focus.find(pid_);
      if (it != tree_->focus.end()) focus = it->second.element;
    }
    return element_handle_locked(focus);
  }
  AxElement* focused_window() override {
    MutexLock lock(tree_->mutex);
    if (kind_ != Kind::Application || !answers_locked()) return nullptr;
    const auto it = tree_->focus.find(pid_);
    return element_handle_locked(it == tree_->focus.end() ? std::nullopt : it->second.window);
  }
  AxElement* window() override {
    MutexLock lock(tree_->mutex);
    const SimElement* e = element_locked();
    return element_handle_locked(e ? e->window : std::nullopt);
  }
  std::optional<TextRange> selected_range(AxStatus* status) override {
    MutexLock lock(tree_->mutex);
    const SimElement* e = element_locked();
    AxStatus answer = AxStatus::NoError;
    std::optional<TextRange> range;
    if (!e) answer = AxStatus::CannotComplete;
    else if (!e->selection) answer = AxStatus::AttributeUnsupported;
    else range = e->selection;
    if (status) *status = answer;
    return range;
  }
  std::optional<bool> editable() override {
    MutexLock lock(tree_->mutex);
    const SimElement* e = element_locked();
    if (!e) return std::nullopt;
    return e->editable;
  }
  std::optional<std::u16string> value(AxStatus* status) override {
    MutexLock lock(tree_->mutex);
    const SimElement* e = text_locked(status, AxStatus::AttributeUnsupported, e_value_readable);
    if (!e) return std::nullopt;
    return e->value;
  }
  std::optional<std::int64_t> character_count(AxStatus* status) override {
    MutexLock lock(tree_->mutex);
    const SimElement* e = text_locked(status, AxStatus::AttributeUnsupported, e_ranges_readable);
    if (!e) return std::nullopt;
    return static_cast<std::int64_t>(e->value->size());
  }
  std::optional<std::u16string> string_for_range(TextRange range, AxStatus* status) override {
    MutexLock lock(tree_->mutex);
    const SimElement* e = text_locked(status, AxStatus::ParameterizedAttributeUnsupported, e_ranges_readable);
    if (!e) return std::nullopt;
    const auto size = static_cast<std::int64_t>(e->value->size());
    // The length is compared with what remains after location, so a huge length cannot overflow a
    // sum. With size 5, location 3 allows length 2 but not 3; location 5 with length 0 is valid
    // and gives an empty string.
    if (range.location < 0 || range.length < 0 || range.location > size || range.length > size - range.location) {
      if (status) *status = AxStatus::IllegalArgument;
      return std::nullopt;
    }
    return e->value->substr(static_cast<std::size_t>(range.location), static_cast<std::size_t>(range.length));
  }
  std::optional<std::u16string> selected_text(AxStatus* status) override {
    MutexLock lock(tree_->mutex);
    const SimElement* e = text_locked(status, AxStatus::AttributeUnsupported, e_selected_text_readable);
    if (!e) return std::nullopt;
    const auto size = static_cast<std::int64_t>(e->value->size());
    // An update may shorten the value under an old selection, so its end is checked against the
    // current size; location 4 with length 3 in a value of 5 units reports NoValue.
    if (!e->selection || e->selection->location + e->selection->length > size) {
      if (status) *status = AxStatus::NoValue;
      return std::nullopt;
    }
    return e->value->substr(static_cast<std::size_t>(e->selection->location),
                            static_cast<std::size_t>(e->selection->length));
  }
  AxStatus set_selected_range(TextRange range) override {
    MutexLock lock(tree_->mutex);
    // The lookup is const, but the map entry itself is not, so it may be changed here while the
    // tree's mutex is held.
    SimElement* e = const_cast<SimElement*>(element_locked());
    if (!e) return AxStatus::CannotComplete;
    if (!e->selection_settable || !e->value) return AxStatus::AttributeUnsupported;
    const auto size = static_cast<std::int64_t>(e->value->size());
    if (range.location < 0 || range.length < 0 || range.location + range.length > size)
      return AxStatus::IllegalArgument;
    e->selection = range;
    return AxStatus::NoError;
  }
  std::optional<bool> enabled() override {
    MutexLock lock(tree_->mutex);
    const SimElement* e = element_locked();
    if (!e) return std::nullopt;
    return e->enabled;
  }
  std::optional<bool> read_only() override {
    MutexLock lock(tree_->mutex);
    const SimElement* e = element_locked();
    if (!e) return std::nullopt;
    return e->read_only;
  }
  // The status tells only whether the element answered, so false together with NoError means it
  // answered and cannot be set. Replacing selected text also needs a settable selection, which
  // value_settable does not ask for.
  bool selected_text_settable(AxStatus* status) override {
    MutexLock lock(tree_->mutex);
    const SimElement* e = element_locked();
    if (status) *status = e ? AxStatus::NoError : AxStatus::CannotComplete;
    return e && e->editable && e->value && e->selection_settable;
  }
  bool value_settable(AxStatus* status) override {
    MutexLock lock(tree_->mutex);
    const SimElement* e = element_locked();
    if (status) *status = e ? AxStatus::NoError : AxStatus::CannotComplete;
    return e && e->editable && e->value;
  }

  // Element handles carry pid 0 and are told apart by id, while application handles carry id 0 and
  // are told apart by pid. Comparing trees keeps equal ids from two desktops distinct.
  bool same_as(AxElement& other) override {
    auto* sim = dynamic_cast<SimHandle*>(&other);
    return sim && sim->tree_ == tree_ && sim->kind_ == kind_ && sim->pid_ == pid_ && sim->id_ == id_;
  }

 private:
  // Each names the flag that text_locked checks, so the whole value, ranges and selected text can
  // be made unreadable separately. Character count and range reads share one flag.
  static constexpr bool SimElement::*e_value_readable = &SimElement::value_readable;
  static constexpr bool SimElement::*e_ranges_readable = &SimElement::ranges_readable;
  static constexpr bool SimElement::*e_selected_text_readable = &SimElement::selected_text_readable;

  // The element when a text read of the kind `readable` names can be answered; the status otherwise.
  const SimElement* text_locked(AxStatus* status, AxStatus unsupported, bool SimElement::*readable) const
      QV_REQUIRES(tree_->mutex) {
    const SimElement* e = element_locked();
    AxStatus answer = AxStatus::NoError;
    // The order decides which status wins: silence first, then a scripted text_status, and last
    // the missing value or the cleared flag.
    if (!e) answer = AxStatus::CannotComplete;
    else if (e->text_status) answer = *e->text_status;
    else if (!e->value || !(e->*readable)) answer = unsupported;
    if (status) *status = answer;
    return answer == AxStatus::NoError ? e : nullptr;
  }

  bool answers_locked() const QV_REQUIRES(tree_->mutex) {
    const auto it = tree_->latency.find(pid_);
    // No entry means the application answers at once. Equality still counts as in time: 100 ms
    // answers under a timeout of 100, 101 does not.
    return it == tree_->latency.end() || it->second <= messaging_timeout();
  }
  // The pointer leads into the map, so use it only while the tree's mutex is held.
  const SimElement* element_locked() const QV_REQUIRES(tree_->mutex) {
    if (kind_ != Kind::Element) return nullptr;
    const auto it = tree_->elements.find(id_);
    if (it == tree_->elements.end() || it->second.latency > messaging_timeout()) return nullptr;
    return &it->second;
  }
  AxElement* element_handle_locked(std::optional<int> id) const QV_REQUIRES(tree_->mutex) {
    if (!id || !tree_->elements.contains(*id)) return nullptr;
    // Ownership of the new handle passes to the caller, and it inherits this handle's timeout.
    return new SimHandle(tree_, Kind::Element, 0, *id, messaging_timeout());
  }

  std::shared_ptr<Tree> tree_;
  Kind kind_;
  std::int32_t pid_;
  int id_;
};

}  // namespace

SimDesktop::SimDesktop() : current_pid_(static_cast<std::int32_t>(::getpid())), tree_(std::make_shared<Tree>()) {}

// Paste threads use this object, so they are joined before any member goes away.
SimDesktop::~SimDesktop() { settle_pastes(); }

// ---- applications ---------------------------------------------------------------------------------

void SimDesktop::set_frontmost(std::optional<SimApplication> application) {
  MutexLock lock(mutex_);
  // The application is also recorded as running and stays so when another comes to the front. No
  // workspace event is sent, unlike in activate.
  if (application) running_[application->running.pid] = *application;
  frontmost_ = std::move(application);
}

void SimDesktop::activate(SimApplication application) {
  std::function<void(const WorkspaceEvent&)> observer;
  {
    MutexLock lock(mutex_);
    running_[application.running.pid] = application;
    frontmost_ = application;
    observer = workspace_;
  }
  if (observer) observer(WorkspaceEvent{WorkspaceNotice::ApplicationActivated, application.running});
}

void SimDesktop::terminate(std::int32_t pid) {
  MutexLock lock(mutex_);
  running_.erase(pid);
  if (frontmost_ && frontmost_->running.pid == pid) frontmost_.reset();
}

void SimDesktop::set_current_process_id(std::int32_t pid) {
  MutexLock lock(mutex_);
  current_pid_ = pid;
}

void SimDesktop::on_next_frontmost_read(std::function<void()> hook) {
  MutexLock lock(mutex_);
  after_frontmost_read_ = std::move(hook);
}

void SimDesktop::on_frontmost_read(std::function<void(int)> hook) {
  MutexLock lock(mutex_);
  frontmost_read_hook_ = std::move(hook);
  // Counting starts afresh with each hook, so its first call receives 1.
  frontmost_reads_ = 0;
}

std::int32_t SimDesktop::current_process_id() const {
  MutexLock lock(mutex_);
  return current_pid_;
}

std::optional<RunningApplication> SimDesktop::frontmost_application() {
  std::optional<RunningApplication> running;
  std::function<void()> hook;
  std::function<void(int)> counted;
  int reads = 0;
  {
    MutexLock lock(mutex_);
    if (frontmost_) running = frontmost_->running;
    // Taken out as it is read, so this hook fires for one read only; the counted hook stays.
    hook = std::exchange(after_frontmost_read_, nullptr);
    counted = frontmost_read_hook_;
    reads = ++frontmost_reads_;
  }
  // The answer was copied before the hooks run. A hook may bring another application to the front
  // and the caller still gets the earlier one, which plays a switch happening right after the
  // read.
  if (hook) hook();
  if (counted) counted(reads);
  return running;
}

bool SimDesktop::application_running(std::int32_t pid) {
  MutexLock lock(mutex_);
  return running_.contains(pid);
}

std::optional<std::string> SimDesktop::focused_window_title(std::int32_t pid, std::chrono::milliseconds timeout) {
  MutexLock lock(mutex_);
  if (!frontmost_ || frontmost_->running.pid != pid || frontmost_->title_latency > timeout) return std::nullopt;
  return frontmost_->window_title;
}

// ---- permissions -----------------------------------------------------------------------------------

void SimDesktop::set_accessibility_trusted(bool trusted) {
  MutexLock lock(mutex_);
  trusted_ = trusted;
}

void SimDesktop::set_listen_event_access(bool granted) {
  MutexLock lock(mutex_);
  listen_access_ = granted;
}

void SimDesktop::script_accessibility_prompt(bool grants) {
  MutexLock lock(mutex_);
  accessibility_prompt_ = grants;
}

void SimDesktop::script_listen_event_prompt(bool grants) {
  MutexLock lock(mutex_);
  listen_prompt_ = grants;
}

int SimDesktop::accessibility_prompts() const {
  MutexLock lock(mutex_);
  return accessibility_prompts_;
}

int SimDesktop::listen_event_prompts() const {
  MutexLock lock(mutex_);
  return listen_prompts_;
}

void SimDesktop::set_microphone_authorization(MicrophoneAuthorization authorization) {
  MutexLock lock(mutex_);
  microphone_ = authorization;
}

bool SimDesktop::answer_microphone(bool granted) {
  std::function<void(bool)> answer;
  {
    MutexLock lock(mutex_);
    // Taking the callback out means one request is answered once; a second call returns false
    // until request_microphone is used again. The authorization is set before the callback runs,
    // so the callback can read the new state.
    answer = std::exchange(microphone_answer_, nullptr);
    if (answer) microphone_ = granted ? MicrophoneAuthorization::Authorized : MicrophoneAuthorization::Denied;
  }
  if (!answer) return false;
  answer(granted);
  return true;
}

void SimDesktop::set_secure_input(bool active) {
  MutexLock lock(mutex_);
  secure_input_ = active;
}

void SimDesktop::refuse_settings(bool refuse) {
  MutexLock lock(mutex_);
  refuse_settings_ = refuse;
}

std::vector<PrivacyPane> SimDesktop::opened_panes() const {
  MutexLock lock(mutex_);
  return opened_panes_;
}

bool SimDesktop::listen_event_access() {
  MutexLock lock(mutex_);
  return listen_access_;
}

bool SimDesktop::request_listen_event_access() {
  MutexLock lock(mutex_);
  if (listen_access_) return true;
  ++listen_prompts_;
  // An unscripted prompt counts as refused. The scripted answer is kept, so a refusal is prompted
  // and counted again on the next request.
  if (listen_prompt_.value_or(false)) listen_access_ = true;
  return listen_access_;
}

bool SimDesktop::accessibility_trusted() {
  MutexLock lock(mutex_);
  return trusted_;
}

bool SimDesktop::request_accessibility() {
  MutexLock lock(mutex_);
  if (trusted_) return true;
  ++accessibility_prompts_;
  if (accessibility_prompt_.value_or(false)) trusted_ = true;
  return trusted_;
}

MicrophoneAuthorization SimDesktop::microphone_authorization() {
  MutexLock lock(mutex_);
  return microphone_;
}

void SimDesktop::request_microphone(std::function<void(bool)> answered) {
  MutexLock lock(mutex_);
  microphone_answer_ = std::move(answered);
}

bool SimDesktop::open_privacy_settings(PrivacyPane pane) {
  MutexLock lock(mutex_);
  if (refuse_settings_) return false;
  opened_panes_.push_back(pane);
  return true;
}

bool SimDesktop::secure_input_active() {
  MutexLock lock(mutex_);
  return secure_input_;
}

// ---- key events ------------------------------------------------------------------------------------

TapVerdict SimDesktop::send(const TapEvent& event) {
  TapHandler* tap = nullptr;
  {
    MutexLock lock(mutex_);
    if (tap_enabled_) tap = tap_;
  }
  // Called without mutex_, since the handler may post events or enable the tap, which take that
  // lock.
  const TapVerdict verdict = tap ? tap->on_tap_event(event) : TapVerdict::Pass;
  const bool key = event.type == TapEventType::KeyDown || event.type == TapEventType::KeyUp ||
                   event.type == TapEventType::FlagsChanged;
  if (verdict == TapVerdict::Pass && key) {
    MutexLock lock(mutex_);
    // The receiver is whoever is frontmost after the handler has run, and with no frontmost
    // application the event is dropped. Events that did not pass and tap notices are not recorded.
    if (frontmost_) delivered_[frontmost_->running.pid].push_back(event);
  }
  return verdict;
}

std::vector<TapEvent> SimDesktop::delivered(std::int32_t pid) const {
  MutexLock lock(mutex_);
  const auto it = delivered_.find(pid);
  return it == delivered_.end() ? std::vector<TapEvent>{} : it->second;
}

void SimDesktop::clear_delivered() {
  MutexLock lock(mutex_);
  delivered_.clear();
}

bool SimDesktop::tap_created() const {
  MutexLock lock(mutex_);
  return tap_ != nullptr;
}

void SimDesktop::refuse_tap(bool refuse) {
  MutexLock lock(mutex_);
  refuse_tap_ = refuse;
}

void SimDesktop::disable_tap(TapEventType notice) {
  TapHandler* tap = nullptr;
  {
    MutexLock lock(mutex_);
    // Cleared before the handler is told, so a handler that answers with enable_key_tap leaves the
    // tap on. The notice goes to it directly because send skips a disabled tap.
    tap_enabled_ = false;
    tap = tap_;
  }
  if (tap) tap->on_tap_event(TapEvent{notice, 0, 0, false, 0});
}

void SimDesktop::set_modifier_flags(std::uint64_t flags) {
  MutexLock lock(mutex_);
  modifier_flags_ = flags;
}

void SimDesktop::refuse_hot_keys(bool refuse) {
  MutexLock lock(mutex_);
  refuse_hot_keys_ = refuse;
}

bool SimDesktop::hot_key_registered() const {
  MutexLock lock(mutex_);
  return static_cast<bool>(hot_key_);
}

bool SimDesktop::release_hot_key() {
  std::function<void()> handler;
  {
    MutexLock lock(mutex_);
    // Copied, not taken: the hot key stays registered and can be released again, and the handler
    // may unregister itself while it runs.
    handler = hot_key_;
  }
  if (!handler) return false;
  handler();
  return true;
}

bool SimDesktop::create_key_tap(TapHandler* handler) {
  MutexLock lock(mutex_);
  if (!trusted_ || refuse_tap_ || !handler) return false;
  // A new handler replaces the earlier one. The pointer is not owned, so its object must live
  // until remove_key_tap.
  tap_ = handler;
  tap_enabled_ = true;
  return true;
}

void SimDesktop::remove_key_tap(TapHandler* handler) {
  MutexLock lock(mutex_);
  // Only the current handler can remove the tap, so a late call from a replaced one leaves its
  // successor alone.
  if (tap_ == handler) {
    tap_ = nullptr;
    tap_enabled_ = false;
  }
}

bool SimDesktop::key_tap_enabled() {
  MutexLock lock(mutex_);
  return tap_ && tap_enabled_;
}

void SimDesktop::enable_key_tap() {
  MutexLock lock(mutex_);
  if (tap_) tap_enabled_ = true;
}

void SimDesktop::post_key_event(const TapEvent& event) { send(event); }

std::uint64_t SimDesktop::modifier_flags() {
  MutexLock lock(mutex_);
  return modifier_flags_;
}

bool SimDesktop::register_hot_key(std::uint16_t, std::uint64_t, std::function<void()> released) {
  MutexLock lock(mutex_);
  // One hot key at a time: a second registration fails until unregister_hot_key. The key and
  // modifiers are ignored, and release_hot_key runs the stored callback.
  if (refuse_hot_keys_ || hot_key_) return false;
  hot_key_ = std::move(released);
  return true;
}

void SimDesktop::unregister_hot_key() {
  MutexLock lock(mutex_);
  hot_key_ = nullptr;
}

// ---- workspace -------------------------------------------------------------------------------------

void SimDesktop::observe_workspace(std::function<void(const WorkspaceEvent&)> observer) {
  MutexLock lock(mutex_);
  workspace_ = std::move(observer);
}

void SimDesktop::notify(WorkspaceNotice notice) {
  std::function<void(const WorkspaceEvent&)> observer;
  {
    MutexLock lock(mutex_);
    observer = workspace_;
  }
  if (observer) observer(WorkspaceEvent{notice, std::nullopt});
}

// ---- accessibility tree ------------------------------------------------------------------------------

int SimDesktop::add_element(SimElement element) {
  MutexLock lock(tree_->mutex);
  const int id = tree_->next_id++;
  tree_->elements.emplace(id, std::move(element));
  return id;
}

void SimDesktop::update_element(int id, const std::function<void(SimElement&)>& change) {
  MutexLock lock(tree_->mutex);
  const auto it = tree_->elements.find(id);
  // An unknown id is ignored. The callback runs with the tree's mutex held, so it should not read
  // through handles or call other tree methods.
  if (it != tree_->elements.end()) change(it->second);
}

void SimDesktop::set_application_focus(std::int32_t pid, std::optional<int> element, std::optional<int> window) {
  MutexLock lock(tree_->mutex);
  // Both parts are replaced, so an empty window clears the old one. The ids are not checked here;
  // a handle is made only if the id exists when the focus is read.
  tree_->focus[pid] = Tree::Focus{element, window};
}

void SimDesktop::set_system_focus(std::optional<int> element) {
  MutexLock lock(tree_->mutex);
  tree_->system_focus = element;
}

void SimDesktop::set_application_latency(std::int32_t pid, std::chrono::milliseconds latency) {
  MutexLock lock(tree_->mutex);
  tree_->latency[pid] = latency;
}

std::optional<int> SimDesktop::element_id(AxElement* handle) const {
  auto* sim = dynamic_cast<SimHandle*>(handle);
  if (!sim || sim->kind() != SimHandle::Kind::Element) return std::nullopt;
  return sim->id();
}

long SimDesktop::live_handles() const { return tree_->live.load(); }

AxRef SimDesktop::application_element(std::int32_t pid, std::chrono::milliseconds timeout) {
  if (pid <= 0) return {};
  return AxRef(new SimHandle(tree_, SimHandle::Kind::Application, pid, 0, timeout));
}

AxRef SimDesktop::system_wide_element(std::chrono::milliseconds timeout) {
  return AxRef(new SimHandle(tree_, SimHandle::Kind::SystemWide, 0, 0, timeout));
}

// ---- the clipboard -------------------------------------------------------------------------------

ClipboardItems SimDesktop::items_locked(std::shared_ptr<ClipboardProvider>& lazy) const {
  // Items and provider are copied under the same lock, so the pair belongs to one state of the
  // clipboard.
  lazy = lazy_;
  return clipboard_;
}

void SimDesktop::copy(ClipboardItems items) {
  MutexLock lock(clipboard_mutex_);
  clipboard_ = std::move(items);
  lazy_.reset();
  ++change_count_;
}

ClipboardItems SimDesktop::clipboard_items() {
  std::shared_ptr<ClipboardProvider> lazy;
  ClipboardItems items;
  {
    MutexLock lock(clipboard_mutex_);
    items = items_locked(lazy);
  }
  // The provider runs without clipboard_mutex_ and is asked anew at each read. If it has nothing
  // to give, an empty item is still appended.
  if (lazy) {
    ClipboardItem item;
    if (auto text = lazy->provide(kPlainText)) item.emplace_back(kPlainText, std::move(*text));
    items.push_back(std::move(item));
  }
  return items;
}

std::optional<std::string> SimDesktop::clipboard_text() {
  for (const auto& item : clipboard_items())
    for (const auto& [type, data] : item)
      if (type == kPlainText) return data;
  return std::nullopt;
}

void SimDesktop::make_unreadable(std::string type) {
  MutexLock lock(clipboard_mutex_);
  unreadable_.push_back(std::move(type));
}

std::int64_t SimDesktop::clipboard_change_count() {
  MutexLock lock(clipboard_mutex_);
  return change_count_;
}

void SimDesktop::make_slow(std::string type) {
  MutexLock lock(clipboard_mutex_);
  slow_.push_back(std::move(type));
}

// Walks the entries in order and stops at the first problem, returning no items with it. A slow
// type reports TimedOut at once, without waiting, and both type checks come before the size is
// added. With a limit of 10, entries of 6 and 4 bytes are read, while 6 and 5 give TooLarge.
ClipboardSnapshot SimDesktop::read_clipboard(std::size_t limit, std::chrono::milliseconds) {
  using Outcome = ClipboardSnapshot::Outcome;
  MutexLock lock(clipboard_mutex_);
  std::size_t total = 0;
  for (const auto& item : clipboard_) {
    for (const auto& [type, data] : item) {
      if (std::find(slow_.begin(), slow_.end(), type) != slow_.end()) return {Outcome::TimedOut, {}};
      if (std::find(unreadable_.begin(), unreadable_.end(), type) != unreadable_.end())
        return {Outcome::Unreadable, {}};
      total += data.size();
      if (total > limit) return {Outcome::TooLarge, {}};
    }
  }
  ClipboardItems items = clipboard_;
  if (lazy_) {
    // Our own lazy item: read through its provider, as any reader would.
    auto text = lazy_->provide(kPlainText);
    if (!text) return {Outcome::Unreadable, {}};
    total += text->size();
    if (total > limit) return {Outcome::TooLarge, {}};
    items.push_back(ClipboardItem{{kPlainText, std::move(*text)}});
  }
  return {Outcome::Read, std::move(items)};
}

std::optional<std::int64_t> SimDesktop::write_clipboard_lazily(std::shared_ptr<ClipboardProvider> provider) {
  if (!provider) return std::nullopt;
  MutexLock lock(clipboard_mutex_);
  clipboard_.clear();
  lazy_ = std::move(provider);
  // The returned count belongs to this write; a different clipboard_change_count later tells the
  // caller that the clipboard has been written since.
  return ++change_count_;
}

bool SimDesktop::write_clipboard(const ClipboardItems& items) {
  MutexLock lock(clipboard_mutex_);
  clipboard_ = items;
  lazy_.reset();
  ++change_count_;
  return true;
}

bool SimDesktop::write_clipboard_text(const std::string& text) {
  return write_clipboard(ClipboardItems{ClipboardItem{{kPlainText, text}}});
}

// ---- the paste keystroke -----------------------------------------------------------------------------

void SimDesktop::set_paste_behavior(std::int32_t pid, SimPaste paste) {
  MutexLock lock(clipboard_mutex_);
  paste_behavior_[pid] = paste;
}

void SimDesktop::refuse_posting(bool refuse) {
  MutexLock lock(clipboard_mutex_);
  refuse_posting_ = refuse;
}

bool SimDesktop::post_event_allowed() {
  MutexLock lock(clipboard_mutex_);
  return !refuse_posting_;
}

int SimDesktop::pastes() const {
  MutexLock lock(clipboard_mutex_);
  return pastes_;
}

void SimDesktop::settle_pastes() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(clipboard_mutex_);
    // The threads are moved out and joined outside the lock, as a paste thread needs
    // clipboard_mutex_ to read the text and could never finish otherwise.
    threads.swap(paste_threads_);
  }
  for (auto& thread : threads) thread.join();
}

bool SimDesktop::post_paste(std::int32_t pid, std::uint64_t marker) {
  {
    MutexLock lock(mutex_);
    // A paste to an application that is not in front fails before anything is counted or sent.
    if (!frontmost_ || frontmost_->running.pid != pid) return false;
  }
  SimPaste paste;
  {
    MutexLock lock(clipboard_mutex_);
    if (refuse_posting_) return false;
    const auto it = paste_behavior_.find(pid);
    // Copied for this paste, so a later set_paste_behavior does not touch it; without an entry the
    // defaults of SimPaste apply.
    if (it != paste_behavior_.end()) paste = it->second;
    ++pastes_;
  }
  constexpr std::uint16_t kV = 9;
  // Sent with no lock held, because send takes mutex_ itself and the tap handler may use the
  // clipboard. Both events carry the marker, so a handler can recognise them.
  send(TapEvent{TapEventType::KeyDown, kV, event_flag::kCommand, false, marker});
  send(TapEvent{TapEventType::KeyUp, kV, event_flag::kCommand, false, marker});
  MutexLock lock(clipboard_mutex_);
  paste_threads_.emplace_back([this, pid, paste] { handle_paste(pid, paste); });
  return true;
}

void SimDesktop::handle_paste(std::int32_t pid, SimPaste paste) {
  std::this_thread::sleep_for(paste.delay);
  std::optional<std::string> text;
  // Each read goes to the clipboard, so a lazy provider is asked once per read, and the last
  // answer is what gets pasted. Ignore mode reads too and only then stops; with zero reads nothing
  // is inserted.
  for (int read = 0; read < paste.reads; ++read) {
    if (read > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    text = clipboard_text();
  }
  if (paste.mode == SimPaste::Mode::Ignore || !text) return;
  if (paste.mode == SimPaste::Mode::Mangle) text->push_back('?');
  const std::u16string inserted = to_utf16(*text);
  MutexLock lock(tree_->mutex);
  // The focus is looked up after the delay and the reads, so the text lands in whatever element
  // holds it by then. A missing element, or one without a value or not editable, drops the paste.
  const auto focus = tree_->focus.find(pid);
  if (focus == tree_->focus.end() || !focus->second.element) return;
  const auto it = tree_->elements.find(*focus->second.element);
  if (it == tree_->elements.end() || !it->second.value || !it->second.editable) return;
  SimElement& field = it->second;
  // Without a selection the text goes at the end. With "hello" and a selection at 1 of length 3,
  // pasting "XY" gives "hXYo" and an empty selection at 3.
  const TextRange at = field.selection.value_or(TextRange{static_cast<std::int64_t>(field.value->size()), 0});
  field.value->replace(static_cast<std::size_t>(at.location), static_cast<std::size_t>(at.length), inserted);
  field.selection = TextRange{at.location + static_cast<std::int64_t>(inserted.size()), 0};
}

}  // namespace quorvel::native
