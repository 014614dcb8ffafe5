// Start of a benchmark program whose measurements need a longer minimum time than the library's
// default: the given default applies unless the command line names its own, so that the short
// setting of the test run wins.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::bench {

// `default_repetitions` likewise gives way to the command line's --benchmark_repetitions, and also to
// a short --benchmark_min_time of its own (the test run's), which asks for a quick pass.
inline void initialize(int& argc, char**& argv, double default_min_seconds, int default_repetitions = 1) {
  static std::vector<std::string> extra;
  static std::vector<char*> args;
  args.assign(argv, argv + argc);
  bool named_time = false, named_repetitions = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    named_time = named_time || arg.starts_with("--benchmark_min_time");
    named_repetitions = named_repetitions || arg.starts_with("--benchmark_repetitions");
  }
  extra.reserve(2);  // args keeps pointers into these strings
  if (!named_time) {
    extra.push_back("--benchmark_min_time=" + std::to_string(default_min_seconds));
    args.push_back(extra.back().data());
  }
  if (!named_time && !named_repetitions && default_repetitions > 1) {
    extra.push_back("--benchmark_repetitions=" + std::to_string(default_repetitions));
    args.push_back(extra.back().data());
  }
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
}

}  // namespace quorvel::bench
