// What the dictation session reaches outside itself, each passed in: the native checks and the presentation surfaces
// (overlay, capsule, tray tooltip, sounds), the service's state it reads (the account, the feature gates), the
// recognition of a recording, the AI text routes, and one struct of every duration and limit with the product's values.
// Implementations are thread-safe; none of them waits for the session mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/json.hpp"
#include "base/mutex.hpp"
#include "src/account/runtime.hpp"
#include "src/audio/recorder.hpp"
#include "src/audio/stream_command.hpp"
#include "src/history/retain.hpp"
#include "src/local_asr/local_asr.hpp"
#include "src/long_tasks/job.hpp"
#include "src/personalization/personalization.hpp"
#include "src/providers/cancel.hpp"
#include "src/providers/keys.hpp"
#include "src/reference_context/reference_context.hpp"
#include "src/runtime/channel.hpp"
#include "src/runtime/clock.hpp"
#include "src/runtime/main_thread.hpp"
#include "src/runtime/watch.hpp"
#include "src/session/snapshot.hpp"
#include "src/settings/document.hpp"
#include "src/storage/local_data_lock.hpp"
#include "src/storage/local_store.hpp"
#include "src/streaming/stream_session.hpp"
#include "src/text_processing/voice_assistant.hpp"
#include "src/text_routes/text_routes.hpp"

