/*
 * Turns a window image into lines of text by sending file names to a long-lived Tesseract child
 * over a socket and reading its answers from a pipe. recognize() writes the image into the private
 * folder, sends its name and the blank page's, takes the text up to the page break that the blank
 * page brings, and has tidy_recognized_text clean it. The methods ending in _locked share the
 * child's pid, descriptors and page counters under mutex_; warm() guards its thread with a mutex
 * of its own. When no answer comes back after the names were sent, the child is stopped, so the
 * counters start afresh with the next one.
 */
#include "native/context/screen_text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <system_error>

#include "base/posix_file.hpp"
#include "base/text.hpp"
#include "native/context/window_image.hpp"

extern char** environ;

namespace quorvel::native {
namespace {

using SteadyClock = std::chrono::steady_clock;

bool cjk(char32_t c) {
  // Hangul syllables (U+AC00 to U+D7A3) lie outside these ranges, so the spaces between Korean
  // words are kept. Full-width forms are inside, so a space between a character and full-width
  // punctuation goes too.
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
         (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x3FFFF);
}

// Copies the line character by character and looks at spaces only after a CJK character: "中 文 ok"
// becomes "中文 ok", because the first space has CJK on both sides and the second is followed by a
// Latin letter. Leading spaces stay, since `last` is still 0 there.
std::string tidy_line(std::string_view line) {
  line = text::trim_end(line);
  std::string out;
  out.reserve(line.size());
  char32_t last = 0;  // the last character written that is not a space
  std::size_t at = 0;
  while (at < line.size()) {
    if (line[at] == ' ' && cjk(last)) {
      std::size_t end = at;
      while (end < line.size() && line[end] == ' ') ++end;
      if (end < line.size() && cjk(text::decode_at(line, end).scalar)) {
        at = end;  // the spaces between two CJK characters go
        continue;
      }
      out.append(line.substr(at, end - at));
      at = end;
      last = ' ';
      continue;
    }
    const auto d = text::decode_at(line, at);
    out.append(line.substr(at, d.length));
    last = d.scalar;
    at += d.length;
  }
  return out;
}

// The environment of this process with OMP_THREAD_LIMIT=1: Tesseract's OpenMP threads would
// otherwise spin on every core and make one image take tens of seconds.
std::vector<std::string> child_environment() {
  std::vector<std::string> env;
  // An inherited OMP_THREAD_LIMIT is left out so that the name occurs once in the list, with the
  // value 1.
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, "OMP_THREAD_LIMIT=", 17) != 0) env.emplace_back(*e);
  env.emplace_back("OMP_THREAD_LIMIT=1");
  return env;
}

