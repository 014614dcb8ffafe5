/*
 * Shows a path by spawning xdg-open and polling for its exit until a deadline, and keeps the
 * process-wide current browser in a mutex-guarded slot.
 */
#include "native/desktop/file_browser.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace quorvel::native {
namespace {

std::mutex current_mutex;

std::shared_ptr<FileBrowser>& current_slot() {
  static std::shared_ptr<FileBrowser> current = std::make_shared<XdgOpenBrowser>();
  return current;
}

}  // namespace

bool XdgOpenBrowser::show(const std::string& path) {
  // "--" is not understood by xdg-open; a path that looks like an option is made relative-safe.
  const std::string target = !path.empty() && path.front() == '-' ? "./" + path : path;
  // The argument array must end in null, and its pointers borrow from `target`, which therefore
  // has to outlive the spawn.
  std::vector<char*> argv{const_cast<char*>("xdg-open"), const_cast<char*>(target.c_str()), nullptr};
  pid_t child = 0;
  if (::posix_spawnp(&child, "xdg-open", nullptr, nullptr, argv.data(), environ) != 0) return false;

  const auto deadline = std::chrono::steady_clock::now() + limits_.answer_within;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    // Death by a signal counts as failure, just like a non-zero exit code.
    if (done == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0 && errno != EINTR) return false;
    // Checked after the wait, so even a zero limit polls the child once.
    if (std::chrono::steady_clock::now() >= deadline) {
      // Without this blocking wait the child would stay a zombie after exiting. The pid is
      // captured by value because the thread outlives this call.
      std::thread([child] {
        int ignored = 0;
        while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      return true;
    }
    // Bounds the delay in noticing an exit to roughly 10 ms without spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::shared_ptr<FileBrowser> current_file_browser() {
  std::lock_guard lock(current_mutex);
  return current_slot();
}

std::shared_ptr<FileBrowser> install_file_browser(std::shared_ptr<FileBrowser> browser) {
  if (!browser) browser = std::make_shared<XdgOpenBrowser>();
  std::lock_guard lock(current_mutex);
  return std::exchange(current_slot(), std::move(browser));
}

}  // namespace quorvel::native
