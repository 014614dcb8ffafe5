// What the fake service knows and answers, apart from any connection: the scripted replies, the
// recorded requests and streams, the tokens it issued, the text model, and its own answer to each
// HTTP request. The transport (fake_service.cpp) asks it for the reply to each request and for the
// script of each recognition stream. Thread-safe: every member function takes `mutex`, and the
// setters of FakeService take it too. For the fakes' own sources only; no Beast here.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/apple_logins.hpp"
#include "tests/fakes/fake_service.hpp"
#include "tests/fakes/service_payments.hpp"
#include "tests/fakes/wechat_logins.hpp"

namespace quorvel::fakes {

// A request or message body as a JSON object; nothing for other JSON or no JSON.
std::optional<nlohmann::json> parse_object(const std::string& body);
// A string member of a JSON object; nothing when absent or of another type.
std::optional<std::string> string_member(const nlohmann::json& object, const char* key);

// True once enable_stand_in ran in this process: the answers a person trying the program sees.
bool stand_in_enabled();

struct ServiceEndpoints {
  using Json = nlohmann::json;

  // `origin`: the service's own, where its sign-in callbacks and stand-in pages are.
  explicit ServiceEndpoints(const std::string& origin) : wechat(origin), apple(origin) {}

  // Records `request` and chooses its reply: the next script of its route, the upgrade (status
  // 101) of a WebSocket, or the service's own answer.
  Reply reply_for(const RecordedRequest& request);
  // Opens the record of a new recognition stream on `upgrade`: the script it plays (the next one
  // given, else the default) and the index of its record.
  std::pair<std::vector<StreamStep>, std::size_t> open_stream(const RecordedRequest& upgrade);
  // What `look` reads of the record of stream `index`, under the lock: its frames are not copied.
  template <class F>
  auto read_stream(std::size_t index, F&& look) const {
    std::lock_guard lock(mutex);
    return look(std::as_const(streams[index]));
  }
  template <class F>
  void record_stream(std::size_t index, F&& change) {
    std::lock_guard lock(mutex);
    change(streams[index]);
  }

  mutable std::mutex mutex;
  std::map<std::string, std::deque<Reply>> scripts;  // "METHOD path"
  std::vector<RecordedRequest> recorded;
  std::string bootstrap = default_bootstrap_json();
  Json token_expiry = Json{{"expires_in", 3600}};
  std::set<std::string> device_access, device_refresh, account_access, account_refresh;
  std::size_t registrations = 0;
  std::size_t issued = 0;
  TextModel text_model = [](const TextCall& call) -> std::optional<std::string> {
    return raw_transcript_of(call.text);
  };
  std::string text_capabilities =
      R"({"long_text_version":1,"max_payload_bytes":61440,"max_output_tokens":8192,"max_timeout_seconds":90})";
  std::string provider_key = "provider-key";
  std::deque<std::vector<StreamStep>> stream_scripts;
  std::vector<RecordedStream> streams;
  std::string transcript = "hello world";
  std::string models = default_models_json();
  // The account's records: the user of every account token (its profile at /v1/me), membership,
  // usage and the public catalogue.
  Json account_profile = Json::parse(default_account_profile_json());
  std::string membership = default_membership_json();
  std::string usage = default_usage_json();
  std::string plans = default_plans_json();
  std::string prices = default_prices_json();
  WechatLogins wechat;
  AppleLogins apple;
  std::chrono::seconds apple_lifetime{600};
  Payments payments;

 private:
  Reply answer(const RecordedRequest& request, std::unique_lock<std::mutex>& lock);
  Json token_reply(std::string_view prefix, bool camel);
  std::optional<Reply> account_answer(const RecordedRequest& request);
  // New account tokens for the service's one user, accepted from now on.
  Json account_reply();
  std::optional<std::string> ask_text_model(const TextCall& call, std::unique_lock<std::mutex>& lock);
};

// The service's error body {"error":{"code":...}} with `status`.
Reply error_reply(unsigned status, std::string_view code);

}  // namespace quorvel::fakes
