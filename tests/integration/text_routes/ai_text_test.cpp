// AI text requests against the fake service and its chat-provider endpoint over loopback: the
// route by text model, the service's body and status codes, the provider's body, the image retry,
// cancellation in flight, and the voice assistant's envelope and reply.
#include <gtest/gtest.h>

#include <thread>

#include "src/platform/credential_cache.hpp"
#include "src/settings/selection.hpp"
#include "src/text_routes/text_routes.hpp"
#include "tests/support/gateway_fixture.hpp"

namespace quorvel::text_routes {
namespace {

using providers::CancelFlag;

constexpr std::string_view kProviderId = "5d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";
// Ends in the same id as kProviderId, so the two constants must change together: store_key writes
// the key under this name, and the provider route has to find it there for a provider with that
// id.
constexpr std::string_view kKeyItem = "custom-provider-text-5d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";
constexpr std::string_view kChatPath = "/v1/chat/completions";
constexpr std::string_view kTextPath = "/v1/text/process";

json::Value body_of(const fakes::RecordedRequest& request) { return json::parse(request.body); }

// The flag is shared: the test and the request hold the same atomic, so a store made by the test,
// even from another thread, is seen by the call that is running.
CancelFlag flag() { return std::make_shared<std::atomic<bool>>(false); }

// The settings a test passes choose the route: `managed` leads to the text path and `custom` to
// the chat path. One fake service answers both, with the same text model, so a test tells the
// routes apart by the path under which a request was recorded.
class AiText : public testing::GatewayTest {
 protected:
  // The provider's address is the fake service itself. The key is made known to the service here
  // but not stored on the client, so a test that wants the provider route to succeed must call
  // store_key first.
  AiText() {
    settings::Provider provider = testing::chat_provider(kProviderId, service.origin());
    provider.allow_image_input = true;
    provider.vision_capability = "supported";
    custom.text_providers = {provider};
    custom.text_model = settings::custom_model(kProviderId);
    service.set_provider_key("secret-key");
    // The blanks around the answer are there to be trimmed: for "user" the fake returns " answer
    // to user ", and the tests expect "answer to user".
    service.set_text_model([](const fakes::TextCall& call) { return " answer to " + call.text + " "; });
  }

  // Has to store the same text the constructor gave to set_provider_key, or the fake would not
  // accept the requests.
  void store_key() {
    const std::string_view key = "secret-key";
    cache->write(kKeyItem, std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                 platform::Interaction::Allowed);
  }

  // The service route sends "caller-model" on in its body; the provider route replaces it with the
  // provider's own model, as the body tests of the two routes show.
  std::string ask(const settings::DictationSettings& settings, std::optional<std::string> image = std::nullopt,
                  CancelFlag cancel = nullptr, bool image_required = false) {
    return run(routes.selected_text_with_context(settings, "caller-model", "sys", "user", std::move(image),
                                                 std::move(cancel), image_required));
  }
  // Makes the same call as ask but yields the failure code. A call that succeeds yields "OK",
  // which the retry table relies on.
  std::string code_of_ask(const settings::DictationSettings& settings, std::optional<std::string> image = std::nullopt,
                          CancelFlag cancel = nullptr, bool image_required = false) {
    return code_of(routes.selected_text_with_context(settings, "caller-model", "sys", "user", std::move(image),
                                                     std::move(cancel), image_required));
  }

  text_routes::TextRoutes routes = text_routes_for(client);
  settings::DictationSettings managed;  // the service's default model
  settings::DictationSettings custom;
};

TEST_F(AiText, ServiceRouteSendsModelSystemAndTextWithARequestIdAndNoImage) {
  // An image is passed on purpose. The whole body is compared below, so an added image member
  // would break the equality.
  EXPECT_EQ(ask(managed, std::string("QUJD")), "answer to user");
  const auto sent = recorded(std::string(kTextPath));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(body_of(sent[0]), json::parse(R"({"model":"caller-model","system":"sys","text":"user"})"));
  const auto id = sent[0].header("x-murmelin-request-id");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 36u);
  // In the 8-4-4-4-12 form the third group starts at index 8 + 1 + 4 + 1 = 14, and its first digit
  // holds the version.
  EXPECT_EQ((*id)[14], '4');  // version 4
  EXPECT_TRUE(sent[0].header("authorization")->starts_with("Bearer device-access-"));

