// The program's start-up as quorvel runs it (src/app/run) against the fake service over loopback TLS:
// once the window shell runs, the account session stored in the keychain is restored and published,
// and a session that is no longer valid leaves the user signed out with the stored item deleted.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "src/app/dispatcher.hpp"
#include "src/app/run.hpp"
#include "src/platform/keychain.hpp"
#include "src/platform/memory_keychain.hpp"
#include "tests/fakes/fake_service.hpp"
#include "tests/fakes/test_ca.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/gateway_fixture.hpp"
#include "tests/support/keychain_binding.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel::testing {
namespace {

// A window shell whose loop, once ready, waits until the account has settled and keeps what the
// page would read then.
class SettlingShell final : public Shell {
 public:
  bool claim_instance(const std::vector<std::string>&) override { return true; }
  ShellSurfaces surfaces(const std::filesystem::path&) override { return {}; }
  void show_startup_alert(std::string_view code) override { alert = std::string(code); }
  int run(CommandDispatcher& dispatcher, const RunHandlers& handlers) override {
    handlers.ready();
    const auto ask = [&](std::string_view command) {
      std::optional<json::Value> value;
      dispatcher.dispatch(command, "{}",
                          [&](commands::Answer answer) { value = json::parse(json::write(answer.value)); });
      return value.value_or(json::Value());
    };
    eventually([&] {
      account = ask("get_account_state");
      snapshot = ask("get_mac_snapshot");
      return settled(account, snapshot);
    });
    return 0;
  }

  std::function<bool(const json::Value& account, const json::Value& snapshot)> settled;
  std::optional<std::string> alert;
  json::Value account;
  json::Value snapshot;
};

class AccountStartup : public ::testing::Test {
 protected:
  AccountStartup() { bind_keychain(keychain); }
  ~AccountStartup() override { bind_keychain(nullptr); }

  int start() {
    RunConfig config;
    config.dirs = *platform::AppDirs::from_variables([this](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return home.path().string();
      return std::nullopt;
    });
    config.service = patient_config(service.origin(), {ca.certificate_pem()});
    config.input_path = false;
    return run(shell, std::move(config));
  }
  void store_session(const std::string& token) {
    keychain->put_item(platform::kAccountRefreshItem, std::vector<std::uint8_t>(token.begin(), token.end()));
  }

  fakes::TestCa ca = fakes::TestCa::create();
  fakes::FakeService service{fakes::FakeServiceOptions{ca.issue({"127.0.0.1"})}};
  TempDir home;
  std::shared_ptr<platform::MemoryKeychain> keychain = std::make_shared<platform::MemoryKeychain>();
  SettlingShell shell;
};

TEST_F(AccountStartup, TheStoredSessionIsRestoredAndPublishedOnceTheShellRuns) {
  store_session(service.create_account_session());
  // The snapshot reads the profile as soon as it is cached; the membership follows it.
  shell.settled = [](const json::Value& account, const json::Value& snapshot) {
    return snapshot["accountSignedIn"] == true && account["membershipState"] == "loaded";
  };
  ASSERT_EQ(start(), 0);
  EXPECT_FALSE(shell.alert);
  EXPECT_EQ(shell.account["authState"], "signedIn") << shell.account.dump();
  EXPECT_EQ(shell.account["membershipState"], "loaded");
  EXPECT_EQ(shell.snapshot["accountSignedIn"], true);
  EXPECT_EQ(shell.snapshot["accountDisplayName"], "Test User");
  EXPECT_EQ(service.count("GET", "/v1/me"), 1u);
}

TEST_F(AccountStartup, ASessionTheServiceNoLongerTakesIsDeleted) {
  store_session("account-refresh-from-another-run");
  shell.settled = [this](const json::Value& account, const json::Value&) {
    return service.count("POST", "/v1/auth/refresh") == 1 && account["authState"] == "signedOut" &&
           !keychain->item(platform::kAccountRefreshItem);
  };
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(shell.account["authState"], "signedOut") << shell.account.dump();
  EXPECT_EQ(shell.snapshot["accountSignedIn"], false);
  EXPECT_FALSE(keychain->item(platform::kAccountRefreshItem));
  EXPECT_EQ(service.count("GET", "/v1/me"), 0u);
}

}  // namespace
}  // namespace quorvel::testing
