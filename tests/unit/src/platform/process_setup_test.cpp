#include "src/platform/process_setup.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <barrier>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::platform {
namespace {

// The heaps malloc has made so far, as malloc_info reports them.
int malloc_heaps() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = ::open_memstream(&text, &size);
  ::malloc_info(0, out);
  std::fclose(out);
  const std::string report(text, size);
  std::free(text);
  int heaps = 0;
  for (std::size_t at = report.find("<heap nr="); at != std::string::npos; at = report.find("<heap nr=", at + 1))
    ++heaps;
  return heaps;
}

// Every short-lived thread of a dictation used to get a malloc arena of its own, which kept what the
// thread had freed: the resident size grew with every dictation.
TEST(ProcessSetup, ThreadsShareTwoMallocArenasAndSigpipeIsIgnored) {
  prepare_process();
  constexpr int kThreads = 8;
  std::barrier all_allocated(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      std::vector<char> held(64 * 1024, 'x');
      all_allocated.arrive_and_wait();  // all at once, as a dictation's threads run
    });
  for (auto& thread : threads) thread.join();
  EXPECT_LE(malloc_heaps(), kArenas);

  struct sigaction action {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &action), 0);
  EXPECT_EQ(action.sa_handler, SIG_IGN);
}

}  // namespace
}  // namespace quorvel::platform