  // A provider id that no text provider has goes to the service too.
  settings::DictationSettings unknown = managed;
  unknown.text_model = settings::custom_model("no-such-provider");
  EXPECT_EQ(ask(unknown), "answer to user");
  // The record covers the whole test, so 2 is the first request plus this one.
  EXPECT_EQ(recorded(std::string(kTextPath)).size(), 2u);
}

TEST_F(AiText, ServiceRetryAfterA401KeepsTheRequestId) {
  // One scripted reply serves one request: the first gets the 401, the second the fake's normal
  // answer.
  service.script("POST", std::string(kTextPath), fakes::Reply::json(401, R"({"error":{"code":"AUTH_INVALID"}})"));
  EXPECT_EQ(ask(managed), "answer to user");
  const auto sent = recorded(std::string(kTextPath));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("x-murmelin-request-id"), sent[1].header("x-murmelin-request-id"));
}

// Used for both routes' tables: the fake replies with `status` and `body`, and the call must then
// fail with `code`.
struct StatusCase {
  std::string_view name;
  unsigned status;
  std::string body;
  std::string_view code;
};

TEST_F(AiText, ServiceRepliesBecomeCodes) {
  // A 429 means an exhausted quota only with that exact code in the body; another code, or a body
  // that is not JSON, counts as a rate limit. A 200 that cannot be parsed differs from one that
  // parses but holds no usable text, and blank text belongs to the second group.
  const StatusCase cases[] = {
      {"forbidden", 403, R"({"error":{"code":"X"}})", "AI_ACCESS_DENIED"},
      {"quota", 429, R"({"error":{"code":"MANAGED_TEXT_QUOTA_EXHAUSTED"}})", "AI_QUOTA_EXHAUSTED"},
      {"rate", 429, R"({"error":{"code":"SLOW_DOWN"}})", "AI_RATE_LIMITED"},
      {"rate without JSON", 429, "busy", "AI_RATE_LIMITED"},
      {"server error", 500, "{}", "AI_REQUEST_FAILED"},
      {"not JSON", 200, "text", "AI_RESPONSE_INVALID"},
      {"no text member", 200, R"({"answer":"x"})", "PROVIDER_RESPONSE_INVALID"},
      {"text not a text", 200, R"({"text":1})", "PROVIDER_RESPONSE_INVALID"},
      {"blank text", 200, R"({"text":" \n"})", "PROVIDER_RESPONSE_INVALID"},
      {"not an object", 200, R"(["text"])", "PROVIDER_RESPONSE_INVALID"},
  };
  for (const auto& c : cases) {
    // Only one reply is scripted per case, so a call that tried again would get the normal answer
    // and report "OK" instead of the expected code.
    service.script("POST", std::string(kTextPath), fakes::Reply::json(c.status, c.body));
    EXPECT_EQ(code_of_ask(managed), c.code) << c.name;
  }
}

TEST_F(AiText, NothingIsSentWhenDisabledOrAlreadyCancelled) {
  settings::DictationSettings disabled = managed;
  disabled.text_model = "disabled";
  EXPECT_EQ(code_of_ask(disabled), "TEXT_MODEL_DISABLED");
  const CancelFlag cancel = flag();
  cancel->store(true);
  EXPECT_EQ(code_of_ask(managed, std::nullopt, cancel), "AI_REQUEST_STALE");
  // With the key in place, a missing key cannot be the reason the provider route stops; only the
  // cancelled flag is left.
  store_key();
  EXPECT_EQ(code_of_ask(custom, std::nullopt, cancel), "AI_REQUEST_STALE");
  // Looks at the requests of all paths, so a bootstrap request sent before the flag was checked
  // would fail here too.
  EXPECT_TRUE(service.requests().empty());
}

