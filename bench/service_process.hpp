// quorvel-fake-service in a process of its own, so that a benchmark's memory figures count the
// application alone: what the fake records of each request and stream stays in its own process.
// With the stand-in it also prints a refresh token it accepts (a signed-in user).
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/pulse_server.hpp"

namespace quorvel::bench {

class ServiceProcess {
 public:
  ServiceProcess(const std::filesystem::path& dir, bool stand_in)
      : child_(stand_in ? std::vector<std::string>{QUORVEL_FAKE_SERVICE, "--stand-in"}
                        : std::vector<std::string>{QUORVEL_FAKE_SERVICE},
               {}, dir / "service.out") {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      std::ifstream in(dir / "service.out");
      std::string first, second;
      if (std::getline(in, first) && (!stand_in || std::getline(in, second))) {
        origin_ = first;
        if (stand_in) token_ = second.substr(second.find(' ') + 1);
        return;
      }
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the fake service did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  const std::string& origin() const { return origin_; }
  // Empty without the stand-in.
  const std::string& token() const { return token_; }

 private:
  testing::Child child_;
  std::string origin_;
  std::string token_;
};

}  // namespace quorvel::bench
