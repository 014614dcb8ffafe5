// The whole-recording upload and the durable recognition of one segment against the fake service
// (and a custom provider over loopback TLS): routes, forms, the request id kept over a token
// renewal, reply checks, and the retry decision of every failure.
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/wav.hpp"
#include "src/file_transcription/segment.hpp"
#include "src/recognition/recognizer.hpp"
#include "src/settings/selection.hpp"
#include "tests/fakes/fake_providers.hpp"
#include "tests/support/gateway_fixture.hpp"

namespace quorvel::testing {
namespace {

using file_transcription::FileFailure;
using murmelin_core::DictationLanguage;
using recognition::SegmentResult;
using recognition::SegmentText;

// Drives the recogniser down both of its HTTP paths, transcribe for a finished WAV and
// file_segment_durable for one block of PCM, and checks what reached the fake servers as well as
// what came back. The fixture holds two recognisers: one on the plain client, and one whose client
// also trusts the test certificate authority and so can reach the custom provider. A failed
// transcribe throws its code, while a segment returns either text or a FileFailure whose flags the
// tests compare.
constexpr const char* kUploadSpeechId = "8b0c7a52-3f7e-4c1d-9a55-6e2f10a4c7d1";
constexpr const char* kUploadKey = "sk-upload-test-key";
constexpr const char* kSegmentModel = "qwen-audio-3.0-asr-flash-streaming";

settings::DictationSettings model(std::string asr_model) {
  settings::DictationSettings settings;
  settings.asr_model = std::move(asr_model);
  return settings;
}

// The length is in bytes, not samples, so a test can also ask for an odd length.
std::vector<std::uint8_t> filled_pcm(std::size_t bytes) { return std::vector<std::uint8_t>(bytes, 0x11); }

// Builds a reply that a segment upload accepts, which needs more than the text. The default
// effective model is the requested one without its -streaming ending; the outcome table passes
// another name to have the reply refused.
std::string segment_reply(std::string text, std::string effective = "qwen-audio-3.0-asr-flash") {
  return json::write(json::Value{{"text", std::move(text)},
                                 {"requested_model", kSegmentModel},
                                 {"effective_model", std::move(effective)},
                                 {"transport", "non_realtime_http"}});
}

class UploadTest : public GatewayTest {
 protected:
  fakes::FakeOpenAiProvider openai{fakes::TestCa::shared().issue({"127.0.0.1"})};
  GatewayClient trusting = make_client(service.origin(), {fakes::TestCa::shared().certificate_pem()});
  recognition::Recognizer recognizer = recognizer_for(client);
  recognition::Recognizer trusting_recognizer = recognizer_for(trusting);
  runtime::Watch<bool> cancel{false};

  UploadTest() {
    openai.set_key(kUploadKey);
    const std::string item = settings::provider_key_item(settings::ProviderKind::Speech, kUploadSpeechId);
    // The removal has to come before the put: the same call in
    // CustomProviderFailuresAreRetriedUnlessFinal is what leaves the provider without a key.
    cache->remove(item);
    keychain->put_item(item, std::vector<std::uint8_t>(kUploadKey, kUploadKey + std::strlen(kUploadKey)));
  }

  // The id ties together the provider entry, the model name that selects it and the key item
  // stored by the constructor, so all three must use the same one.
  settings::DictationSettings custom(std::uint64_t timeout = 20) {
    settings::DictationSettings settings;
    settings::Provider provider;
    provider.id = kUploadSpeechId;
    provider.name = "Mine";
    provider.base_url = openai.origin();
    provider.model = "whisper-large";
    provider.timeout_seconds = timeout;
    provider.protocol = std::string(settings::protocol::kOpenAiTranscriptions);
    settings.speech_providers.push_back(provider);
    settings.asr_model = settings::custom_model(kUploadSpeechId);
    return settings;
  }

  SegmentResult segment(const settings::DictationSettings& settings, std::size_t bytes = 3'200) {
    return run(trusting_recognizer.file_segment_durable(filled_pcm(bytes), {"Quorvel"}, settings, cancel.subscribe(),
                                                        nullptr, {}));
  }

