// A recording's way from the stop to its text: the stop itself outside the session mutex, the
// journal's checkpoint and the history entry written from the stop, the end of recognition (or the
// saved recording recognised again when the stream failed and the route allows it), the reference
// context, and the text stage; then the voice assistant's request or the delivery. Every step after
// a wait re-reads the session under the mutex and ends silently when the session moved on: whoever
// moved it owns the outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/mutex.hpp"
#include "src/history/actions.hpp"
#include "src/history/capture.hpp"
#include "src/recordings/protected_audio.hpp"
#include "src/session/delivery.hpp"
#include "src/session/record.hpp"
#include "src/session/seams.hpp"

namespace quorvel::session {

class StopPipeline {
 public:
  // The voice assistant's request on the transcript of the processing session `id`.
  using Assistant = std::function<boost::asio::awaitable<void>(
      std::uint64_t id, std::optional<providers::ProviderKeys> keys, settings::DictationSettings settings,
      std::string transcript, reference_context::Captured reference)>;

  StopPipeline(const SessionParts& parts, SessionRecord& record, Delivery& delivery, Assistant assistant);
  ~StopPipeline();
  StopPipeline(const StopPipeline&) = delete;
  StopPipeline& operator=(const StopPipeline&) = delete;

  // Stops the recording of `expected` (any current one when absent); nothing when it is not the one
  // recording. `stream_failure` ends the session with that code instead of its result. Throws the
  // code of a recorder that failed to stop. Blocks: never call it on a runtime worker.
  void stop(std::optional<std::uint64_t> expected, std::optional<std::string> stream_failure);
  // Stores and logs the fallback decision while the session is finalizing; false when it is stale.
  bool note_asr_fallback(std::uint64_t session_id, AsrFallbackNote note);
  // From now on the history writes that end late reach the session no more.
  void forget_notices();

 private:
  // Moves the recording session to finalizing and takes its recorder; none when nothing is stopped.
  std::unique_ptr<audio::Capture> take_recorder(std::optional<std::uint64_t> expected, std::uint64_t& id);
  void checkpoint(const SessionLock& lock, std::uint64_t id, const protected_audio::ProtectedAudio& recording);
  // The history entry of a dictation with history on, written from the saved recording.
  void start_history(const SessionLock& lock, std::uint64_t id,
                     const std::shared_ptr<const protected_audio::ProtectedAudio>& recording);

  boost::asio::awaitable<void> process(std::uint64_t id, std::optional<streaming::StreamingAsrSession> stream,
                                       std::optional<providers::ProviderKeys> keys,
                                       std::shared_ptr<const protected_audio::ProtectedAudio> recording);
  // The transcript, or none when the session failed (or moved on) meanwhile.
  boost::asio::awaitable<std::optional<std::string>> recognise(std::uint64_t id,
                                                               std::optional<streaming::StreamingAsrSession> stream,
                                                               const std::optional<providers::ProviderKeys>& keys,
                                                               const protected_audio::ProtectedAudio& recording,
                                                               const settings::DictationSettings& settings,
                                                               const std::vector<std::string>& terms, bool has_job);
  // The saved recording recognised again after the stream failed with `stream_code`.
  boost::asio::awaitable<std::optional<std::string>> recognise_again(std::uint64_t id, std::string stream_code,
                                                                     const std::optional<providers::ProviderKeys>& keys,
                                                                     const protected_audio::ProtectedAudio& recording,
                                                                     const settings::DictationSettings& settings,
                                                                     const std::vector<std::string>& terms);
  // The recognised stage: processing, the history entry's text, the reference context collected.
  // None when the session moved on.
  boost::asio::awaitable<std::optional<reference_context::Captured>> collect_reference(
      std::uint64_t id, const std::string& transcript, const std::shared_ptr<history::HistoryCapture>& capture);
  // Counts the delivery as blocking work and hands it to the blocking pool, unless the exit began.
  boost::asio::awaitable<void> hand_over(Handover handover);

  // The history capture's change notifier for session `id`: the page hears every change, and a
  // failed write shows on that session's completed Snapshot when nothing else does.
  history::ChangeNotifier history_notifier(std::uint64_t id);
  void history_write_failed(std::uint64_t id, const std::string& code);

  SessionRecord& record_;
  Mutex& mutex_;
  Delivery& delivery_;
  const Assistant assistant_;
  const storage::LocalStore store_;
  const boost::asio::any_io_executor executor_;
  const std::shared_ptr<Presentation> presentation_;
  const std::shared_ptr<Recognition> recognition_;
  const std::shared_ptr<const TextRoutes> text_routes_;
  const SessionTimings timings_;
  const history::RetainHooks history_hooks_;
  // A capture's background writes may end after the session is gone: they reach it through this.
  struct Notices;
  const std::shared_ptr<Notices> notices_;
};

}  // namespace quorvel::session