namespace quorvel::session {

struct SessionTimings {
  std::chrono::milliseconds meter_period{33};
  std::chrono::milliseconds dictation_maximum{1'800'000};
  std::chrono::milliseconds assistant_maximum{300'000};
  std::uint64_t dictation_bytes = audio::kDictationByteLimit;
  std::uint64_t assistant_bytes = audio::kAssistantByteLimit;
  // The wait for the final recognition after the recording stopped.
  std::chrono::milliseconds dictation_finish{120'000};
  std::chrono::milliseconds local_finish{45'000};
  std::chrono::milliseconds assistant_finish{12'000};
};

// The native layer's checks the start makes.
class NativeChecks {
 public:
  virtual ~NativeChecks() = default;
  // Marks the current hold as taken by a recording (its release is swallowed).
  virtual void commit_fn_hold() = 0;
  virtual bool secure_input_active() = 0;
  virtual bool input_monitoring() = 0;
  virtual bool accessibility() = 0;
  // 0 not determined, 1 authorised, 2 denied.
  virtual std::int32_t microphone_status() = 0;
};

// The qv_ functions of the native layer.
class QvNativeChecks final : public NativeChecks {
 public:
  void commit_fn_hold() override;
  bool secure_input_active() override;
  bool input_monitoring() override;
  bool accessibility() override;
  std::int32_t microphone_status() override;
};

// Where the session's state is shown besides the page. Quick calls; never fail.
class Presentation {
 public:
  virtual ~Presentation() = default;
  virtual void overlay_state(std::int32_t state, std::uint64_t task_id) = 0;
  virtual void overlay_level(std::uint64_t task_id, float level) = 0;
  // Picks the display of the overlay and the capsule: the target element's, else the pointer's.
  virtual void overlay_target(std::int32_t pid, const void* element) = 0;
  virtual void capsule_hide() = 0;
  // Shows the capsule's content (its JSON object) unless a newer revision is showing.
  virtual void capsule_update(const std::string& content_json) = 0;
  virtual void play_sound(std::span<const std::uint8_t> wav) = 0;
  // The tray icon's tooltip; skipped while there is no tray icon.
  virtual void tooltip(const std::string& text) = 0;
};

// The overlay and capsule windows and the sounds of the native layer; no tray icon yet.
class QvPresentation final : public Presentation {
 public:
  void overlay_state(std::int32_t state, std::uint64_t task_id) override;
  void overlay_level(std::uint64_t task_id, float level) override;
  void overlay_target(std::int32_t pid, const void* element) override;
  void capsule_hide() override;
  void capsule_update(const std::string& content_json) override;
  void play_sound(std::span<const std::uint8_t> wav) override;
  void tooltip(const std::string&) override {}
};

// A process without a window loop: no overlay, capsule or tray is shown, but the cues play (the
// sound player needs no window).
class WindowlessPresentation final : public Presentation {
 public:
  void overlay_state(std::int32_t, std::uint64_t) override {}
  void overlay_level(std::uint64_t, float) override {}
  void overlay_target(std::int32_t, const void*) override {}
  void capsule_hide() override {}
  void capsule_update(const std::string&) override {}
  void play_sound(std::span<const std::uint8_t> wav) override;
  void tooltip(const std::string&) override {}
};

// Nothing is shown or heard (tests).
class NoPresentation final : public Presentation {
 public:
  void overlay_state(std::int32_t, std::uint64_t) override {}
  void overlay_level(std::uint64_t, float) override {}
  void overlay_target(std::int32_t, const void*) override {}
  void capsule_hide() override {}
  void capsule_update(const std::string&) override {}
  void play_sound(std::span<const std::uint8_t>) override {}
  void tooltip(const std::string&) override {}
};

// What the session reads of the service client's caches: the account a start requires and the
// feature gates of the last bootstrap. Quick; no network.
class ServiceState {
 public:
  virtual ~ServiceState() = default;
  // The code the account gate gives a start: nothing when a user is signed in.
  virtual std::optional<std::string> missing_account() const = 0;
  // What the state snapshot shows of the account.
  virtual account::PublishedAccount published_account() const = 0;
  virtual bool cloud_dictation_enabled() const = 0;
  virtual bool direct_insertion_enabled() const = 0;
};

// One recognition the start opens.
struct RecognitionRequest {
  providers::ProviderKeys keys;  // the recording's keys (Recognition::recording_keys)
  settings::DictationSettings settings;
  std::vector<std::string> canonical_terms;
  std::uint64_t session_id = 0;
  bool assistant = false;
  bool guide_input = false;  // a dictation's journal then stays in memory
  personalization::Personalization personalization;
};

struct LiveRecognition {
  streaming::StreamingAsrSession stream;
  runtime::Receiver<PartialText> partials;
  std::optional<long_tasks::Job> job;  // a dictation's journal
  // A failure of the live stream that ends the recording (a code), when the route reports one.
  std::optional<runtime::WatchReceiver<std::optional<std::string>>> failure;
};

// The recognition of a recording: the keys its routes use, the live recognition the start opens and
// the saved recording's recognition when the live one failed.
class Recognition {
 public:
  virtual ~Recognition() = default;
  // The keys of the providers the settings select, read once for a recording without any keychain
  // prompt: a failed read throws its code, a key that is not UTF-8 "PROVIDER_KEY_INVALID".
  virtual providers::ProviderKeys recording_keys(const settings::DictationSettings& settings) const = 0;
  // Opens the recognition (and for a dictation its journal, whose row is written at once).
  // Throws "LONG_TASK_SAVE_FAILED" when the journal cannot be written.
  virtual LiveRecognition begin(RecognitionRequest request) = 0;
  // The whole saved recording in one request by the settings' route, with the recording's keys
  // (none: read from the keychain as the route needs them).
  virtual boost::asio::awaitable<std::string> transcribe(const std::optional<providers::ProviderKeys>& keys,
                                                         std::vector<std::uint8_t> wav,
                                                         const std::vector<std::string>& canonical_terms,
                                                         const settings::DictationSettings& settings) const = 0;
};

// The assistant: one stream for the whole recording. A dictation: its journal in `store` (in memory
// during guide input) and its audio recognised in segments through the long-dictation input. The
// saved recording goes to the recognizer's whole-recording route.
class StreamRecognition final : public Recognition {
 public:
  StreamRecognition(recognition::Recognizer recognizer, storage::LocalStore store,
                    boost::asio::any_io_executor executor, streaming::StreamTimings timings = {});
  providers::ProviderKeys recording_keys(const settings::DictationSettings& settings) const override;
  LiveRecognition begin(RecognitionRequest request) override;
  boost::asio::awaitable<std::string> transcribe(const std::optional<providers::ProviderKeys>& keys,
                                                 std::vector<std::uint8_t> wav,
                                                 const std::vector<std::string>& canonical_terms,
                                                 const settings::DictationSettings& settings) const override;

 private:
  recognition::Recognizer recognizer_;
  storage::LocalStore store_;
  boost::asio::any_io_executor executor_;
  streaming::StreamTimings timings_;
};

// The AI text requests of a dictation, the assistant, a text session or a history action, each
// with the keys its work took (none: read from the keychain as the route needs them).
class TextRoutes {
 public:
  virtual ~TextRoutes() = default;
  // The keys of the providers the settings select, read for a text session (a prompt is allowed;
  // a missing or unreadable key is left out).
  virtual providers::ProviderKeys settings_keys(const settings::DictationSettings& settings) const = 0;
  // One system prompt and one user text to the settings' text model (text_routes::TextRoutes).
  virtual boost::asio::awaitable<std::string> selected_text(const std::optional<providers::ProviderKeys>& keys,
                                                            const settings::DictationSettings& settings,
                                                            std::string model, std::string system, std::string text,
                                                            std::optional<std::string> image,
                                                            providers::CancelFlag cancel,
                                                            bool image_required) const = 0;
  // The voice assistant's request on the selection.
  virtual boost::asio::awaitable<text_processing::TextResult> process_text(
      const std::optional<providers::ProviderKeys>& keys, const settings::DictationSettings& settings,
      std::string instruction, std::string selected_text, reference_context::Captured captured,
      providers::CancelFlag cancel) const = 0;
  // The exchange of a long text's units.
  virtual std::shared_ptr<const long_text::UnitExchange> long_text(
      const std::optional<providers::ProviderKeys>& keys) const = 0;
};

// The text routes of the service and the user's providers.
class ServiceTextRoutes final : public TextRoutes {
 public:
  explicit ServiceTextRoutes(text_routes::TextRoutes routes) : routes_(std::move(routes)) {}
  providers::ProviderKeys settings_keys(const settings::DictationSettings& settings) const override;
  boost::asio::awaitable<std::string> selected_text(const std::optional<providers::ProviderKeys>& keys,
                                                    const settings::DictationSettings& settings, std::string model,
                                                    std::string system, std::string text,
                                                    std::optional<std::string> image, providers::CancelFlag cancel,
                                                    bool image_required) const override;
  boost::asio::awaitable<text_processing::TextResult> process_text(const std::optional<providers::ProviderKeys>& keys,
                                                                   const settings::DictationSettings& settings,
                                                                   std::string instruction, std::string selected_text,
                                                                   reference_context::Captured captured,
                                                                   providers::CancelFlag cancel) const override;
  std::shared_ptr<const long_text::UnitExchange> long_text(
      const std::optional<providers::ProviderKeys>& keys) const override;

 private:
  text_routes::TextRoutes routes_for(const std::optional<providers::ProviderKeys>& keys) const;

  text_routes::TextRoutes routes_;
};

// Emits a page event; may throw.
using EmitEvent = std::function<void(std::string_view event, const json::Ordered& payload)>;

// Everything the session is made of.
struct SessionParts {
  Mutex& mutex;        // the session mutex
  Snapshot& snapshot;  // guarded by `mutex`
  storage::LocalStore store;
  storage::LocalDataLock& local_data_lock;
  const std::atomic<bool>& update_installing;
  std::function<bool()> file_task_busy;
  // Whether a shortcut capture is pending (takes the shortcut manager's mutex briefly).
  std::function<bool()> shortcut_capture_pending;
  std::shared_ptr<const ServiceState> service;
  std::shared_ptr<const local_asr::LocalAsr> local_asr;
  audio::RecorderEnvironment recorder;
  boost::asio::any_io_executor executor;
  std::shared_ptr<runtime::MainThread> main_thread;
  EmitEvent emit;
  std::shared_ptr<NativeChecks> native;
  std::shared_ptr<Presentation> presentation;
  std::shared_ptr<Recognition> recognition;
  std::shared_ptr<const TextRoutes> text_routes;
  std::shared_ptr<const runtime::Clock> clock;  // the session's deadlines
  SessionTimings timings;
  // Lets tests act in the middle of a history recording's write.
  history::RetainHooks history_hooks;
};

}  // namespace quorvel::session
