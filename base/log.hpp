// The logging facade: one line per event, "event key=value ... code=CODE", through spdlog. The
// diagnostic switch QUORVEL_P0_DIAGNOSTICS (exactly "1") adds "[quorvel-p0] " lines on standard
// error. Thread-safe. Never pass tokens, keys, dictated text or clipboard contents as values.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace spdlog::sinks {
class sink;
}

namespace quorvel::log {

enum class Level { Debug, Info, Warn, Error };

struct Pair {
  std::string_view key;
  std::string_view value;
};

// Formats one line: the event, then each pair as key=value (values with spaces, quotes, '=' or
// control characters are quoted and escaped), then code=CODE when `code` is not empty.
std::string format_line(std::string_view event, std::initializer_list<Pair> pairs, std::string_view code = {});

void write(Level level, std::string_view event, std::initializer_list<Pair> pairs, std::string_view code = {});

inline void info(std::string_view event, std::initializer_list<Pair> pairs = {}, std::string_view code = {}) {
  write(Level::Info, event, pairs, code);
}
inline void warn(std::string_view event, std::initializer_list<Pair> pairs = {}, std::string_view code = {}) {
  write(Level::Warn, event, pairs, code);
}
inline void error(std::string_view event, std::initializer_list<Pair> pairs = {}, std::string_view code = {}) {
  write(Level::Error, event, pairs, code);
}

// Replaces the sinks of the program's logger (a console sink until the application sets its file).
void set_sinks(std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks);

// True when QUORVEL_P0_DIAGNOSTICS is exactly "1" (read on every call).
bool diagnostics_enabled();
// Writes "[quorvel-p0] " + line to standard error when diagnostics are enabled.
void diagnostic(std::string_view line);

}  // namespace quorvel::log
