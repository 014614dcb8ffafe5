/*
 * Cuts a normalized recording of 16-bit samples into segments at quiet places, reads a segment's
 * bytes, and joins the segments' texts again. Positions are sample indexes and become byte offsets
 * only when the file is read. Neighbouring segments share a stretch of audio so that a word at a
 * cut is heard whole at least once; the merge therefore looks for the repeated words at each join.
 * The functions keep no state between calls, and each one that needs the audio opens the file
 * itself.
 */
#include "src/file_transcription/planning.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/failure.hpp"
#include "base/posix_file.hpp"
#include "base/text.hpp"
#include "src/file_transcription/route.hpp"

namespace quorvel::file_transcription {
namespace {

constexpr std::uint64_t kBytesPerSample = 2;

struct NamedLengths {
  std::string_view model;
  SegmentLengths lengths;
};
// Rows are matched by exact name, so the names segment_plan_model returns must stay in step with
// them. Where both lengths are equal, the cut is sought only up to the target, never after it.
constexpr NamedLengths kLengthTable[] = {
    {"managed-default", {960'000, 960'000}},      {"qwen3-asr-flash-realtime", {960'000, 960'000}},
    {"fun-asr-realtime", {3'840'000, 3'840'000}}, {"qwen-audio-3.0-asr-flash-streaming", {3'669'969, 3'749'969}},
    {"multimodal", {2'800'000, 2'880'000}},       {"custom-realtime-audio", {2'800'000, 2'880'000}},
};
constexpr SegmentLengths kDefaultLengths{4'560'000, 4'800'000};

posix::FileDescriptor open_audio(const std::filesystem::path& path) {
  posix::FileDescriptor file = posix::open_file(path, O_RDONLY | O_CLOEXEC);
  if (!file.valid()) throw Failure(std::string(kUnreadable));
  return file;
}

// Fills `out` with samples [start, end) of the open file; a short file is unreadable.
void read_span(int fd, std::uint64_t start, std::uint64_t end, std::vector<std::uint8_t>& out) {
  // Resizing lets the planner reuse one buffer for its search windows.
  out.resize((end - start) * kBytesPerSample);
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got =
        ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(start * kBytesPerSample + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw Failure(std::string(kUnreadable));
    done += static_cast<std::size_t>(got);
  }
}

void check_span(std::uint64_t start, std::uint64_t end) {
  // The order test comes first because the unsigned difference would wrap for a reversed span. The
  // length limit also bounds the buffer read_span allocates.
  if (start >= end || end - start > kPlanningLimits.max_read) throw Failure(std::string(kSegmentInvalid));
}

// The index of the earliest frame of least energy (the sum of its samples' squares).
std::uint64_t quietest_frame(const std::vector<std::uint8_t>& window) {
  const std::size_t frame_bytes = kPlanningLimits.frame * kBytesPerSample;
  std::uint64_t best = 0;
  std::int64_t best_energy = 0;
  for (std::size_t at = 0, index = 0; at < window.size(); at += frame_bytes, ++index) {
    const std::size_t stop = std::min(window.size(), at + frame_bytes);
    std::int64_t energy = 0;
    for (std::size_t i = at; i + 1 < stop; i += 2) {
      // Low byte first: 0x34 0x12 gives 4660, and 0xFF 0xFF gives -1 after the cast to a signed
      // sample.
      const auto sample = static_cast<std::int16_t>(window[i] | (window[i + 1] << 8));
      // Summed in 64 bits: a single full-scale sample already adds 1,073,741,824, so two would
      // overflow 32 bits.
      energy += std::int64_t{sample} * sample;
    }
    // The strict comparison keeps the earlier frame on a tie: energies 9, 4, 4 give index 1.
    if (index == 0 || energy < best_energy) {
      best = index;
      best_energy = energy;
    }
  }
  return best;
}

// Characters outside ASCII never count as word characters, so text such as Chinese, written
// without spaces, may be joined at any character. The range test must precede the narrowing cast.
bool word_char(char32_t c) { return c < 0x80 && text::is_ascii_alphanumeric(static_cast<char>(c)); }

std::u32string scalars(std::string_view s) {
  std::u32string out;
  for (std::size_t pos = 0; pos < s.size();) {
    const text::Decoded decoded = text::decode_at(s, pos);
    out.push_back(decoded.scalar);
    pos += decoded.length;
  }
  return out;
}

// The longest overlap of at least two characters between the end of `output` and the start of
// `next` that neither ends inside a word of `next` nor starts inside a word of `output`.
std::size_t overlap(const std::u32string& output, const std::u32string& next) {
  const std::size_t window = kPlanningLimits.merge_window;
  // Longest first, so a short chance match cannot hide a longer one. "we went home" and "home
  // again" overlap by 4. "the car" and "carpet" share "car", but the match would end inside
  // "carpet", so the answer is 0.
  for (std::size_t k = std::min({output.size(), next.size(), window}); k >= 2; --k) {
    if (output.compare(output.size() - k, k, next, 0, k) != 0) continue;
    if (k < next.size() && word_char(next[k - 1]) && word_char(next[k])) continue;
    if (output.size() > k && word_char(output[output.size() - k - 1])) continue;
    return k;
  }
  return 0;
}

}  // namespace

// A found provider's protocol decides before the model name does. With no provider, or one of
// another protocol, the configured model's name is used, and segment_lengths gives its default
// when no row has it.
std::string segment_plan_model(const settings::DictationSettings& settings) {
  if (const settings::Provider* provider = found_provider(settings)) {
    if (provider->protocol == settings::protocol::kOpenAiMultimodalChat) return "multimodal";
    if (provider->protocol == settings::protocol::kDashscopeRealtime)
      return provider->model == "fun-asr" ? "fun-asr-realtime" : "custom-realtime-audio";
  }
  return settings.asr_model;
}

SegmentLengths segment_lengths(std::string_view plan_model) {
  for (const auto& row : kLengthTable)
    if (row.model == plan_model) return row.lengths;
  return kDefaultLengths;
}

// Plans from sample `start` to the end of the file, so a caller can plan just the remainder. The
// first segment begins exactly at `start` and the last ends at the file's last sample.
std::vector<Segment> plan_segments_from(const std::filesystem::path& normalized, std::string_view plan_model,
                                        std::uint64_t start) {
  const posix::FileDescriptor file = open_audio(normalized);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) throw Failure(std::string(kUnreadable));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size == 0 || size % kBytesPerSample != 0) throw Failure(std::string(kDecodeFailed));
  if (size > kPlanningLimits.max_audio_bytes) throw Failure(std::string(kDurationExceeded));
  const std::uint64_t total = size / kBytesPerSample;
  const SegmentLengths lengths = segment_lengths(plan_model);
  // Also keeps the unsigned `total - at` below from wrapping.
  if (start >= total) throw Failure(std::string(kSegmentBoundaryInvalid));

  std::vector<Segment> plan;
  std::vector<std::uint8_t> window;
  for (std::uint64_t at = start;;) {
    std::uint64_t end = total;
    // A rest that fits the maximum becomes the last segment uncut. With a maximum of 960,000, a
    // recording of that many samples is one segment, while one sample more needs a cut.
    if (total - at > lengths.maximum) {
      const std::uint64_t ideal = at + lengths.target;
      const std::uint64_t half = kPlanningLimits.search_half_width;
      // The lower bound lies more than one overlap past `at`, so stepping back after the cut still
      // moves forward and the loop ends. The upper bound lies before `total`, because the rest is
      // longer than the maximum.
      const std::uint64_t lo = std::max(ideal > half ? ideal - half : 0, at + kPlanningLimits.overlap + 1);
      const std::uint64_t hi = std::min(at + lengths.maximum, ideal + half);
      check_span(lo, hi);
      read_span(file.get(), lo, hi, window);
      // The cut is the first sample of the quietest frame.
      end = std::min(at + lengths.maximum, lo + kPlanningLimits.frame * quietest_frame(window));
    }
    Segment segment;
    segment.start = at;
    segment.end = end;
    plan.push_back(std::move(segment));
    if (end == total) break;
    at = end - kPlanningLimits.overlap;
    if (at >= total) break;
  }
  return plan;
}

// The span is half-open: samples 100 to 150 are the 100 bytes from offset 200. It is checked
// before the file is opened.
std::vector<std::uint8_t> read_samples(const std::filesystem::path& normalized, std::uint64_t start,
                                       std::uint64_t end) {
  check_span(start, end);
  const posix::FileDescriptor file = open_audio(normalized);
  std::vector<std::uint8_t> bytes;
  read_span(file.get(), start, end, bytes);
  return bytes;
}

std::string ordered_merge(const std::vector<Segment>& segments) {
  std::u32string output;
  for (const auto& segment : segments) {
    // A segment without text fails the whole merge, whereas one whose text is blank is merely
    // skipped.
    if (!segment.text) throw Failure(std::string(kSegmentIncomplete));
    const std::u32string next = scalars(text::trim(*segment.text));
    if (next.empty()) continue;
    const std::size_t k = overlap(output, next);
    // A newline marks a join where no repeated words were found; otherwise the repeated `k`
    // characters are left out and the text runs on.
    if (k == 0 && !output.empty()) output.push_back(U'\n');
    output.append(next, k);
  }
  std::string merged;
  for (const char32_t c : output) text::append_utf8(merged, c);
  return merged;
}

}  // namespace quorvel::file_transcription
