// The stand-in for the system's file browser: showing a directory to the user. One process-wide
// current browser (installed by the application at start-up or by a test), read by qv_reveal_path;
// until one is installed, the desktop's own through xdg-open. Implementations are thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace quorvel::native {

class FileBrowser {
 public:
  virtual ~FileBrowser() = default;
  // True when the browser was asked to show `path` and did not report a failure.
  virtual bool show(const std::string& path) = 0;
};

struct XdgOpenLimits {
  // xdg-open normally returns once the browser was started; one that keeps running past this is
  // taken as having shown the folder and is reaped in the background.
  std::chrono::milliseconds answer_within{5000};
};

// Runs "xdg-open PATH" (found through PATH) without a shell and answers its exit status.
class XdgOpenBrowser final : public FileBrowser {
 public:
  explicit XdgOpenBrowser(XdgOpenLimits limits = {}) : limits_(limits) {}
  bool show(const std::string& path) override;

 private:
  XdgOpenLimits limits_;
};

std::shared_ptr<FileBrowser> current_file_browser();
// Installs `browser` (null restores xdg-open); answers the previous one.
std::shared_ptr<FileBrowser> install_file_browser(std::shared_ptr<FileBrowser> browser);

}  // namespace quorvel::native
