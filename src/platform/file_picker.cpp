/*
 * Shows the desktop's file dialogs through the native layer and turns their JSON answers into
 * paths. The picker class just fetches the text and passes it on; the two read functions do all
 * the checking, so they also work on plain strings. A bad answer throws for the audio files but
 * gives an empty result for the save path.
 */
#include "src/platform/file_picker.hpp"

#include "base/failure.hpp"
#include "base/json_readers.hpp"
#include "native/qv.h"
#include "src/platform/native_text.hpp"

namespace quorvel::platform {
namespace {

constexpr const char* kPickerFailed = "FILE_PICKER_FAILED";

class DesktopFilePicker final : public FilePicker {
 public:
  std::vector<std::string> pick_audio_files() override {
    const auto answer = take_native_text(qv_pick_audio_files());
    return read_picked_files(answer ? answer->c_str() : nullptr);
  }

  std::optional<SavePathChoice> save_path(const std::string& title, const std::string& default_name,
                                          const std::string& extension) override {
    const auto answer =
        take_native_text(qv_save_import_template_path(title.c_str(), default_name.c_str(), extension.c_str()));
    return read_save_choice(answer ? answer->c_str() : nullptr);
  }
};

}  // namespace

std::shared_ptr<FilePicker> make_desktop_file_picker() { return std::make_shared<DesktopFilePicker>(); }

std::vector<std::string> read_picked_files(const char* answer) {
  if (answer == nullptr) throw Failure(kPickerFailed);
  const auto parsed = json::try_parse(answer);
  if (!parsed || !parsed->is_array()) throw Failure(kPickerFailed);
  std::vector<std::string> paths;
  for (const auto& entry : *parsed) {
    // One entry that is not a string rejects the whole answer: ["/a.wav", 3] throws instead of
    // returning one path, while [] passes as an empty list.
    if (!entry.is_string()) throw Failure(kPickerFailed);
    paths.push_back(entry.get<std::string>());
  }
  return paths;
}

std::optional<SavePathChoice> read_save_choice(const char* answer) {
  if (answer == nullptr) return std::nullopt;
  const auto parsed = json::try_parse(answer);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto status = parsed->find("status");
  if (status == parsed->end() || !status->is_string()) return std::nullopt;
  // A cancel is a result that holds no path, which callers can tell from the empty result of a
  // failure.
  if (*status == "cancelled") return SavePathChoice{};
  const auto path = parsed->find("path");
  // A "selected" answer with an empty path counts as unreadable, not as a cancel.
  if (*status != "selected" || path == parsed->end() || !path->is_string() || path->get<std::string>().empty())
    return std::nullopt;
  return SavePathChoice{path->get<std::string>()};
}

}  // namespace quorvel::platform