  // Turns a success into the code OK with both flags clear, so a table can compare one FileFailure
  // whatever the outcome. The text is lost here; tests that need it read SegmentText directly.
  static FileFailure failure_of(const SegmentResult& result) {
    if (const auto* failure = std::get_if<FileFailure>(&result)) return *failure;
    return FileFailure{"OK", false, false};
  }
};

// ---- whole recording -----------------------------------------------------------------------------

TEST_F(UploadTest, UploadSendsTheFormWithARequestId) {
  service.set_transcript("  dictated words  ");
  auto settings = model("managed-default");
  settings.recognition_language = DictationLanguage::ZhCn;
  const auto wav = wav::encode(filled_pcm(6'400));
  EXPECT_EQ(run(recognizer.transcribe(wav, {"Quorvel", "终端"}, settings)), "dictated words");
  const auto requests = recorded("/v1/asr/transcribe");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].header("authorization")->starts_with("Bearer device-access-"));
  EXPECT_EQ(requests[0].header("x-murmelin-request-id")->size(), 36u);
  EXPECT_FALSE(requests[0].header("x-murmelin-account-token"));
  const auto parts = fakes::form_parts(requests[0]);
  // The parts are checked by position, so their order counts too. The language part comes last and
  // is there because a recognition language was set; the second upload below goes without it.
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].name, "model");
  EXPECT_EQ(parts[0].data, "managed-default");
  EXPECT_EQ(parts[1].name, "canonical_terms");
  EXPECT_EQ(json::parse(parts[1].data), json::parse(R"(["Quorvel","终端"])"));
  EXPECT_EQ(parts[2].name, "file");
  EXPECT_EQ(parts[2].filename, "dictation.wav");
  EXPECT_EQ(parts[2].content_type, "audio/wav");
  EXPECT_EQ(parts[2].data, std::string(wav.begin(), wav.end()));
  EXPECT_EQ(parts[3].name, "language");
  EXPECT_EQ(parts[3].data, "zh");

  run(recognizer.transcribe(wav, {}, model("managed-default")));
  EXPECT_EQ(fakes::find_part(fakes::form_parts(recorded("/v1/asr/transcribe").back()), "language"), nullptr);
}

TEST_F(UploadTest, ARefusedTokenIsRenewedAndTheUploadResentUnderTheSameRequestId) {
  sign_in();
  // Gets an access token first and has the service revoke it afterwards, so the client still holds
  // a token and the first upload goes out with one that is refused.
  run(client.refresh_device(std::nullopt));
  service.revoke_access_tokens();
  EXPECT_EQ(run(recognizer.transcribe(wav::encode(filled_pcm(320)), {}, model("fun-asr-realtime"))), "hello world");
  const auto requests = recorded("/v1/asr/transcribe");
  ASSERT_EQ(requests.size(), 2u);
  // The request id belongs to the upload and the token to the attempt: the two requests share the
  // first and differ in the second.
  EXPECT_EQ(requests[0].header("x-murmelin-request-id"), requests[1].header("x-murmelin-request-id"));
  EXPECT_NE(requests[0].header("authorization"), requests[1].header("authorization"));
  EXPECT_TRUE(requests[1].header("x-murmelin-account-token"));
}