// The service's text route asks the bootstrap first; a user's own provider does not need the service.
TEST_F(AiText, TheServiceRouteNeedsCloudDictationAndTheProviderRouteDoesNot) {
  nlohmann::json record = nlohmann::json::parse(fakes::default_bootstrap_json());
  record["features"]["cloudDictation"] = false;
  service.set_bootstrap(record.dump());
  EXPECT_EQ(code_of_ask(managed), "CLOUD_DICTATION_DISABLED");
  // The second code can only come from a new bootstrap request, so the answer that refused the
  // first call was not reused for this one.
  service.script("GET", "/v1/desktop/bootstrap", fakes::Reply::json(503, "{}"));
  EXPECT_EQ(code_of_ask(managed), "BOOTSTRAP_HTTP_ERROR");
  EXPECT_TRUE(recorded(std::string(kTextPath)).empty());

  store_key();
  // The bootstrap still has cloudDictation off at this point, and the provider route answers all
  // the same.
  EXPECT_EQ(ask(custom), "answer to user");
  EXPECT_EQ(recorded(std::string(kChatPath)).size(), 1u);
}

TEST_F(AiText, ProviderRouteSendsTheChatBodyWithTheKeyAndTheImage) {
  store_key();
  EXPECT_EQ(ask(custom, std::string("QUJD")), "answer to user");
  const auto sent = recorded(std::string(kChatPath));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer secret-key");
  // The model is the provider's, not "caller-model". With an image the user content is an array of
  // parts; without one it is the plain string, as the retry test checks. The image text goes into
  // the data URL unchanged.
  EXPECT_EQ(body_of(sent[0]), json::parse(R"({"model":"my-chat-model","messages":[
      {"role":"system","content":"sys"},
      {"role":"user","content":[{"type":"text","text":"user"},
        {"type":"image_url","image_url":{"url":"data:image/jpeg;base64,QUJD","detail":"low"}}]}],"stream":false})"));
  EXPECT_TRUE(recorded(std::string(kTextPath)).empty());
}

struct RetryCase {
  std::string_view name;
  bool image;
  bool image_required;
  std::vector<unsigned> statuses;  // scripted answers; later requests get the fake's own
  std::size_t requests;
  std::string_view code;
};

TEST_F(AiText, ProviderRefusingTheImageGetsOneRequestWithoutIt) {
  store_key();
  // A 400, 415 or 422 is taken as a refusal of the image and leads to one more request without it,
  // provided an image was sent and is not required. A second refusal is final, hence 2 requests
  // for "415 twice", and a 500 is never retried.
  const RetryCase cases[] = {
      {"415 with an image", true, false, {415}, 2, "OK"},
      {"400 with an image", true, false, {400}, 2, "OK"},
      {"422 with an image", true, false, {422}, 2, "OK"},
      {"415 twice", true, false, {415, 415}, 2, "PROVIDER_REQUEST_FAILED"},
      {"image required", true, true, {415}, 1, "PROVIDER_REQUEST_FAILED"},
      {"415 without an image", false, false, {415}, 1, "PROVIDER_REQUEST_FAILED"},
      {"500 with an image", true, false, {500}, 1, "PROVIDER_REQUEST_FAILED"},
  };
  for (const auto& c : cases) {
    // Requests pile up over the cases, so each case counts from here: the first case leaves 2, and
    // the second then finds its own at indexes 2 and 3.
    const std::size_t before = recorded(std::string(kChatPath)).size();
    for (const unsigned status : c.statuses)
      service.script("POST", std::string(kChatPath), fakes::Reply::json(status, R"({"error":{"message":"no"}})"));
    EXPECT_EQ(
        code_of_ask(custom, c.image ? std::optional<std::string>("QUJD") : std::nullopt, nullptr, c.image_required),
        c.code)
        << c.name;
    const auto sent = recorded(std::string(kChatPath));
    // Has to stop the test on a mismatch, because the lines below index up to before + 1.
    ASSERT_EQ(sent.size() - before, c.requests) << c.name;
    if (c.requests == 2) {
      EXPECT_EQ(body_of(sent[before])["messages"][1]["content"].is_array(), true) << c.name;
      EXPECT_EQ(body_of(sent[before + 1])["messages"][1]["content"], "user") << c.name;
    }
  }
}

