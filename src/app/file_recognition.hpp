// The file worker's recognition routes over the application's service client, the user's
// providers and the on-device recogniser: a segment on one of the service's streaming models is
// replayed through a live recognition stream, every other route is the recogniser's own request.
// Thread-safe; the coroutines run on any executor.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "src/file_transcription/worker.hpp"
#include "src/recognition/recognizer.hpp"
#include "src/streaming/stream_timings.hpp"

namespace quorvel {

class FileTaskRecognition final : public file_transcription::FileRecognition {
 public:
  FileTaskRecognition(recognition::Recognizer recognizer, boost::asio::any_io_executor executor,
                      streaming::StreamTimings timings = {});

  boost::asio::awaitable<std::string> file_identity() const override;
  std::optional<std::string> provider_key(std::string_view provider_id) const override;
  boost::asio::awaitable<file_transcription::SegmentOutcome> recognize(
      std::vector<std::uint8_t> pcm, std::vector<std::string> canonical_terms, settings::DictationSettings settings,
      runtime::WatchReceiver<bool> cancel, std::shared_ptr<file_transcription::TextArrived> on_text) const override;

 private:
  recognition::Recognizer recognizer_;
  boost::asio::any_io_executor executor_;
  streaming::StreamTimings timings_;
};

}  // namespace quorvel
