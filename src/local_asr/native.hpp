// One on-device recognition on the calling thread: loads the recogniser from an installed package,
// feeds it the polled stream commands, sends partial texts and returns the punctuated final text.
// Blocking (the caller runs it on the blocking pool); it holds its thread for the whole recognition.
// Only a package that passed local_asr::verify may be given: the library ends the process on a
// model it cannot load. Failures throw quorvel::Failure with the codes of the recogniser.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "src/audio/stream_command.hpp"

namespace quorvel::local_asr::native {

// The receiving end of the command channel, read without waiting.
class CommandSource {
 public:
  enum class Poll { Received, Empty, Closed };
  virtual ~CommandSource() = default;
  // Moves the next queued command into `out` (Received), or reports that none is queued yet
  // (Empty) or that the channel is closed and drained (Closed).
  virtual Poll try_receive(StreamCommand& out) = 0;
};

// The sending end of the partial channel; never blocks, and drops the text when nobody listens.
class PartialSink {
 public:
  virtual ~PartialSink() = default;
  virtual void send(PartialText partial) = 0;
};

struct Timing {
  // Sleep between polls of an empty command channel.
  std::chrono::milliseconds poll_interval{10};
};

// The hot-word text of `terms`: one "term :4.00" line per usable term, trimmed, in order, joined
// by "\n". Terms holding a line break, a colon or a NUL, and blank terms, are left out.
std::string hotwords_text(const std::vector<std::string>& terms);

// Recognises one stream. `cancel` is set by the waiting side when it gives up; it is checked
// before the loop, after every empty poll and after every audio chunk.
std::string recognize(const std::filesystem::path& package, const std::vector<std::string>& terms,
                      CommandSource& commands, PartialSink& partials, const std::atomic<bool>& cancel,
                      const Timing& timing = {});

}  // namespace quorvel::local_asr::native
