/*
 * Carries one file segment to recognition and turns the result into the file worker's own outcome.
 * The keys for the segment's settings, the executor and the timings form the stream's environment;
 * the audio, terms, settings and cancel signal are moved in beside it. Text can reach the listener
 * through a callback before the final result is returned.
 */
#include "src/app/file_recognition.hpp"

#include "src/streaming/segment_replay.hpp"

namespace quorvel {

namespace asio = boost::asio;

FileTaskRecognition::FileTaskRecognition(recognition::Recognizer recognizer, asio::any_io_executor executor,
                                         streaming::StreamTimings timings)
    : recognizer_(std::move(recognizer)), executor_(std::move(executor)), timings_(timings) {}

asio::awaitable<std::string> FileTaskRecognition::file_identity() const {
  co_return co_await recognizer_.gateway().file_identity();
}

std::optional<std::string> FileTaskRecognition::provider_key(std::string_view provider_id) const {
  return recognizer_.providers().keys().key(settings::ProviderKind::Speech, provider_id);
}

asio::awaitable<file_transcription::SegmentOutcome> FileTaskRecognition::recognize(
    std::vector<std::uint8_t> pcm, std::vector<std::string> canonical_terms, settings::DictationSettings settings,
    runtime::WatchReceiver<bool> cancel, std::shared_ptr<file_transcription::TextArrived> on_text) const {
  const providers::ProviderKeys keys = recognizer_.providers().keys().settings_snapshot(settings);
  streaming::StreamEnvironment env{recognizer_.with_keys(keys), executor_, timings_};
  std::shared_ptr<recognition::SettledCallback> settled;
  // Without a listener the callback stays null. Otherwise it holds its own share of the listener,
  // which therefore lives as long as the callback does.
  if (on_text)
    settled = std::make_shared<recognition::SettledCallback>(
        [on_text](const std::string& text, const std::optional<std::string>& model) { (*on_text)(text, model); });
  const recognition::SegmentResult result =
      co_await streaming::recognize_file_segment(std::move(env), std::move(pcm), std::move(canonical_terms),
                                                 std::move(settings), std::move(cancel), std::move(settled));
  if (const auto* failure = std::get_if<file_transcription::FileFailure>(&result)) co_return *failure;
  const auto& text = std::get<recognition::SegmentText>(result);
  // The release state starts at 0 and stays there when the result does not say how the stream
  // ended; a `released` of false makes it 1 and true makes it 2.
  file_transcription::SegmentReply reply{text.text, text.model, 0};
  // The stream's release: reset instead of closed is unconfirmed; a clean close is released.
  if (text.released) reply.release = *text.released ? 2 : 1;
  co_return reply;
}

}  // namespace quorvel
