// Installing the program logger's sinks with the format each sink already has (the log file's own).
// Thread-safe; see base/log.hpp for the logger itself.
#pragma once

#include <memory>
#include <vector>

namespace spdlog::sinks {
class sink;
}

namespace quorvel::log {

void set_formatted_sinks(std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks);

}  // namespace quorvel::log