// The answer points into `strings`, which must outlive it and stay unchanged meanwhile.
// posix_spawnp needs the closing null to find the end of both the arguments and the environment.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts `argv` with `input` (when not -1) as its standard input, `output` as its standard output
// and its errors discarded, in the recogniser's environment; the child's pid, or 0 when it cannot start.
pid_t spawn_child(std::vector<std::string> argv, int input, int output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The callers' descriptors are close-on-exec, but the copies dup2 makes are not: the child keeps
  // these streams and loses the parent's ends of the pipes.
  if (input >= 0) posix_spawn_file_actions_adddup2(&actions, input, 0);
  posix_spawn_file_actions_adddup2(&actions, output, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto env_strings = child_environment();
  auto env = pointers(env_strings);
  auto args = pointers(argv);
  pid_t pid = 0;
  const int error = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : 0;
}

// Runs `argv` to its end and answers its standard output; nothing when it cannot start or fails.
std::optional<std::string> output_of(std::vector<std::string> argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix::FileDescriptor reading(fds[0]);
  // The parent's copy of the writing end is closed right after the start; while it stayed open,
  // read() would not see the end of the output.
  const pid_t pid = spawn_child(std::move(argv), -1, fds[1]);
  ::close(fds[1]);
  if (pid == 0) return std::nullopt;
  std::string out;
  char buffer[4096];
  // Reading to the end comes before waitpid: a child with more output than the pipe holds would
  // block on writing and never exit.
  for (;;) {
    const ssize_t n = ::read(reading.get(), buffer, sizeof buffer);
    if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR) break;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

bool write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_NOFOLLOW makes the open fail when a symbolic link stands at that name.
  posix::FileDescriptor file = posix::open_file(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (!file.valid()) return false;
  try {
    posix::write_all(file.get(), bytes);
    file.close();
    return true;
  } catch (const std::system_error&) { return false; }
}

constexpr std::string_view kFolderPrefix = "quorvel-screen-text-";

// Removes the folders of recognisers whose process is gone: a folder is in use while its owner holds
// the lock on it, which ends with the owner however it ends. Only this user's own folders, never
// through a link. Called with the creation lock held, so no folder is seen between its making and
// its locking.
void sweep_dead_folders(const std::filesystem::path& base) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(base, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kFolderPrefix)) continue;
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
    posix::FileDescriptor folder(::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // LOCK_NB makes the attempt fail at once when a living owner holds the lock. When it succeeds,
    // the lock is kept while the folder is removed.
    if (!folder.valid() || ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) continue;
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

struct PrivateFolder {
  std::filesystem::path path;
  posix::FileDescriptor lock;  // held for the recogniser's life
};

std::optional<PrivateFolder> private_folder(const std::filesystem::path& runtime) {
  std::error_code error;
  const std::filesystem::path base =
      !runtime.empty() && std::filesystem::is_directory(runtime, error) ? runtime : std::filesystem::path("/tmp");
  // Lives until the function returns, so one lock covers the sweep, the making of the new folder
  // and the locking of it.
  posix::FileDescriptor creation(
      ::open((base / "quorvel-screen-text.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (creation.valid()) ::flock(creation.get(), LOCK_EX);
  sweep_dead_folders(base);
  std::string pattern = (base / (std::string(kFolderPrefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X in place, so from here on `pattern` is the real path.
  if (!::mkdtemp(pattern.data())) return std::nullopt;
  ::chmod(pattern.c_str(), 0700);
  PrivateFolder folder{pattern,
                       posix::FileDescriptor(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))};
  if (folder.lock.valid()) ::flock(folder.lock.get(), LOCK_EX | LOCK_NB);
  return folder;
}

}  // namespace

std::vector<std::string> tidy_recognized_text(std::string_view raw) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // When raw ends in a newline, the last round has start == raw.size() and an empty piece, which
  // is_blank drops. Empty input likewise gives no lines.
  while (start <= raw.size()) {
    std::size_t end = raw.find('\n', start);
    if (end == std::string_view::npos) end = raw.size();
    std::string line = tidy_line(raw.substr(start, end - start));
    if (!text::is_blank(line)) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

std::shared_ptr<ScreenText> ScreenText::open(ScreenTextOptions options) {
  auto folder = private_folder(options.runtime_dir);
  if (!folder) return nullptr;
  return std::shared_ptr<ScreenText>(
      new ScreenText(std::move(options), std::move(folder->path), std::move(folder->lock)));
}

// blank_ is built from the member folder_, which must therefore stay declared before it; the
// parameter of the similar name has been moved from by then.
ScreenText::ScreenText(ScreenTextOptions options, std::filesystem::path folder, posix::FileDescriptor folder_lock)
    : options_(std::move(options)),
      folder_(std::move(folder)),
      blank_(folder_ / "blank.pgm"),
      folder_lock_(std::move(folder_lock)) {
  // An 8 × 8 white page: recognised at once, with nothing on it.
  write_private_file(blank_, "P5\n8 8\n255\n" + std::string(64, '\xFF'));
}

void ScreenText::probe_locked() {
  if (probed_) return;
  // Set before the program runs, so a failed probe is not repeated: languages_ then stays empty
  // and start_locked() refuses.
  probed_ = true;
  const auto listed = output_of({options_.program, "--list-langs"});
  if (!listed) return;
  std::vector<std::string> installed;
  std::istringstream lines(*listed);
  for (std::string line; std::getline(lines, line);) installed.emplace_back(text::trim(line));
  for (const auto& wanted : options_.languages) {
    // With chi_sim and eng wanted and eng and osd installed, the result is "eng"; with both wanted
    // ones installed it is "chi_sim+eng", in the order of the options.
    if (std::find(installed.begin(), installed.end(), wanted) == installed.end()) continue;
    if (!languages_.empty()) languages_ += '+';
    languages_ += wanted;
  }
}

// Can run the program on the first call, and waits while a recognition holds mutex_.
std::string ScreenText::languages() {
  TimedMutexLock lock(mutex_);
  probe_locked();
  return languages_;
}

ScreenText::~ScreenText() {
  {
    // The warm-up thread is joined before mutex_ is taken, because it needs mutex_ itself and
    // joining under it could deadlock. The folder goes last, once the child that reads from it has
    // ended, and folder_lock_ is still held then.
    MutexLock guard(warm_mutex_);
    if (warming_.joinable()) warming_.join();
  }
  {
    TimedMutexLock lock(mutex_);
    stop_locked();
  }
  std::error_code error;
  std::filesystem::remove_all(folder_, error);
}

// Waits for mutex_, so a call made during a recognition answers after that has ended.
pid_t ScreenText::child() const {
  TimedMutexLock lock(mutex_);
  return pid_;
}

void ScreenText::warm() {
  MutexLock guard(warm_mutex_);
  if (!warmed_) return;  // one warm-up at a time
  // The old thread has already set warmed_ and is about to end, so this join is short. It is
  // needed because assigning to a joinable std::thread terminates the process.
  if (warming_.joinable()) warming_.join();
  warmed_ = false;
  warming_ = std::thread([this] {
    {
      TimedMutexLock lock(mutex_);
      // A recognition may have started the child while this thread waited for the lock.
      if (pid_ == 0) start_locked();
    }
    warmed_ = true;
  });
}

bool ScreenText::start_locked() {
  probe_locked();
  if (languages_.empty()) return false;
  int input[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) return false;
  // This process keeps input[0] and output[0] and closes the other ends after the start; with
  // output[1] still open here, the child's death would not show as end of file.
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) {
    ::close(input[0]);
    ::close(input[1]);
    return false;
  }
  // stdbuf makes its standard output unbuffered, so each page's text arrives when it is recognised.
  const pid_t pid =
      spawn_child({"stdbuf", "-o0", options_.program, "-", "-", "-l", languages_, "-c", "stream_filelist=true"},
                  input[1], output[1]);
  ::close(input[1]);
  ::close(output[1]);
  if (pid == 0) {
    ::close(input[0]);
    ::close(output[0]);
    return false;
  }
  pid_ = pid;
  input_ = input[0];
  output_ = output[0];
  // Leftover text and both counters belong to one child; a new one has been sent no names and has
  // written no page breaks.
  pending_.clear();
  pages_ = 0;
  breaks_ = 0;
  return true;
}

// Works without a child as well, since -1 and 0 mark what is not there. waitpid reaps the killed
// child so that no zombie is left, and pid_ = 0 makes recognize() start a new one.
void ScreenText::stop_locked() {
  if (input_ >= 0) ::close(input_);
  if (output_ >= 0) ::close(output_);
  input_ = output_ = -1;
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {}
  }
  pid_ = 0;
  pending_.clear();
}

bool ScreenText::send_locked(const std::string& names) {
  std::size_t done = 0;
  while (done < names.size()) {
    // send may take just part of the names, so the loop goes on from `done`. MSG_NOSIGNAL turns
    // writing to an ended child into an error answer.
    const ssize_t n = ::send(input_, names.data() + done, names.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> ScreenText::read_page_locked(std::size_t page_break,
                                                        const std::function<bool()>& cancelled) {
  // Counted from after the names were sent, so with a fresh child it also covers the loading of
  // the models.
  const auto deadline = SteadyClock::now() + options_.longest;
  for (;;) {
    std::size_t at;
    // Text already read is used before the cancel check, so a complete answer in pending_ is still
    // returned. Pages that end before the wanted break are cut off and dropped.
    while (breaks_ < page_break && (at = pending_.find('\f')) != std::string::npos) {
      std::string page = pending_.substr(0, at);
      pending_.erase(0, at + 1);
      if (++breaks_ == page_break) return page;
    }
    if (cancelled() || SteadyClock::now() >= deadline) return std::nullopt;
    // Waiting one poll interval at a time bounds how long a cancel goes unseen. A time-out or an
    // interrupted poll goes round again.
    pollfd p{output_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(options_.poll.count()));
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready <= 0) continue;
    char buffer[16384];
    const ssize_t n = ::read(output_, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;  // the child ended
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

// The lock is tried before the first cancel check, so true can come back although `cancelled`
// already answers true; recognize() asks again for that reason.
bool ScreenText::lock_unless_cancelled(const std::function<bool()>& cancelled) {
  for (;;) {
    if (mutex_.try_lock_for(options_.poll)) return true;
    if (cancelled()) return false;
  }
}

std::optional<std::vector<std::string>> ScreenText::recognize(const WindowImage& image,
                                                              const std::function<bool()>& cancelled) {
  if (image.width < 1 || image.height < 1) return std::nullopt;
  if (!lock_unless_cancelled(cancelled)) return std::nullopt;
  // The mutex is already held; the guard just takes over releasing it.
  TimedMutexLock lock(mutex_, std::adopt_lock);
  if (cancelled() || (pid_ == 0 && !start_locked())) return std::nullopt;

  const std::filesystem::path page = folder_ / ("page-" + std::to_string(++serial_) + ".pgm");
  // Nothing has been sent at this point, so the child and its page counters stay usable after a
  // failure.
  if (!write_private_file(page, graymap(image))) {
    std::error_code error;
    std::filesystem::remove(page, error);
    return std::nullopt;
  }
  // The image's text ends with the page break that the blank page after it begins with.
  const std::size_t image_page = pages_;
  std::optional<std::string> text;
  if (send_locked(page.string() + "\n" + blank_.string() + "\n")) {
    pages_ += 2;
    text = read_page_locked(image_page + 1, cancelled);
  }
  std::error_code error;
  std::filesystem::remove(page, error);
  if (!text) {
    stop_locked();  // cancelled, stuck or gone: the next recognition starts a fresh child
    return std::nullopt;
  }
  return tidy_recognized_text(*text);
}

}  // namespace quorvel::native
