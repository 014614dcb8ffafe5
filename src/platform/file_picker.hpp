// The file pickers as the commands see them: the audio files to transcribe and the path to save an
// import template at. The desktop picker runs the native layer's dialogs; tests script the answers.
// Both calls block until the user closes the dialog: run them on the blocking pool.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::platform {

// The answer of a save dialog: a path, or none when the user cancelled.
struct SavePathChoice {
  std::optional<std::string> path;
};

class FilePicker {
 public:
  virtual ~FilePicker() = default;
  // The chosen files' absolute paths in order; empty when cancelled. "FILE_PICKER_FAILED" when no
  // dialog could be shown or its answer cannot be read.
  virtual std::vector<std::string> pick_audio_files() = 0;
  // Nothing when no dialog could be shown (the caller chooses its code).
  virtual std::optional<SavePathChoice> save_path(const std::string& title, const std::string& default_name,
                                                  const std::string& extension) = 0;
};

std::shared_ptr<FilePicker> make_desktop_file_picker();

// Reads the audio picker's answer: a JSON array of strings. "FILE_PICKER_FAILED" for null or anything else.
std::vector<std::string> read_picked_files(const char* answer);
// Reads the save picker's answer ({"status":"selected","path"} or {"status":"cancelled"}); nothing for
// null or anything else.
std::optional<SavePathChoice> read_save_choice(const char* answer);

}  // namespace quorvel::platform
