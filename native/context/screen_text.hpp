// Screen text through Tesseract: one child process (`tesseract` reading a stream of image names on
// its standard input, started with OMP_THREAD_LIMIT=1 and unbuffered output) that keeps its models
// loaded between recognitions. Each recognition writes the image as a private graymap file, names
// it followed by a tiny blank page whose page break marks the end of the answer, and reads the text
// while the caller's cancel check stays false; a cancelled or failed recognition kills the child and
// the next recognition starts a fresh one. Recognitions run one at a time; thread-safe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.hpp"
#include "base/posix_file.hpp"
#include "native/context/capture_desktop.hpp"

namespace quorvel::native {

struct ScreenTextOptions {
  std::string program = "tesseract";
  // Used in this order when their data are installed: Simplified Chinese and English.
  std::vector<std::string> languages{"chi_sim", "eng"};
  std::chrono::milliseconds poll{10};  // how often a waiting recognition looks at its cancel check
  // Ends a recognition whose child neither answers nor ends (a stuck child is killed).
  std::chrono::milliseconds longest{20'000};
  // Where the recognisers' private folders live (the session's XDG_RUNTIME_DIR); /tmp when empty or
  // not a folder.
  std::filesystem::path runtime_dir{};
};

// The lines of Tesseract's text: trailing white space removed, empty lines dropped and the spaces
// it puts between two Chinese (or other CJK) characters taken out.
std::vector<std::string> tidy_recognized_text(std::string_view text);

class ScreenText {
 public:
  // The recogniser (null only when its private folder cannot be made). Nothing runs before the
  // first warm-up or recognition, which asks the program for its languages once; without the
  // program or any of the languages every recognition answers nothing.
  static std::shared_ptr<ScreenText> open(ScreenTextOptions options = {});

  ~ScreenText();
  ScreenText(const ScreenText&) = delete;
  ScreenText& operator=(const ScreenText&) = delete;

  // Starts the child on a thread of its own unless it runs, so that its models load before the next
  // recognition; never waits.
  void warm();
  // The recognised lines, or nothing when `cancelled` answered true first, the child failed or the
  // image is empty.
  std::optional<std::vector<std::string>> recognize(const WindowImage& image, const std::function<bool()>& cancelled);

  // The languages in use, joined as Tesseract names them ("chi_sim+eng"); empty when there are none.
  std::string languages();
  // The private folder of the images being read (a recognition's image is there while it runs);
  // opening a recogniser removes the folders of recognisers whose process has ended.
  const std::filesystem::path& folder() const { return folder_; }
  // The child's pid, or 0 while none runs.
  pid_t child() const;

 private:
  ScreenText(ScreenTextOptions options, std::filesystem::path folder, posix::FileDescriptor folder_lock);
  void probe_locked() QV_REQUIRES(mutex_);
  bool start_locked() QV_REQUIRES(mutex_);
  void stop_locked() QV_REQUIRES(mutex_);
  bool send_locked(const std::string& names) QV_REQUIRES(mutex_);
  // The text of the page that ends with the child's page break number `page_break` (earlier pages'
  // texts are dropped); nothing on cancel, time-out or the child's end.
  std::optional<std::string> read_page_locked(std::size_t page_break, const std::function<bool()>& cancelled)
      QV_REQUIRES(mutex_);
  // Takes mutex_, trying for a poll interval at a time; false, without it, once `cancelled` answers true.
  bool lock_unless_cancelled(const std::function<bool()>& cancelled) QV_TRY_ACQUIRE(true, mutex_);

  const ScreenTextOptions options_;
  const std::filesystem::path folder_;  // private (0700), removed with the recogniser
  const std::filesystem::path blank_;   // the blank page after each image
  // Held while the folder is in use: a later recogniser removes the folders nobody holds, which a
  // process ended by a signal leaves behind.
  posix::FileDescriptor folder_lock_;

  mutable TimedMutex mutex_;
  bool probed_ QV_GUARDED_BY(mutex_) = false;
  std::string languages_ QV_GUARDED_BY(mutex_);
  pid_t pid_ QV_GUARDED_BY(mutex_) = 0;
  // The child's standard input (a socket, so a dead child gives an error, not SIGPIPE).
  int input_ QV_GUARDED_BY(mutex_) = -1;
  int output_ QV_GUARDED_BY(mutex_) = -1;         // its standard output
  std::string pending_ QV_GUARDED_BY(mutex_);     // read after the last page break taken
  std::size_t pages_ QV_GUARDED_BY(mutex_) = 0;   // image names sent to this child
  std::size_t breaks_ QV_GUARDED_BY(mutex_) = 0;  // page breaks taken so far
  std::uint64_t serial_ QV_GUARDED_BY(mutex_) = 0;

  Mutex warm_mutex_;
  std::thread warming_ QV_GUARDED_BY(warm_mutex_);
  std::atomic<bool> warmed_{true};  // the last warm-up is done
};

}  // namespace quorvel::native
