// Runs a program of the build the way a user runs it: a real process with its arguments, some
// variables added to or removed from the test's environment, and a standard input; its standard
// output comes back as lines (its errors are discarded). run_tool blocks until the program ends;
// a LineTool keeps the program running and exchanges one line at a time with it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

extern char** environ;

namespace quorvel::testing {

inline std::string shell_quoted(std::string_view arg) {
  std::string out = "'";
  for (const char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct ToolCall {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> set_env;    // "NAME=value"
  std::vector<std::string> unset_env;  // names
  std::string input;                   // the whole standard input
};

struct ToolRun {
  int exit_code = -1;  // -1 when the program did not exit by itself
  std::vector<std::string> lines;

  // The lines as JSON values (quorvel-invoke answers one per line).
  std::vector<json::Value> answers() const {
    std::vector<json::Value> out;
    for (const auto& line : lines) out.push_back(json::parse(line));
    return out;
  }
};

// `scratch` holds the standard input's file.
inline ToolRun run_tool(const ToolCall& call, const std::filesystem::path& scratch) {
  const auto input = scratch / "tool-input.txt";
  std::ofstream(input) << call.input;
  std::string command = "env";
  for (const auto& name : call.unset_env) command += " -u " + shell_quoted(name);
  for (const auto& variable : call.set_env) command += " " + shell_quoted(variable);
  command += " " + shell_quoted(call.program);
  for (const auto& arg : call.args) command += " " + shell_quoted(arg);
  command += " < " + shell_quoted(input.string()) + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed");
  std::string output;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = ::pclose(pipe);
  ToolRun run;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) run.lines.push_back(line);
  return run;
}

// One request line of quorvel-invoke's line mode.
inline std::string invoke_request(std::string_view command, const json::Ordered& args = json::Ordered::object()) {
  json::Ordered line = json::Ordered::object();
  line["command"] = command;
  line["args"] = args;
  return json::write(line);
}

// The lines joined as one standard input.
inline std::string input_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + '\n';
  return out;
}

// A program in quorvel-invoke's line mode: requests go to its standard input as they are sent, and
// each answer line is read back as it comes. Its errors go to `errors` (discarded when empty).
class LineTool {
 public:
  explicit LineTool(const ToolCall& call, const std::filesystem::path& errors = {}) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string error_path = errors.empty() ? std::string("/dev/null") : errors.string();
    posix_spawn_file_actions_addopen(&actions, 2, error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> texts{call.program};
    texts.insert(texts.end(), call.args.begin(), call.args.end());
    std::vector<std::string> variables = call.set_env;
    for (char** entry = environ; *entry; ++entry) {
      const std::string_view variable(*entry);
      const bool unset = std::any_of(call.unset_env.begin(), call.unset_env.end(), [&](const std::string& name) {
        return variable.size() > name.size() && variable.starts_with(name) && variable[name.size()] == '=';
      });
      if (!unset) variables.emplace_back(variable);
    }
    const auto pointers = [](std::vector<std::string>& strings) {
      std::vector<char*> out;
      for (auto& text : strings) out.push_back(text.data());
      out.push_back(nullptr);
      return out;
    };
    auto argv = pointers(texts);
    auto envp = pointers(variables);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (spawned != 0) throw std::runtime_error("posix_spawn failed");
  }
  LineTool(const LineTool&) = delete;
  LineTool& operator=(const LineTool&) = delete;
  ~LineTool() {
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  pid_t pid() const { return pid_; }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(to_, text.data() + done, text.size() - done);
      if (n <= 0) throw std::runtime_error("the tool closed its input");
      done += static_cast<std::size_t>(n);
    }
  }

  // The next answer line; fails after a generous wait, so that a stuck process fails the test.
  std::string answer() {
    for (;;) {
      if (const auto end = buffered_.find('\n'); end != std::string::npos) {
        std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        answers_.push_back(line);
        return line;
      }
      pollfd ready{from_, POLLIN, 0};
      if (::poll(&ready, 1, 60'000) != 1) throw std::runtime_error("no answer within 60 s");
      char chunk[4096];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("the tool ended without answering");
      buffered_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Sends one request and answers its answer line.
  std::string ask(std::string_view command, const json::Ordered& args = json::Ordered::object()) {
    send(invoke_request(command, args));
    return answer();
  }

  // Every answer line read so far.
  const std::vector<std::string>& answers() const { return answers_; }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffered_;
  std::vector<std::string> answers_;
};

}  // namespace quorvel::testing
