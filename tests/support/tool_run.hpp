// Runs a program of the build the way a user runs it: a real process with its arguments, some
// variables added to or removed from the test's environment, and a standard input; its standard
// output comes back as lines (its errors are discarded). Blocks until the program ends.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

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

}  // namespace quorvel::testing