TEST_F(AiText, ProviderFailuresBecomeCodes) {
  // Must run before store_key, while the client has no key for this provider.
  EXPECT_EQ(code_of_ask(custom), "PROVIDER_KEY_REQUIRED");
  store_key();
  // Missing or null content is AI_RESPONSE_INVALID here, while the service route reports a missing
  // text member as PROVIDER_RESPONSE_INVALID; blank text gives the latter on both. Unlike the
  // service route, a 401 is not tried again, since a second request would have got the normal
  // answer.
  const StatusCase cases[] = {
      {"not JSON", 200, "text", "AI_RESPONSE_INVALID"},
      {"no content", 200, R"({"choices":[]})", "AI_RESPONSE_INVALID"},
      {"content not a text", 200, R"({"choices":[{"message":{"content":null}}]})", "AI_RESPONSE_INVALID"},
      {"blank content", 200, R"({"choices":[{"message":{"content":"  "}}]})", "PROVIDER_RESPONSE_INVALID"},
      {"refused key", 401, R"({"error":{}})", "PROVIDER_REQUEST_FAILED"},
      {"redirect", 307, "", "PROVIDER_REQUEST_FAILED"},
  };
  for (const auto& c : cases) {
    service.script("POST", std::string(kChatPath), fakes::Reply::json(c.status, c.body));
    EXPECT_EQ(code_of_ask(custom), c.code) << c.name;
  }
  // The connection breaks before any status arrives, which has its own code, apart from the one
  // for refused requests.
  service.script("POST", std::string(kChatPath), fakes::Reply::reset());
  EXPECT_EQ(code_of_ask(custom), "PROVIDER_CONNECTION_FAILED");

  settings::DictationSettings bad_url = custom;
  bad_url.text_providers[0].base_url = "ftp://example.com";
  EXPECT_EQ(code_of_ask(bad_url), "PROVIDER_URL_INVALID");
}

TEST_F(AiText, ProviderThatDoesNotAnswerInTimeFailsTheConnection) {
  store_key();
  custom.text_providers[0].timeout_seconds = 1;  // the provider's own limit; the fake stalls
  service.script("POST", std::string(kChatPath), fakes::Reply::stall());
  EXPECT_EQ(code_of_ask(custom), "PROVIDER_CONNECTION_FAILED");
}

