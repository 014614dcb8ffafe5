// A file picker with answers scripted by the test, for the commands that open file dialogs: each call
// takes the next scripted answer (a cancel when none is left) and is counted.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.hpp"
#include "src/platform/file_picker.hpp"

namespace quorvel::testing {

class ScriptedFilePicker final : public platform::FilePicker {
 public:
  // A list of paths, or nothing for a picker that fails.
  void answer_files(std::optional<std::vector<std::string>> paths) {
    std::lock_guard lock(mutex_);
    files_.push_back(std::move(paths));
  }
  void answer_save(std::optional<platform::SavePathChoice> choice) {
    std::lock_guard lock(mutex_);
    saves_.push_back(std::move(choice));
  }

  std::vector<std::string> pick_audio_files() override {
    std::lock_guard lock(mutex_);
    ++file_calls;
    if (files_.empty()) return {};
    auto next = std::move(files_.front());
    files_.pop_front();
    if (!next) throw Failure("FILE_PICKER_FAILED");
    return *next;
  }

  std::optional<platform::SavePathChoice> save_path(const std::string& title, const std::string& default_name,
                                                    const std::string& extension) override {
    std::lock_guard lock(mutex_);
    ++save_calls;
    last_save = {title, default_name, extension};
    if (saves_.empty()) return platform::SavePathChoice{};
    auto next = std::move(saves_.front());
    saves_.pop_front();
    return next;
  }

  int file_calls = 0;
  int save_calls = 0;
  std::vector<std::string> last_save;

 private:
  std::mutex mutex_;
  std::deque<std::optional<std::vector<std::string>>> files_;
  std::deque<std::optional<platform::SavePathChoice>> saves_;
};

}  // namespace quorvel::testing
