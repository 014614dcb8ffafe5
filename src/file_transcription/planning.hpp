// Segment planning over a task's normalized audio (16 kHz mono signed 16-bit little-endian PCM, no
// header, positions in samples): the segment lengths a settings document's route takes, the
// overlapping segments cut at the quietest 20 ms frame near each ideal cut (only the search window
// around each cut is read, never the whole file), the samples of one segment read back, and the
// ordered merge of the segment texts that drops what the overlap made both neighbours recognise.
// Pure apart from reading the file; any thread (planning and reading block on the disk).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "src/file_transcription/task.hpp"

namespace quorvel::file_transcription {

inline constexpr std::string_view kUnreadable = "FILE_UNREADABLE";
inline constexpr std::string_view kDecodeFailed = "FILE_DECODE_FAILED";
inline constexpr std::string_view kDurationExceeded = "FILE_DURATION_EXCEEDED";
inline constexpr std::string_view kSegmentInvalid = "FILE_SEGMENT_INVALID";
inline constexpr std::string_view kSegmentIncomplete = "FILE_SEGMENT_INCOMPLETE";

struct PlanningLimits {
  std::uint64_t search_half_width = 80'000;       // samples on each side of the ideal cut (5 s)
  std::uint64_t frame = 320;                      // samples (20 ms)
  std::uint64_t overlap = 8'000;                  // samples shared by neighbours (0.5 s)
  std::uint64_t max_audio_bytes = 2'764'800'000;  // 24 hours
  std::uint64_t max_read = 4'800'000;             // samples one read may span
  std::size_t merge_window = 120;                 // characters compared on each side of a join
};
inline constexpr PlanningLimits kPlanningLimits{};

// The planning model: "multimodal", "fun-asr-realtime" or "custom-realtime-audio" for a found
// provider of the multimodal or DashScope realtime protocol, else `asrModel` itself.
std::string segment_plan_model(const settings::DictationSettings& settings);

struct SegmentLengths {
  std::uint64_t target = 0;
  std::uint64_t maximum = 0;
};
// In samples, by planning model; any name the table lacks takes 285 s up to 300 s.
SegmentLengths segment_lengths(std::string_view plan_model);

// The segments covering the audio from sample `start` to its end, each a fresh plan (no text, no
// flags, no epoch). Throws "FILE_UNREADABLE", "FILE_DECODE_FAILED" (empty or odd-sized audio),
// "FILE_DURATION_EXCEEDED" (over 24 hours) or "FILE_SEGMENT_BOUNDARY_INVALID" (start at or past
// the end); no partial plan.
std::vector<Segment> plan_segments_from(const std::filesystem::path& normalized, std::string_view plan_model,
                                        std::uint64_t start);

// The bytes of samples [start, end). Throws "FILE_SEGMENT_INVALID" (an empty or reversed span, or
// one over 4,800,000 samples) or "FILE_UNREADABLE" (the file cannot be opened or is too short).
std::vector<std::uint8_t> read_samples(const std::filesystem::path& normalized, std::uint64_t start, std::uint64_t end);

// The segment texts joined in order: each trimmed (skipped when nothing is left), its overlap of two
// or more characters with the output dropped where that does not split an ASCII word, else a line
// feed between them. Throws "FILE_SEGMENT_INCOMPLETE" for a segment without text.
std::string ordered_merge(const std::vector<Segment>& segments);

}  // namespace quorvel::file_transcription
