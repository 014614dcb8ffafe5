/*
 * Turns a folder kind into a path by spawning a command and reading its standard output through a
 * pipe. user_folder() calls run_tool(), trims the answer and accepts only a single absolute path
 * that differs from the home folder; anything else ends as nullopt. Each call spawns a new process
 * and, once it runs, blocks until it has been reaped.
 */
#include "src/platform/user_dirs.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/posix_file.hpp"

extern char** environ;

namespace quorvel::platform {
namespace {

// The tool's standard output, or nothing when it could not run or did not end with status 0.
std::optional<std::string> run_tool(const char* kind) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return std::nullopt;
  posix::FileDescriptor read_end(pipe_ends[0]);
  posix::FileDescriptor write_end(pipe_ends[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char program[] = "xdg-user-dir";
  std::string name(kind);
  char* argv[] = {program, name.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // Must happen before the read loop: while the parent holds a write end, read() never reports end
  // of file.
  write_end.close();
  if (spawned != 0) return std::nullopt;
  std::string output;
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
    // Once 65536 bytes are held, further output is read and dropped, so the child can't block on a
    // full pipe.
    if (got > 0 && output.size() < 65536) output.append(buffer, static_cast<std::size_t>(got));
    else if (got == 0 || (got < 0 && errno != EINTR)) break;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

}  // namespace

std::optional<std::filesystem::path> user_folder(const char* kind, const std::filesystem::path& home) {
  auto output = run_tool(kind);
  if (!output) return std::nullopt;
  while (!output->empty() && (output->back() == '\n' || output->back() == '/')) output->pop_back();
  // An answer of "/" is trimmed to nothing and rejected here.
  if (output->empty() || output->find('\n') != std::string::npos) return std::nullopt;
  const std::filesystem::path folder(*output);
  if (!folder.is_absolute()) return std::nullopt;
  std::error_code error;
  // equivalent() also sees through symbolic links; with the error code, a folder that does not
  // exist compares as false instead of throwing.
  if (folder.lexically_normal() == home.lexically_normal() || std::filesystem::equivalent(folder, home, error))
    return std::nullopt;
  return folder;
}

}  // namespace quorvel::platform
