// The program's own start-up and end: an application whose executor no longer runs (as at exit,
// once the runtime stopped) still ends, instead of waiting forever for work queued on it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "src/app/startup.hpp"
#include "src/platform/keychain.hpp"
#include "tests/support/keychain_binding.hpp"
#include "tests/support/store_fixture.hpp"

namespace quorvel::testing {
namespace {

TEST(ApplicationExit, AnIdleApplicationEndsWithoutARunningExecutor) {
  TempDir scratch;
  bind_keychain(std::make_shared<platform::MemoryKeychain>());
  const platform::AppDirs dirs{scratch.path() / "data", scratch.path() / "cache", scratch.path() / "logs",
                               scratch.path() / "autostart"};
  boost::asio::io_context stopped;  // nothing runs it
  GatewayConfig service;
  service.origin = "http://127.0.0.1:9";
  auto app = open_application(dirs, stopped.get_executor(), std::nullopt, std::move(service));
  ASSERT_TRUE(app);
  auto ended = std::async(std::launch::async, [&app] { app.reset(); });
  if (ended.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the application did not end";
    std::_Exit(1);  // the end is stuck: waiting for it would hang the run
  }
  bind_keychain(nullptr);
}

}  // namespace
}  // namespace quorvel::testing
