/*
 * Holds captured audio encrypted in memory between a producer and a coroutine, and joins
 * recognised segments into one text. push() seals each chunk under a key made for this Input and
 * queues it; next() takes chunks out in order, opens them and gives their bytes back to the
 * waiting limit. The mutex guards the queue, the counters and the closed flag, while failures
 * travel through error_cell_. Whoever changes what next() looks at must call wake() afterwards, or
 * a waiting reader stays asleep.
 */
#include "src/streaming/long_dictation.hpp"

#include <algorithm>
#include <limits>

#include <openssl/rand.h>

#include "base/failure.hpp"
#include "base/text.hpp"
#include "src/streaming/asr_codes.hpp"
#include "src/streaming/stream_parts.hpp"

namespace quorvel::long_dictation {
namespace {

namespace asio = boost::asio;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Writes the position low byte first: 258 becomes 2, 1 and six zeros. Sealing and opening share
// this form, so a chunk presented under another position fails authentication.
std::array<std::uint8_t, 8> associated_data(std::uint64_t position) {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(position >> (8 * i));
  return bytes;
}

}  // namespace

std::shared_ptr<Input> Input::open(long_tasks::Job job) {
  std::array<std::uint8_t, storage::kAesGcmKeyBytes> bytes{};
  const bool drawn = RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1;
  storage::AesGcmKey key(bytes);
  // The plain key bytes are wiped before the draw is checked, so they are cleared on failure too.
  std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
  if (!drawn) throw Failure("TEMP_AUDIO_ENCRYPTION_FAILED");
  return std::make_shared<Input>(std::move(job), std::move(key));
}

Input::Input(long_tasks::Job job, storage::AesGcmKey key) : job_(std::move(job)), key_(std::move(key)) {
  // One slot is enough: a wake-up only says that something changed, and next() looks at the whole
  // state again.
  auto [sender, receiver] = runtime::channel<bool>(1);
  ready_ = std::move(sender);
  ready_wait_ = std::move(receiver);
}

void Input::push(std::vector<std::uint8_t> chunk) {
  if (chunk.empty()) return;
  std::uint64_t overflow_position = 0;
  {
    MutexLock lock(mutex_);
    // Audio arriving after a close or a failure is dropped without an error and does not move the
    // position.
    if (closed_ || error_cell_.get()) return;
    const std::uint64_t length = chunk.size();
    // An odd byte count takes the same failure path as a full buffer. The limit counts plain
    // bytes, not the tags.
    if (length % 2 == 0 && saturating_add(buffered_, length) <= kWaitingLimit) {
      Frame frame;
      frame.position = position_;
      frame.length = length;
      // The sealed buffer holds the ciphertext followed by the tag; next() splits it at
      // frame.length.
      frame.sealed.resize(chunk.size() + storage::kAesGcmTagBytes);
      const auto aad = associated_data(frame.position);
      const bool sealed = storage::draw_nonce(frame.nonce) &&
                          key_.seal(frame.nonce, aad, chunk, frame.sealed.data(),
                                    std::span<std::uint8_t, storage::kAesGcmTagBytes>(
                                        frame.sealed.data() + chunk.size(), storage::kAesGcmTagBytes));
      std::fill(chunk.begin(), chunk.end(), std::uint8_t{0});
      if (!sealed) {
        error_cell_.set(std::string("TEMP_AUDIO_ENCRYPTION_FAILED"));
      } else {
        queue_.push_back(std::move(frame));
        buffered_ += length;
        position_ = saturating_add(position_, length);
      }
      wake();
      return;
    }
    position_ = saturating_add(position_, length);
    overflow_position = position_;
  }
  try {
    // The journal is updated after the mutex is released, so readers of the queue do not wait for
    // it. The recorded position includes the chunk that did not fit.
    job_.update([&](long_tasks::Record& record) {
      record.phase = long_tasks::phase::kFailed;
      record.captured = overflow_position;
    });
  } catch (...) {
    // The dictation fails with the overflow whatever the journal says.
  }
  error_cell_.set(std::string("ASR_CACHE_EXHAUSTED"));
  wake();
}

void Input::close() {
  {
    MutexLock lock(mutex_);
    // Chunks already queued are still delivered; next() reports the end only once the queue is
    // empty.
    closed_ = true;
  }
  wake();
}

void Input::fail(std::string code) {
  error_cell_.set(std::move(code));
  wake();
}

std::uint64_t Input::position() const {
  MutexLock lock(mutex_);
  return position_;
}

std::uint64_t Input::buffered() const {
  MutexLock lock(mutex_);
  return buffered_;
}

asio::awaitable<std::optional<Piece>> Input::next() {
  for (;;) {
    // A wake-up given from here on stays in the channel, so none is lost before the wait below.
    if (const auto failure = error_cell_.get()) throw Failure(*failure);
    std::optional<Frame> frame;
    bool closed = false;
    {
      MutexLock lock(mutex_);
      if (!queue_.empty()) {
        frame = std::move(queue_.front());
        queue_.pop_front();
      }
      // Read under the same lock as the queue, so an empty queue seen with closed set means no
      // chunk can follow.
      closed = closed_;
    }
    if (!frame) {
      if (closed) co_return std::nullopt;
      co_await ready_wait_.receive();
      continue;
    }
    Piece piece;
    piece.position = frame->position;
    piece.bytes.resize(frame->length);
    const auto aad = associated_data(frame->position);
    // The size test comes first, because the spans below rely on the tag being present.
    const bool opened = frame->sealed.size() == frame->length + storage::kAesGcmTagBytes &&
                        key_.open(frame->nonce, aad, std::span<const std::uint8_t>(frame->sealed.data(), frame->length),
                                  piece.bytes.data(),
                                  std::span<const std::uint8_t, storage::kAesGcmTagBytes>(
                                      frame->sealed.data() + frame->length, storage::kAesGcmTagBytes));
    {
      MutexLock lock(mutex_);
      // The space is given back even when opening failed, and min keeps the unsigned counter from
      // wrapping below zero.
      buffered_ -= std::min(buffered_, frame->length);
    }
    if (!opened) throw Failure("TEMP_AUDIO_AUTHENTICATION_FAILED");
    co_return piece;
  }
}

namespace {

// ASCII letters and digits only, so an overlap may begin or end between two Chinese characters.
bool is_word(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::vector<char32_t> scalars(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto decoded = text::decode_at(s, i);
    out.push_back(decoded.scalar);
    i += decoded.length;
  }
  return out;
}

}  // namespace

std::string merge_segments(const std::vector<long_tasks::ConfirmedSegment>& segments) {
  std::vector<char32_t> merged;
  for (const auto& segment : segments) {
    const std::vector<char32_t> t = scalars(streaming::trim_unicode(segment.text));
    const std::size_t a = std::min<std::size_t>(120, merged.size());
    const std::size_t b = std::min<std::size_t>(120, t.size());
    std::size_t overlap = 0;
    // Tries the longest overlap first, up to 120 characters, and never a single one. "we met the
    // team" and "the team left" share 8 and give "we met the team left". "cat" and "at home" share
    // "at", but the cut would fall inside "cat", so they are joined by a newline.
    for (std::size_t k = std::min(a, b); k >= 2; --k) {
      if (!std::equal(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(k),
                      merged.end() - static_cast<std::ptrdiff_t>(k)))
        continue;
      if (k < b && is_word(t[k - 1]) && is_word(t[k])) continue;
      if (k < a && is_word(merged[merged.size() - k - 1])) continue;
      overlap = k;
      break;
    }
    if (overlap > 0) {
      merged.insert(merged.end(), t.begin() + static_cast<std::ptrdiff_t>(overlap), t.end());
    } else {
      if (!merged.empty()) merged.push_back(U'\n');
      merged.insert(merged.end(), t.begin(), t.end());
    }
  }
  std::string out;
  for (const char32_t c : merged) text::append_utf8(out, c);
  return out;
}

// Code text outside the allow-list is not passed on; such a reply, or one without a string code,
// gives the general code.
std::string response_error(const json::Value& reply) {
  if (reply.is_object()) {
    const auto it = reply.find("code");
    if (it != reply.end() && it->is_string())
      if (const auto code = streaming::known_asr_code(it->get_ref<const std::string&>())) return std::string(*code);
  }
  return "UPSTREAM_FAILED";
}

}  // namespace quorvel::long_dictation