TEST_F(AiText, CancelInFlightEndsTheCallWithoutWaitingForTheReply) {
  store_key();
  // The reply would be valid if it were awaited, so a call that ignored the flag would yield "OK"
  // after the delay.
  fakes::Reply slow = fakes::Reply::json(200, R"({"choices":[{"message":{"content":"late"}}]})");
  slow.delay = std::chrono::seconds(30);
  service.script("POST", std::string(kChatPath), slow);
  const CancelFlag cancel = flag();
  // Waits until the fake has counted the request before it sets the flag. Setting it earlier would
  // only repeat the case of a call cancelled before it starts.
  std::thread canceller([&] {
    while (service.count("POST", kChatPath) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel->store(true, std::memory_order_release);
  });
  const auto started = std::chrono::steady_clock::now();
  // The same flag goes to the route and to await_or_cancel, so both see the one store.
  EXPECT_EQ(code_of(providers::await_or_cancel(
                cancel, routes.selected_text_with_context(custom, "m", "sys", "user", std::nullopt, cancel, false))),
            "AI_REQUEST_STALE");
  canceller.join();
  // The limit lies below the 30 seconds of the delayed reply, so a call that waited for that reply
  // could not pass.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// ---- the voice assistant ----------------------------------------------------------------------

TEST_F(AiText, AssistantSendsItsEnvelopeWithTheReferenceAndTheImage) {
  store_key();
  // The blanks in " b>a " must survive: an edit's text is returned as the model wrote it, whereas
  // ask's answers are trimmed.
  service.set_text_model([](const fakes::TextCall&) { return std::string(R"({"kind":"EDIT","text":" b>a "})"); });
  reference_context::Captured captured;
  captured.sources = reference_context::ContextSources{true, true, true, true};
  captured.before = "before ";
  // The text to edit is the "a<b" argument. This different value shows that the captured selection
  // is not sent along with it.
  captured.selected_text = "never in the body";
  captured.image_jpeg = "QUJD";
  const auto reply = run(routes.process_text_with_context(custom, "swap it", "a<b", captured, nullptr));
  EXPECT_EQ(reply, (text_processing::TextResult{text_processing::ResultKind::Edit, " b>a "}));

  const auto sent = recorded(std::string(kChatPath));
  ASSERT_EQ(sent.size(), 1u);
  const json::Value body = body_of(sent[0]);
  EXPECT_EQ(body["messages"][0]["content"], std::string(text_processing::system_prompt()));
  const json::Value& content = body["messages"][1]["content"];
  ASSERT_TRUE(content.is_array());
  // Repeats the preparation on a copy to build the expected message. Because this uses the same
  // code as the route, the two searches below check fixed text as well: the selection is absent,
  // and "before " appears in its tags without its trailing blank.
  reference_context::Captured prepared = captured;
  prepared.prepare(false, true);
  const std::string expected_user =
      prepared.append(text_processing::envelope("swap it", "a<b"), text_processing::system_prompt().size());
  EXPECT_EQ(content[0]["text"], expected_user);
  EXPECT_EQ(expected_user.find("never in the body"), std::string::npos);
  EXPECT_NE(expected_user.find("<FOCUSED_BEFORE>\nbefore\n</FOCUSED_BEFORE>"), std::string::npos);
  EXPECT_EQ(content[1]["image_url"]["url"], "data:image/jpeg;base64,QUJD");
}

TEST_F(AiText, AssistantOnTheServiceAsksItsModelWithoutTheImage) {
  service.set_text_model([](const fakes::TextCall& call) {
    // Answers properly only when asked under the assistant's model name; under another name "x"
    // comes back, which is not the expected answer. The reply may be a pair of kind and text, as
    // here, or an object with those members, as below.
    return call.model == text_processing::kAssistantModel ? std::string(R"(["ANSWER","yes"])") : std::string("x");
  });
  reference_context::Captured captured;
  captured.image_jpeg = "QUJD";
  EXPECT_EQ(run(routes.process_text_with_context(managed, "why", "", captured, nullptr)),
            (text_processing::TextResult{text_processing::ResultKind::Answer, "yes"}));
  service.set_text_model([](const fakes::TextCall&) { return std::string(R"({"kind":"EDIT","text":"t"})"); });
  // An edit needs something to edit, and a target of one blank counts as none.
  EXPECT_EQ(code_of(routes.process_text_with_context(managed, "fix", " ", captured, nullptr)),
            "AI_EDIT_TARGET_MISSING");
  service.set_text_model(
      [](const fakes::TextCall&) { return std::string(R"({"kind":"ANSWER","text":"t","reason":"r"})"); });
  EXPECT_EQ(code_of(routes.process_text_with_context(managed, "why", "", captured, nullptr)), "AI_RESPONSE_INVALID");
  EXPECT_EQ(code_of(routes.process_text_with_context(managed, " ", "", captured, nullptr)), "AI_INSTRUCTION_REQUIRED");
  // Four calls but three requests: the blank instruction is refused before anything is sent.
  EXPECT_EQ(recorded(std::string(kTextPath)).size(), 3u);
}

TEST_F(AiText, AssistantNeedsTheImageItSends) {
  store_key();
  service.script("POST", std::string(kChatPath), fakes::Reply::json(415, "{}"));
  reference_context::Captured captured;
  captured.before = "b";
  captured.image_jpeg = "QUJD";
  // In the plain text route an optional image refused with 415 is dropped and the request
  // repeated. The assistant treats its image as required, so the first refusal is final.
  EXPECT_EQ(code_of(routes.process_text_with_context(custom, "why", "", captured, nullptr)), "PROVIDER_REQUEST_FAILED");
  EXPECT_EQ(recorded(std::string(kChatPath)).size(), 1u);
  // Without the image rule the screenshot stays home and no retry is needed.
  custom.text_providers[0].vision_capability = "unsupported";
  // Replies with a usable answer only if no image arrived, so "ok" below proves that the image was
  // left out.
  service.set_text_model([](const fakes::TextCall& call) {
    return call.image_url ? std::string("x") : std::string(R"(["ANSWER","ok"])");
  });
  EXPECT_EQ(run(routes.process_text_with_context(custom, "why", "", captured, nullptr)).text, "ok");
}

}  // namespace
}  // namespace quorvel::text_routes
