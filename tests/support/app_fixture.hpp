// Test support: a StoreTest whose application context is built from the test's store with the
// start-up's stand-ins, an on-device model that is not installed, a machine without microphones, the
// import sessions and file dialogs whose answers the test scripts. Background work goes to an
// executor no thread runs, unless a test installs another.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>

#include "src/account/runtime.hpp"
#include "src/app/app_context.hpp"
#include "src/app/startup.hpp"
#include "src/gateway/gateway_client.hpp"
#include "src/platform/file_audio_host.hpp"
#include "tests/support/scripted_file_picker.hpp"
#include "tests/support/store_fixture.hpp"

namespace quorvel::testing {

class AppStoreTest : public StoreTest {
 protected:
  AppParts app_parts() {
    AppParts parts = stand_in_parts();
    parts.store.emplace(open_store());
    parts.credentials = credentials;
    // A service client on a loopback port nobody listens on; a test of the service installs its own.
    GatewayConfig service;
    service.origin = "http://127.0.0.1:9";
    parts.gateway.emplace(std::move(service), credentials, GatewayClient::load_credentials(*credentials),
                          std::make_shared<account::AccountRuntime>());
    parts.providers.emplace(providers::ProviderKeys(credentials), providers::ProviderTransport{});
    parts.dirs = dirs();
    parts.local_asr = std::make_shared<const local_asr::LocalAsr>(dirs().data / "models");
    parts.executor = idle.get_executor();
    parts.audio_host = std::make_shared<platform::FileAudioHost>();  // no microphone
    parts.imports.emplace();
    parts.file_picker = file_picker;
    return parts;
  }

  boost::asio::io_context idle;
  std::shared_ptr<ScriptedFilePicker> file_picker = std::make_shared<ScriptedFilePicker>();
};

}  // namespace quorvel::testing
