// The messages a caller sends to a streaming recognition (audio, finish, cancel) and the partial
// texts that come back. Plain values; they cross threads through the caller's channels.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace quorvel {

struct StreamCommand {
  // 16 kHz mono signed 16-bit little-endian PCM, normally 3,200 bytes (100 ms).
  struct Audio {
    std::vector<std::uint8_t> pcm;
  };
  // No more audio; the caller wants the final result.
  struct Finish {};
  // The caller abandons the stream.
  struct Cancel {};

  std::variant<Audio, Finish, Cancel> value;
};

// A partial text of a running recognition; revisions count from 1 and grow by one.
struct PartialText {
  std::uint64_t revision = 0;
  std::string text;

  bool operator==(const PartialText&) const = default;
};

}  // namespace quorvel
