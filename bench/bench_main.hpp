// Start of a benchmark program whose measurements need a longer minimum time than the library's
// default: the given default applies unless the command line names its own, so that the short
// setting of the test run wins.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::bench {

inline void initialize(int& argc, char**& argv, double default_min_seconds) {
  static std::vector<std::string> extra;
  static std::vector<char*> args;
  args.assign(argv, argv + argc);
  bool named = false;
  for (int i = 1; i < argc; ++i) named = named || std::string_view(argv[i]).starts_with("--benchmark_min_time");
  if (!named) {
    extra.push_back("--benchmark_min_time=" + std::to_string(default_min_seconds));
    args.push_back(extra.back().data());
  }
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
}

}  // namespace quorvel::bench