TEST_F(UploadTest, ServiceRepliesGiveTheirCodes) {
  struct Case {
    const char* name;
    fakes::Reply reply;
    std::string expected;  // the text, or the code
  };
  // White space after the JSON is accepted, but a second text key, other trailing characters or a
  // lone UTF-8 lead byte (0xC3 with a quote after it) make the whole reply invalid. A text of
  // spaces is well formed but trims to nothing, so it has its own code. The 307 is not followed
  // and counts as a failed status, like the 500.
  const Case cases[] = {
      {"word between spaces", fakes::Reply::json(200, R"({"text":"  word  ","extra":1})"), "word"},
      {"one-element array", fakes::Reply::json(200, R"([{"text":"arrayed"}])"), "arrayed"},
      {"trailing white space", fakes::Reply::json(200, "{\"text\":\"ok\"}\n  "), "ok"},
      {"spaces only", fakes::Reply::json(200, R"({"text":"   "})"), "EMPTY_TRANSCRIPT"},
      {"no text", fakes::Reply::json(200, R"({"transcript":"x"})"), "NETWORK_REQUEST_FAILED"},
      {"repeated text", fakes::Reply::json(200, R"({"text":"a","text":"b"})"), "NETWORK_REQUEST_FAILED"},
      {"trailing characters", fakes::Reply::json(200, R"({"text":"a"} x)"), "NETWORK_REQUEST_FAILED"},
      {"text of the wrong type", fakes::Reply::json(200, R"({"text":1})"), "NETWORK_REQUEST_FAILED"},
      {"invalid UTF-8", fakes::Reply::json(200, "{\"text\":\"\xc3\"}"), "NETWORK_REQUEST_FAILED"},
      {"server error", fakes::Reply::json(500, "{}"), "UPSTREAM_FAILED"},
      {"redirect", fakes::Reply::json(307, ""), "UPSTREAM_FAILED"},
      {"reset", fakes::Reply::reset(), "NETWORK_REQUEST_FAILED"},
  };
  for (const auto& c : cases) {
    service.script("POST", "/v1/asr/transcribe", c.reply);
    std::string got;
    try {
      got = run(recognizer.transcribe(wav::encode(filled_pcm(320)), {}, model("managed-default")));
    } catch (const Failure& f) { got = f.code(); }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST_F(UploadTest, RouteFollowsTheSpeechModel) {
  // A provider id that names no provider goes to the service when the model allows a WAV upload
  // (it never does for "custom:"), and the streaming-only model never uploads.
  EXPECT_EQ(code_of(recognizer.transcribe(wav::encode(filled_pcm(320)), {}, model("custom:nobody"))),
            "ASR_STREAM_FAILED");
  EXPECT_EQ(code_of(recognizer.transcribe(wav::encode(filled_pcm(320)), {}, model("qwen3-asr-flash-realtime"))),
            "ASR_STREAM_FAILED");
  EXPECT_EQ(recorded("/v1/asr/transcribe").size(), 0u);
  // No on-device recogniser: the service is never asked.
  EXPECT_EQ(code_of(recognizer.transcribe(wav::encode(filled_pcm(320)), {}, model("localZipformer"))),
            "LOCAL_MODEL_NOT_READY");
  // Counts every route, so none of the refusals above reached even device registration. After the
  // custom provider's call only the upload route is counted.
  EXPECT_EQ(service.requests().size(), 0u);
  // A custom provider answers instead of the service.
  EXPECT_EQ(run(trusting_recognizer.transcribe(wav::encode(filled_pcm(320)), {}, custom())), "hello from the provider");
  EXPECT_EQ(recorded("/v1/asr/transcribe").size(), 0u);
}

TEST_F(UploadTest, CloudDictationSwitchedOffStopsTheUpload) {
  // Changes one feature of the default bootstrap and keeps the rest, so the refusal can be put
  // down to this switch.
  auto bootstrap = json::parse(fakes::default_bootstrap_json());
  bootstrap["features"]["cloudDictation"] = false;
  service.set_bootstrap(json::write(bootstrap));
  EXPECT_EQ(code_of(recognizer.transcribe(wav::encode(filled_pcm(320)), {}, model("managed-default"))),
            "CLOUD_DICTATION_DISABLED");
  EXPECT_EQ(recorded("/v1/asr/transcribe").size(), 0u);
}

// ---- durable segments ----------------------------------------------------------------------------

TEST_F(UploadTest, SegmentUploadSendsItsHeadersAndChecksTheModels) {
  service.script("POST", "/v1/asr/transcribe", fakes::Reply::json(200, segment_reply("  segment text ")));
  const auto result = segment(model(kSegmentModel));
  ASSERT_TRUE(std::holds_alternative<SegmentText>(result)) << failure_of(result).code;
  EXPECT_EQ(std::get<SegmentText>(result).text, "segment text");
  EXPECT_EQ(std::get<SegmentText>(result).model, "qwen-audio-3.0-asr-flash");
  EXPECT_EQ(std::get<SegmentText>(result).released, false);
  const auto request = recorded("/v1/asr/transcribe").back();
  EXPECT_EQ(request.header("x-quorvel-platform"), "macos");
  EXPECT_EQ(request.header("x-quorvel-channel"), "direct");
  EXPECT_EQ(request.header("x-murmelin-request-id")->size(), 36u);
  const auto parts = fakes::form_parts(request);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2].filename, "segment.wav");
  // The 3,200 bytes of PCM follow a WAV header of 44 bytes, 3,244 in all.
  EXPECT_EQ(parts[2].data.size(), 3'200u + 44u);
}

TEST_F(UploadTest, SegmentOutcomesAndTheirRetryDecision) {
  struct Case {
    const char* name;
    std::optional<fakes::Reply> reply;
    std::size_t bytes;
    FileFailure expected;  // code "OK" with the text in place of nothing
  };
  // The largest accepted segment is 7,499,938 bytes of PCM; one more 16-bit sample makes 7,499,940
  // and is refused, and an odd length is refused under the same code. A 2xx reply that fails the
  // checks may be tried again, as may a 503 or a reset connection, but a 400 may not. A code in
  // the error body replaces the general one, and the last flag is set for
  // MANAGED_AUDIO_QUOTA_EXHAUSTED alone.
  const Case cases[] = {
      {"largest segment", fakes::Reply::json(200, segment_reply("big")), 7'499'938, {"OK", false, false}},
      {"blank text succeeds", fakes::Reply::json(200, segment_reply("   ")), 3'200, {"OK", false, false}},
      {"one sample too many", std::nullopt, 7'499'940, {"FILE_SEGMENT_TOO_LARGE", false, false}},
      {"odd length", std::nullopt, 3'201, {"FILE_SEGMENT_TOO_LARGE", false, false}},
      {"other effective model",
       fakes::Reply::json(200, segment_reply("x", "qwen-audio-3.0")),
       3'200,
       {"FILE_RESPONSE_INVALID", true, false}},
      {"plain text reply", fakes::Reply::json(200, R"({"text":"x"})"), 3'200, {"FILE_RESPONSE_INVALID", true, false}},
      {"2xx not JSON", fakes::Reply::json(200, "nope"), 3'200, {"FILE_RESPONSE_INVALID", true, false}},
      {"service code",
       fakes::Reply::json(429, R"({"error":{"code":"ASR_QUOTA_EXHAUSTED"}})"),
       3'200,
       {"ASR_QUOTA_EXHAUSTED", false, false}},
      {"quota exhausted",
       fakes::Reply::json(429, R"({"error":{"code":"MANAGED_AUDIO_QUOTA_EXHAUSTED"}})"),
       3'200,
       {"MANAGED_AUDIO_QUOTA_EXHAUSTED", false, true}},
      {"5xx not JSON", fakes::Reply::json(503, "down"), 3'200, {"FILE_REQUEST_REJECTED", true, false}},
      {"4xx", fakes::Reply::json(400, "{}"), 3'200, {"FILE_REQUEST_REJECTED", false, false}},
      {"reset", fakes::Reply::reset(), 3'200, {"FILE_NETWORK_FAILED", true, false}},
  };
  for (const auto& c : cases) {
    if (c.reply) service.script("POST", "/v1/asr/transcribe", *c.reply);
    const std::size_t before = recorded("/v1/asr/transcribe").size();
    const FileFailure got = failure_of(segment(model(kSegmentModel), c.bytes));
    EXPECT_EQ(got, c.expected) << c.name;
    // Exactly one request for each scripted reply, even when the failure is retryable: the call
    // reports the decision and leaves the repeat to its caller. The cases without a reply are
    // refused before anything is uploaded.
    EXPECT_EQ(recorded("/v1/asr/transcribe").size(), before + (c.reply ? 1 : 0)) << c.name;
  }
}

TEST_F(UploadTest, SegmentRoutesByModel) {
  EXPECT_EQ(failure_of(segment(model("whisper-unknown"))), (FileFailure{"FILE_MODEL_UNSUPPORTED", false, false}));
  // Stays set for the rest of the test, so both routes below start already cancelled, and that is
  // final. The two tests that cancel a running request get the same code marked as retryable.
  cancel.set(true);
  // The service routes check the device identity first, then the flag.
  EXPECT_EQ(failure_of(segment(model(kSegmentModel))), (FileFailure{"FILE_CANCELLED", false, false}));
  EXPECT_EQ(service.count("POST", "/v1/device/register"), 1u);
  EXPECT_EQ(failure_of(segment(custom())), (FileFailure{"FILE_CANCELLED", false, false}));
  EXPECT_TRUE(openai.requests().empty());
}

TEST_F(UploadTest, CustomProviderSegmentsMayBeEmptyAndCarryTheProviderModel) {
  // A blank answer trims to an empty text, which is a success for a segment.
  openai.set_transcript("  ");
  const auto result = segment(custom());
  ASSERT_TRUE(std::holds_alternative<SegmentText>(result)) << failure_of(result).code;
  EXPECT_EQ(std::get<SegmentText>(result).text, "");
  EXPECT_EQ(std::get<SegmentText>(result).model, "whisper-large");
  // The whole-recording upload refuses the same answer.
  EXPECT_EQ(code_of(trusting_recognizer.transcribe(wav::encode(filled_pcm(320)), {}, custom())),
            "PROVIDER_RESPONSE_INVALID");
}

TEST_F(UploadTest, CustomProviderFailuresAreRetriedUnlessFinal) {
  struct Case {
    unsigned status;
    bool retryable;
  };
  // The status becomes part of the code, so 404 gives PROVIDER_HTTP_STATUS_404. A 302 is not
  // followed and may be tried again, whereas 401 and 404 are final.
  for (const Case c : {Case{404, false}, Case{401, false}, Case{408, true}, Case{503, true}, Case{302, true}}) {
    openai.script(fakes::Reply::json(c.status, "{}"));
    EXPECT_EQ(failure_of(segment(custom())),
              (FileFailure{"PROVIDER_HTTP_STATUS_" + std::to_string(c.status), c.retryable, false}))
        << c.status;
  }
  const std::string item = settings::provider_key_item(settings::ProviderKind::Speech, kUploadSpeechId);
  // Comes after the loop, whose calls still need the key.
  cache->remove(item);
  EXPECT_EQ(failure_of(segment(custom())), (FileFailure{"PROVIDER_KEY_REQUIRED", false, false}));
}

TEST_F(UploadTest, ACancelWinningTheRaceIsRetryableOnACustomProvider) {
  openai.script(fakes::Reply::stall());
  runtime::WatchReceiver<bool> receiver = cancel.subscribe();
  {
    runtime::Watch<bool> gone(false);
    receiver = gone.subscribe();
  }  // the sender is gone while the value is false: the first check passes, the race ends at once
  const auto result =
      run(trusting_recognizer.file_segment_durable(filled_pcm(320), {}, custom(), std::move(receiver), nullptr, {}));
  EXPECT_EQ(failure_of(result), (FileFailure{"FILE_CANCELLED", true, false}));
}

TEST_F(UploadTest, ACancelDuringTheSegmentUploadIsRetryable) {
  service.script("POST", "/v1/asr/transcribe", fakes::Reply::stall());
  runtime::WatchReceiver<bool> receiver = cancel.subscribe();
  // Waits until the upload is recorded, so the cancel arrives while the reply is stalled and not
  // before the start. The wait is bounded: 2,000 turns of 10 ms make about 20 s, after which the
  // cancel is set anyway and the call can still end.
  std::thread canceller([&] {
    for (int i = 0; i < 2'000 && recorded("/v1/asr/transcribe").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel.set(true);
  });
  const auto result =
      run(recognizer.file_segment_durable(filled_pcm(320), {}, model(kSegmentModel), std::move(receiver), nullptr, {}));
  // The thread uses the fixture by reference, and destroying a std::thread that is still joinable
  // terminates the process, so it is joined before the result is checked.
  canceller.join();
  EXPECT_EQ(failure_of(result), (FileFailure{"FILE_CANCELLED", true, false}));
}

}  // namespace
}  // namespace quorvel::testing
