/*
 * Builds one line of text from an event and its pairs and hands it to a process-wide spdlog
 * logger, which writes to standard error until other sinks are installed. A write formats its line
 * first, then copies the logger's shared pointer under the slot's mutex and logs with that mutex
 * released. Installing sinks prepares a complete new logger and swaps it in under the same mutex.
 * Diagnostic lines go around the logger, straight to standard error.
 */
#include "base/log.hpp"
#include "base/log_sinks.hpp"
#include "base/mutex.hpp"

#include <cstdio>
#include <cstdlib>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace quorvel::log {
namespace {

std::shared_ptr<spdlog::logger> make_logger() {
  auto logger = std::make_shared<spdlog::logger>("quorvel", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e %l %v");
  logger->set_level(spdlog::level::debug);
  return logger;
}

// The process's logger, replaced by set_sinks.
struct LoggerSlot {
  Mutex mutex;
  std::shared_ptr<spdlog::logger> logger QV_GUARDED_BY(mutex) = make_logger();
};

LoggerSlot& logger_slot() {
  // Built on first use, which C++ makes thread-safe, so code that logs during static
  // initialization finds a logger too.
  static LoggerSlot slot;
  return slot;
}

std::shared_ptr<spdlog::logger> current_logger() {
  LoggerSlot& slot = logger_slot();
  MutexLock lock(slot.mutex);
  // The caller's own copy keeps the logger alive while it logs, even if install replaces it
  // meanwhile.
  return slot.logger;
}

bool needs_quotes(std::string_view value) {
  if (value.empty()) return true;
  // Without the cast, a signed char would make UTF-8 bytes from 0x80 up negative, and they would
  // count as control characters.
  for (const char c : value)
    if (c == ' ' || c == '"' || c == '=' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return true;
  return false;
}

void append_value(std::string& line, std::string_view value) {
  if (!needs_quotes(value)) {
    line += value;
    return;
  }
  line += '"';
  for (const char c : value) {
    switch (c) {
      case '"': line += "\\\""; break;
      case '\\': line += "\\\\"; break;
      case '\n': line += "\\n"; break;
      case '\r': line += "\\r"; break;
      case '\t': line += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          // The byte 0x1b becomes the four characters \x1b, which fit the buffer with their
          // terminator.
          std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
          line += escaped;
        } else {
          line += c;
        }
    }
  }
  line += '"';
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

}  // namespace

std::string format_line(std::string_view event, std::initializer_list<Pair> pairs, std::string_view code) {
  std::string line(event);
  for (const auto& pair : pairs) {
    line += ' ';
    line += pair.key;
    line += '=';
    append_value(line, pair.value);
  }
  if (!code.empty()) {
    line += " code=";
    append_value(line, code);
  }
  return line;
}

void write(Level level, std::string_view event, std::initializer_list<Pair> pairs, std::string_view code) {
  const std::string line = format_line(event, pairs, code);
  // The line goes in as a finished message, not as a format string, so braces inside a value stay
  // as they are.
  current_logger()->log(to_spdlog(level), spdlog::string_view_t(line.data(), line.size()));
}

namespace {

void install(std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks, bool keep_format) {
  auto logger = std::make_shared<spdlog::logger>("quorvel", sinks.begin(), sinks.end());
  // Setting a pattern on the logger replaces the formatter of each of its sinks, so it is skipped
  // for sinks that bring their own.
  if (!keep_format) logger->set_pattern("%Y-%m-%dT%H:%M:%S.%e %l %v");
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  LoggerSlot& slot = logger_slot();
  MutexLock lock(slot.mutex);
  slot.logger = std::move(logger);
}

}  // namespace

void set_sinks(std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks) { install(std::move(sinks), false); }

void set_formatted_sinks(std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks) { install(std::move(sinks), true); }

bool diagnostics_enabled() {
  const char* value = std::getenv("QUORVEL_P0_DIAGNOSTICS");
  return value != nullptr && std::string_view(value) == "1";
}

void diagnostic(std::string_view line) {
  if (!diagnostics_enabled()) return;
  std::string out = "[quorvel-p0] ";
  out += line;
  out += '\n';
  // One call for the whole line keeps lines from several threads from mixing, since stdio locks
  // the stream for each call.
  std::fwrite(out.data(), 1, out.size(), stderr);
}

}  // namespace quorvel::log
