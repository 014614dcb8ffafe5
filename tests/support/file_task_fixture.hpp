// Test support for file transcription: a task as a submission makes it (one WAV file under the
// default settings, its configuration captured, no segments yet), segments with or without text,
// and normalized audio written sample by sample without holding a large file in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "src/file_transcription/config.hpp"
#include "src/file_transcription/task.hpp"

namespace quorvel::file_transcription::testing {

inline FileTask submitted_task(TaskStatus status = TaskStatus::Queued, std::string id = {}) {
  FileTask task;
  task.id = id.empty() ? uuid::hyphenated(uuid::random_v4()) : std::move(id);
  task.file_name = "meeting.wav";
  task.source_copy = "source.wav";
  task.duration_ms = 1'000;
  task.created_at = 1'765'000'000;
  task.status = status;
  task.initial_config = config_of(task);
  task.config_epochs = {*task.initial_config};
  task.config_fingerprint = fingerprint(*task.initial_config);
  return task;
}

inline Segment segment(std::uint64_t start, std::uint64_t end, std::optional<std::string> text = std::nullopt) {
  Segment out;
  out.start = start;
  out.end = end;
  out.text = std::move(text);
  return out;
}

// `count` samples, sample n being `sample(n)`, as 16-bit little-endian PCM.
inline void write_pcm(const std::filesystem::path& path, std::uint64_t count,
                      const std::function<std::int16_t(std::uint64_t)>& sample) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> block;
  block.reserve(64 * 1024);
  for (std::uint64_t n = 0; n < count; ++n) {
    const auto value = static_cast<std::uint16_t>(sample(n));
    block.push_back(static_cast<char>(value & 0xFF));
    block.push_back(static_cast<char>(value >> 8));
    if (block.size() >= 64 * 1024) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      block.clear();
    }
  }
  out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

}  // namespace quorvel::file_transcription::testing
