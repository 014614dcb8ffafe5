// The user's own speech providers over loopback TLS: key snapshots, the OpenAI-compatible
// transcription and chat exchanges, and the DashScope realtime exchange, frames included.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/wav.hpp"
#include "src/providers/dashscope.hpp"
#include "src/providers/keys.hpp"
#include "src/providers/providers.hpp"
#include "src/runtime/timeout.hpp"
#include "src/settings/selection.hpp"
#include "tests/fakes/fake_providers.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/failure_of.hpp"
#include "tests/support/gateway_fixture.hpp"

namespace quorvel::testing {
namespace {

using murmelin_core::DictationLanguage;

constexpr const char* kSpeechId = "8b0c7a52-3f7e-4c1d-9a55-6e2f10a4c7d1";
constexpr const char* kTextId = "1d2c3b4a-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
// Both the key the fake OpenAI provider expects and the one stored for the speech provider. The
// reply tests also search error codes for it, to show that it does not leak.
constexpr const char* kKey = "sk-secret-speech-key";

// Gives the callable form a name of its own: inside the fixtures code_of is handed awaitable
// exchanges, while taking a key snapshot is a plain call that throws directly.
std::string code_of_call(const std::function<void()>& work) { return quorvel::testing::code_of(work); }

// Fills the buffer with 3, 10, 17 and so on, modulo 256. Since 7 and 256 share no factor, the
// values repeat only after 256 bytes, so a lost, swapped or shifted stretch of audio normally
// changes the comparison.
std::vector<std::uint8_t> pcm_of(std::size_t bytes) {
  std::vector<std::uint8_t> pcm(bytes);
  for (std::size_t i = 0; i < bytes; ++i) pcm[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return pcm;
}

// Adds two fake providers and a client that trusts their CA to the gateway fixture. Members are
// initialised in the order written, so trusting must stay above the recognizer built from it.
// Tests adjust the settings made by the helpers below, run a transcription and then inspect what
// the fake received.
class ProviderTest : public GatewayTest {
 protected:
  fakes::FakeOpenAiProvider openai{fakes::TestCa::shared().issue({"127.0.0.1"})};
  fakes::FakeDashscope dashscope{fakes::TestCa::shared().issue({"127.0.0.1"})};
  GatewayClient trusting = make_client(service.origin(), {fakes::TestCa::shared().certificate_pem()});
  recognition::Recognizer trusting_recognizer = recognizer_for(trusting);
  // The keys of the user's providers in the test's credential cache.
  providers::ProviderKeys keys{cache};

  ProviderTest() {
    openai.set_key(kKey);
    put_key(settings::ProviderKind::Speech, kSpeechId, kKey);
  }

  // The cache entry is dropped before the bytes go straight into the keychain; otherwise a key
  // cached earlier would hide the new one. After this call the next lookup has to reach the
  // keychain.
  void put_key(settings::ProviderKind role, std::string_view id, std::string key) {
    const std::string item = settings::provider_key_item(role, id);
    cache->remove(item);
    keychain->put_item(item, std::vector<std::uint8_t>(key.begin(), key.end()));
  }

  // A provider that should answer gets the longest time a user may set: a busy sanitizer build
  // takes tens of seconds over three minutes of audio. A test of the time-out passes its own.
  static constexpr std::uint64_t kPatient = settings::kProviderLimits.max_timeout_seconds;

  // Builds settings with exactly one speech provider and selects it through asr_model. The id has
  // to be the one given to put_key, because the key is looked up by role and id.
  settings::DictationSettings with_speech(std::string protocol, std::string base_url,
                                          std::uint64_t timeout = kPatient) {
    settings::DictationSettings settings;
    settings::Provider provider;
    provider.id = kSpeechId;
    provider.name = "Mine";
    provider.base_url = std::move(base_url);
    provider.model = "whisper-1";
    provider.timeout_seconds = timeout;
    provider.protocol = std::move(protocol);
    settings.speech_providers.push_back(provider);
    settings.asr_model = settings::custom_model(kSpeechId);
    return settings;
  }

  settings::DictationSettings transcriptions(std::uint64_t timeout = kPatient) {
    return with_speech(std::string(settings::protocol::kOpenAiTranscriptions), openai.origin() + "/v1", timeout);
  }

  // The default of 3,200 bytes is a tenth of a second, at the 32,000 bytes a second of 16 kHz mono
  // 16-bit audio.
  std::string transcribe(const settings::DictationSettings& settings, std::size_t pcm_bytes = 3'200) {
    return run(trusting_recognizer.transcribe(wav::encode(pcm_of(pcm_bytes)), {}, settings));
  }

  // Takes a finished WAV file, unlike transcribe, so that a test can damage the header first.
  std::string transcribe_code(const settings::DictationSettings& settings, std::vector<std::uint8_t> wav) {
    return code_of(trusting_recognizer.transcribe(std::move(wav), {}, settings));
  }
};

// ---- keys ------------------------------------------------------------------------------------

TEST_F(ProviderTest, RecordingSnapshotReadsTheSelectedKeysWithoutPrompting) {
  auto settings = transcriptions();
  settings::Provider text;
  text.id = kTextId;
  text.name = "Chat";
  text.base_url = openai.origin();
  text.model = "gpt";
  text.timeout_seconds = 10;
  text.protocol = std::string(settings::protocol::kOpenAiChat);
  settings.text_providers.push_back(text);
  settings.text_model = settings::custom_model(kTextId);
  // Stored after the constructor stored the speech key, so the snapshot has one key to collect for
  // each role.
  put_key(settings::ProviderKind::Text, kTextId, "text-key");

  const providers::ProviderKeys copy = keys.recording_snapshot(settings);
  EXPECT_TRUE(copy.noninteractive());
  ASSERT_TRUE(copy.snapshot());
  // Compares the whole map, so an extra key in the snapshot fails as surely as a missing one.
  EXPECT_EQ(*copy.snapshot(),
            (providers::KeySnapshot{{settings::provider_key_item(settings::ProviderKind::Speech, kSpeechId), kKey},
                                    {settings::provider_key_item(settings::ProviderKind::Text, kTextId), "text-key"}}));
  EXPECT_EQ(copy.key(settings::ProviderKind::Speech, kSpeechId), kKey);
  EXPECT_FALSE(keys.settings_snapshot(settings).noninteractive());
}

TEST_F(ProviderTest, RecordingSnapshotNeverPromptsForALockedKeychain) {
  const auto settings = transcriptions();
  put_key(settings::ProviderKind::Speech, kSpeechId, kKey);  // not in the process cache
  // With the cache entry gone and the keychain locked, the key could be had only through a prompt.
  // The recording snapshot has to fail instead.
  keychain->set_locked(true);
  EXPECT_EQ(code_of_call([&] { keys.recording_snapshot(settings); }), "KEYCHAIN_INTERACTION_NOT_ALLOWED");
  // Outside a recording the prompt may unlock it.
  EXPECT_EQ(keys.settings_snapshot(settings).key(settings::ProviderKind::Speech, kSpeechId), kKey);
}

TEST_F(ProviderTest, SnapshotRefusesKeysThatAreNotText) {
  // Neither 0xff nor 0xfe can occur in UTF-8, so the stored bytes cannot be turned into a text
  // key.
  put_key(settings::ProviderKind::Speech, kSpeechId, std::string("\xff\xfe", 2));
  EXPECT_EQ(code_of_call([&] { keys.recording_snapshot(transcriptions()); }), "PROVIDER_KEY_INVALID");
}

TEST_F(ProviderTest, AnEmptySnapshotAnswersNothingEvenWithTheKeyStored) {
  settings::DictationSettings settings;
  settings.asr_model = "custom";  // shorter than "custom:": no provider
  const providers::ProviderKeys copy = keys.recording_snapshot(settings);
  // The snapshot is present but empty, which differs from having none: the lookup below must
  // answer from it and not fall back to the key that the constructor stored.
  ASSERT_TRUE(copy.snapshot());
  EXPECT_TRUE(copy.snapshot()->empty());
  EXPECT_EQ(copy.key(settings::ProviderKind::Speech, kSpeechId), std::nullopt);
}

TEST_F(ProviderTest, ASettingsSnapshotNeverReadsTheKeychain) {
  settings::DictationSettings settings;
  settings::Provider provider;
  provider.id = "6f1c2d3e-4a5b-4c6d-8e7f-001122334455";
  provider.protocol = "dashscopeRealtime";
  settings.speech_providers.push_back(provider);
  settings.asr_model = "custom:" + provider.id;
  const std::string item = settings::provider_key_item(settings::ProviderKind::Speech, provider.id);
  const std::string key = "sk-test";
  ASSERT_TRUE(cache->write(item, std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                           platform::Interaction::NotAllowed));
  const providers::ProviderKeys snapshot = keys.settings_snapshot(settings);
  ASSERT_TRUE(snapshot.snapshot());
  EXPECT_EQ(snapshot.snapshot()->at(item), key);
  // Counting starts once the snapshot exists. The two lookups that follow, one found and one not,
  // must leave the number unchanged, so both are answered from memory.
  const int reads = keychain->calls(platform::MemoryKeychain::Op::Get);
  EXPECT_EQ(snapshot.key(settings::ProviderKind::Speech, provider.id), key);
  // The role is part of the item's name, so the same id under the other role is a different key.
  EXPECT_EQ(snapshot.key(settings::ProviderKind::Text, provider.id), std::nullopt);
  EXPECT_EQ(keychain->calls(platform::MemoryKeychain::Op::Get), reads);

  settings::DictationSettings unknown;
  // Has the right prefix but names no listed provider, and the text model is off, so there is no
  // key to collect.
  unknown.asr_model = "custom:nobody";
  unknown.text_model = "disabled";
  EXPECT_TRUE(keys.settings_snapshot(unknown).snapshot()->empty());
}

TEST_F(ProviderTest, AnIdOnlyInTheTextListSelectsNoSpeechProvider) {
  settings::DictationSettings settings;
  settings::Provider text;
  text.id = kTextId;
  settings.text_providers.push_back(text);
  // The id is valid, but it is listed under text providers only. Speech selection must search its
  // own list and find nothing.
  settings.asr_model = settings::custom_model(kTextId);
  EXPECT_EQ(settings::speech_provider(settings), nullptr);
}

// ---- OpenAI-compatible transcription ---------------------------------------------------------

TEST_F(ProviderTest, TranscriptionSendsTheFormAndTheBearerKey) {
  auto settings = transcriptions();
  settings.recognition_language = DictationLanguage::ZhCn;
  const auto wav = wav::encode(pcm_of(3'200));
  // No reply is scripted here, so the text is the fake's standard answer.
  EXPECT_EQ(run(trusting_recognizer.transcribe(wav, {}, settings)), "hello from the provider");
  const auto requests = openai.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/audio/transcriptions");
  EXPECT_EQ(requests[0].header("authorization"), std::string("Bearer ") + kKey);
  const auto parts = fakes::form_parts(requests[0]);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "model");
  EXPECT_EQ(parts[0].data, "whisper-1");
  EXPECT_EQ(parts[1].name, "file");
  EXPECT_EQ(parts[1].filename, "dictation.wav");
  EXPECT_EQ(parts[1].content_type, "audio/wav");
  // The upload is byte for byte the WAV passed in; it is not encoded again on the way.
  EXPECT_EQ(parts[1].data, std::string(wav.begin(), wav.end()));
  EXPECT_EQ(parts[2].name, "language");
  EXPECT_EQ(parts[2].data, "zh");

  // Automatic detection leaves the language part out altogether, rather than sending it with an
  // empty or special value.
  settings.recognition_language = DictationLanguage::Auto;
  transcribe(settings);
  EXPECT_EQ(fakes::find_part(fakes::form_parts(openai.requests().back()), "language"), nullptr);
}

TEST_F(ProviderTest, TranscriptionSendsOtherWavFormatsUnread) {
  std::vector<std::uint8_t> stereo = wav::encode(pcm_of(400));
  // Bytes 22 and 23 of the header hold the channel count, low byte first. This protocol forwards
  // the file as it is, so stereo passes here, while the chat protocol refuses the same file.
  stereo[22] = 2;  // channels
  EXPECT_EQ(run(trusting_recognizer.transcribe(stereo, {}, transcriptions())), "hello from the provider");
}

TEST_F(ProviderTest, BadProviderRepliesGiveTheirCodes) {
  struct Case {
    const char* name;
    fakes::Reply reply;
    std::string code;
  };
  fakes::Reply redirect = fakes::Reply::json(302, "");
  // The target is the same fake, so a redirect that was followed would show up as a second
  // recorded request.
  redirect.headers = {{"Location", openai.origin() + "/elsewhere"}};
  fakes::Reply html = fakes::Reply::json(200, "<html>nope</html>");
  html.content_type = "text/html";
  // One byte over the limit, in a reply that is otherwise well formed, so that only the length can
  // be the cause.
  const std::string big_text =
      std::string(R"({"text":")") + std::string(providers::kMaxReplyTextBytes + 1, 'a') + "\"}";
  // The codes separate two stages. A body that cannot be read as JSON, broken UTF-8 included,
  // gives ASR_RESPONSE_INVALID; JSON that parses but holds no usable text gives
  // PROVIDER_RESPONSE_INVALID. Status codes other than success are reported by number, without
  // looking at the body.
  const Case cases[] = {
      {"redirect not followed", redirect, "PROVIDER_HTTP_STATUS_302"},
      {"refused key", fakes::Reply::json(401, R"({"error":"bad key"})"), "PROVIDER_HTTP_STATUS_401"},
      {"server error", fakes::Reply::json(503, "{}"), "PROVIDER_HTTP_STATUS_503"},
      {"not JSON", html, "ASR_RESPONSE_INVALID"},
      {"invalid UTF-8", fakes::Reply::json(200, "{\"text\":\"\xff\"}"), "ASR_RESPONSE_INVALID"},
      {"no text member", fakes::Reply::json(200, R"({"transcript":"x"})"), "PROVIDER_RESPONSE_INVALID"},
      {"text of the wrong type", fakes::Reply::json(200, R"({"text":42})"), "PROVIDER_RESPONSE_INVALID"},
      {"array", fakes::Reply::json(200, R"([{"text":"x"}])"), "PROVIDER_RESPONSE_INVALID"},
      {"text over the limit", fakes::Reply::json(200, big_text), "PROVIDER_RESPONSE_INVALID"},
      {"NUL in the text", fakes::Reply::json(200, R"({"text":"a\u0000b"})"), "PROVIDER_RESPONSE_INVALID"},
      {"blank for a whole recording", fakes::Reply::json(200, R"({"text":"  "})"), "PROVIDER_RESPONSE_INVALID"},
      {"reset", fakes::Reply::reset(), "PROVIDER_CONNECTION_FAILED"},
  };
  for (const auto& c : cases) {
    // The fake keeps its requests across the cases, so each one is judged by the increase and not
    // by the total.
    const std::size_t before = openai.requests().size();
    openai.script(c.reply);
    const auto chain = chain_of(trusting_recognizer.transcribe(wav::encode(pcm_of(320)), {}, transcriptions()));
    ASSERT_FALSE(chain.empty()) << c.name;
    EXPECT_EQ(chain.front(), c.code) << c.name;
    // Checks the whole chain and not just the first code, since a nested cause could carry the key
    // as well.
    for (const auto& code : chain) EXPECT_EQ(code.find(kKey), std::string::npos) << c.name;
    // The same count shows that a 503 or a reset connection is not retried.
    EXPECT_EQ(openai.requests().size(), before + 1) << c.name;  // one request, no redirect followed
  }
}

TEST_F(ProviderTest, AStalledProviderTimesOutWithinItsTimeout) {
  openai.script(fakes::Reply::stall());
  // One second is the provider's own timeout. Over HTTP its expiry is reported as a failed
  // connection, whereas the realtime protocol has a separate timeout code.
  EXPECT_EQ(code_of(trusting_recognizer.transcribe(wav::encode(pcm_of(320)), {}, transcriptions(1))),
            "PROVIDER_CONNECTION_FAILED");
}

TEST_F(ProviderTest, NoKeyMeansNoRequest) {
  // The constructor put the key straight into the keychain, so removing it through the cache has
  // to take it away there too, or the lookup would still succeed.
  cache->remove(settings::provider_key_item(settings::ProviderKind::Speech, kSpeechId));
  EXPECT_EQ(transcribe_code(transcriptions(), wav::encode(pcm_of(320))), "PROVIDER_KEY_REQUIRED");
  EXPECT_TRUE(openai.requests().empty());
}

// ---- chat with audio ---------------------------------------------------------------------------

TEST_F(ProviderTest, ChatCarriesTheAudioAsItemsOf180Seconds) {
  auto settings = with_speech(std::string(settings::protocol::kOpenAiMultimodalChat), openai.origin());
  settings.recognition_language = DictationLanguage::EnUs;
  // 180 seconds at 32,000 bytes a second are 5,760,000 bytes. The two extra bytes are a single
  // sample, the smallest excess that needs a second item.
  const auto pcm = pcm_of(5'760'002);
  EXPECT_EQ(run(trusting_recognizer.transcribe(wav::encode(pcm), {}, settings)), "hello from the provider");
  const auto request = openai.requests().back();
  // The base URL has no path here, so the /v1 comes from the client. The transcription settings
  // end in /v1 already, and there it is not doubled.
  EXPECT_EQ(request.path, "/v1/chat/completions");
  const auto body = json::parse(request.body);
  EXPECT_EQ(body["model"], "whisper-1");
  EXPECT_EQ(body["modalities"], json::parse(R"(["text"])"));
  EXPECT_EQ(body["reasoning_effort"], "none");
  EXPECT_EQ(body["stream"], false);
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  // Pins the instruction by its length: an edit that changes its size fails here and has to be
  // made on purpose.
  EXPECT_EQ(body["messages"][0]["content"].get<std::string>().size(), 459u);
  const auto& content = body["messages"][1]["content"];
  // One text item with the language hint, then two audio items.
  ASSERT_EQ(content.size(), 3u);
  EXPECT_EQ(content[0]["text"],
            "The expected language hint is en. Follow the system instruction exactly; preserve the spoken language and "
            "return only verbatim transcription.");
  const std::string prefix = "data:audio/wav;base64,";
  for (int i : {1, 2}) {
    EXPECT_EQ(content[i]["type"], "input_audio");
    EXPECT_EQ(content[i]["input_audio"]["format"], "wav");
    EXPECT_TRUE(content[i]["input_audio"]["data"].get<std::string>().starts_with(prefix));
  }
  // The remainder is a complete WAV file with a header of its own, holding just the last two bytes
  // of audio.
  const auto second = wav::encode(std::span(pcm).subspan(5'760'000));
  EXPECT_EQ(content[2]["input_audio"]["data"], prefix + base64::encode(second));

  // Exactly 180 seconds must not produce an empty second item: the hint and one audio item make
  // two.
  transcribe(settings, 5'760'000);
  EXPECT_EQ(json::parse(openai.requests().back().body)["messages"][1]["content"].size(), 2u);
}

TEST_F(ProviderTest, ChatRepliesAndAudioAreChecked) {
  const auto settings = with_speech(std::string(settings::protocol::kOpenAiMultimodalChat), openai.origin());
  std::vector<std::uint8_t> stereo = wav::encode(pcm_of(400));
  stereo[22] = 2;
  // Audio is cut into items by its byte count, so a file in another format is turned down before
  // anything is sent.
  EXPECT_EQ(transcribe_code(settings, stereo), "ASR_AUDIO_INVALID");
  // A null content is valid JSON, yet in this protocol it gets the same code as an unreadable
  // body.
  openai.script(fakes::Reply::json(200, R"({"choices":[{"message":{"content":null}}]})"));
  EXPECT_EQ(transcribe_code(settings, wav::encode(pcm_of(320))), "ASR_RESPONSE_INVALID");
  EXPECT_EQ(openai.requests().size(), 1u);  // the stereo recording was never sent
}

// ---- DashScope realtime ------------------------------------------------------------------------

class DashscopeTest : public ProviderTest {
 protected:
  // Reuses with_speech, which adds exactly one provider, so index 0 is the one whose model is
  // replaced here.
  settings::DictationSettings realtime(std::uint64_t timeout = kPatient) {
    auto settings = with_speech(std::string(settings::protocol::kDashscopeRealtime), dashscope.url(), timeout);
    settings.speech_providers[0].model = "paraformer-realtime-v2";
    return settings;
  }
};

TEST_F(DashscopeTest, ReplayStreamsTheAudioAndJoinsTheSentences) {
  fakes::DashscopeBehaviour behaviour;
  behaviour.ping = true;
  // "Hello world." is the final form of "Hello" and replaces it. " Again" never becomes final, but
  // it still belongs to the transcript when the task finishes, which gives "Hello world. Again".
  behaviour.results = {fakes::FakeDashscope::result("Hello", false), fakes::FakeDashscope::result("Hello world.", true),
                       fakes::FakeDashscope::result(" Again", false)};
  dashscope.set_behaviour(behaviour);
  auto settings = realtime();
  settings.recognition_language = DictationLanguage::ZhCn;
  const auto pcm = pcm_of(10'000);
  EXPECT_EQ(run(trusting_recognizer.transcribe(wav::encode(pcm), {}, settings)), "Hello world. Again");

  // The answer to the last ping may reach the server after the transcript reached us.
  EXPECT_TRUE(eventually([&] { return !dashscope.tasks().empty() && dashscope.tasks()[0].pongs.size() >= 2; }));
  // Copied only after the wait above, so that the copy already contains both pongs.
  const auto tasks = dashscope.tasks();
  ASSERT_EQ(tasks.size(), 1u);
  const auto& task = tasks[0];
  EXPECT_EQ(task.authorization, std::string("Bearer ") + kKey);
  EXPECT_EQ(task.audio, std::string(pcm.begin(), pcm.end()));
  // 10,000 bytes make ten full frames of 960, which is 9,600, and a last one of 400.
  EXPECT_EQ(task.audio_frames, 11u);  // 960-byte frames, the last one shorter
  ASSERT_EQ(task.text_frames.size(), 2u);
  const auto start = json::parse(task.text_frames[0]);
  // The client makes up the id, so it is read back from the start frame and then used to build
  // both expected frames. This also proves that start and finish carry the same one.
  const std::string task_id = start["header"]["task_id"];
  EXPECT_EQ(task_id.size(), 36u);
  EXPECT_EQ(start, providers::start_frame(task_id, "paraformer-realtime-v2", std::string("zh")));
  EXPECT_EQ(json::parse(task.text_frames[1]), providers::finish_frame(task_id));
  EXPECT_EQ(task.pongs, (std::vector<std::string>{"before-start", "finishing"}));
}

TEST_F(DashscopeTest, AudioWaitsForTaskStartedAndPartialsGrow) {
  fakes::DashscopeBehaviour behaviour;
  behaviour.results = {fakes::FakeDashscope::result("one", false), fakes::FakeDashscope::result("one two", true)};
  dashscope.set_behaviour(behaviour);
  // Room for 100 commands. The four queued below fit before the exchange runs, so send_blocking
  // cannot block this thread, and audio is already waiting when the connection opens.
  auto [commands, receiver] = runtime::channel<StreamCommand>(100);
  auto [partials, partial_receiver] = runtime::unbounded_channel<PartialText>();
  for (int i = 0; i < 3; ++i)
    commands.send_blocking(
        StreamCommand{StreamCommand::Audio{std::vector<std::uint8_t>(320, static_cast<std::uint8_t>(i))}});
  commands.send_blocking(StreamCommand{StreamCommand::Finish{}});
  const auto provider = realtime().speech_providers[0];
  // Calls the exchange directly instead of through the recognizer, so the key and the command
  // channel are handed over by the test. The nullopt is the language, hence no language_hints in
  // the start frame.
  EXPECT_EQ(run(providers::dashscope(kKey, provider, std::move(receiver), std::move(partials), std::nullopt,
                                     providers::ProviderTransport{{fakes::TestCa::shared().certificate_pem()}})),
            "one two");
  EXPECT_EQ(dashscope.tasks()[0].audio_frames_before_started, 0u);
  // Three chunks of 320 bytes arrive as three frames: live audio is passed on as it comes and is
  // not gathered into frames of 960 bytes.
  EXPECT_EQ(dashscope.tasks()[0].audio_frames, 3u);
  EXPECT_FALSE(json::parse(dashscope.tasks()[0].text_frames[0])["payload"]["parameters"].contains("language_hints"));
  std::vector<PartialText> seen;
  while (auto partial = partial_receiver.try_receive()) seen.push_back(*partial);
  // Each partial carries the whole text so far, so "one two" replaces "one". The number in front
  // rises with each update.
  EXPECT_EQ(seen, (std::vector<PartialText>{{1, "one"}, {2, "one two"}}));
}

TEST_F(DashscopeTest, ServerMisbehaviourGivesItsCode) {
  struct Case {
    const char* name;
    fakes::DashscopeBehaviour behaviour;
    std::uint64_t timeout;
    std::string code;
  };
  fakes::DashscopeBehaviour failed;
  failed.fail = true;
  fakes::DashscopeBehaviour silent;
  // The fake holds back the message that starts the task. Audio has to wait for that message, so
  // only the timeout can end this case.
  silent.send_started = false;
  fakes::DashscopeBehaviour garbage;
  garbage.garbage = "not json";
  fakes::DashscopeBehaviour closing;
  closing.close_on_finish = true;
  fakes::DashscopeBehaviour nothing;  // finishes without any result
  fakes::DashscopeBehaviour blank;
  blank.results = {fakes::FakeDashscope::result("   ", true)};
  // Only the silent case gets one second. The rest keep the long limit, so that a slow machine
  // cannot turn their codes into timeouts.
  const Case cases[] = {
      {"task-failed", failed, kPatient, "PROVIDER_REQUEST_FAILED"},
      {"never started", silent, 1, "PROVIDER_CONNECTION_TIMEOUT"},
      {"text that is not JSON", garbage, kPatient, "ASR_RESPONSE_INVALID"},
      {"closed by the server", closing, kPatient, "ASR_STREAM_CLOSED"},
      {"nothing recognised", nothing, kPatient, "PROVIDER_RESPONSE_INVALID"},
      {"blank sentence", blank, kPatient, "PROVIDER_RESPONSE_INVALID"},
  };
  for (const auto& c : cases) {
    dashscope.set_behaviour(c.behaviour);
    // Each case opens a new exchange, so a connection broken by one does not affect the next.
    EXPECT_EQ(transcribe_code(realtime(c.timeout), wav::encode(pcm_of(3'000))), c.code) << c.name;
  }
}

// Finished sentences used to pile up without bound for as long as the server kept the task open.
TEST_F(DashscopeTest, FinishedSentencesPastTheReplyLimitEndTheTaskAtOnce) {
  fakes::DashscopeBehaviour endless;
  // Half the limit, so two finished sentences fill it exactly and the text that follows takes it
  // over.
  const std::string sentence(providers::kMaxReplyTextBytes / 2, 'a');
  endless.results = {fakes::FakeDashscope::result(sentence, true), fakes::FakeDashscope::result(sentence, true),
                     fakes::FakeDashscope::result("b", false), fakes::FakeDashscope::result("c", true)};
  endless.finish_after_results = false;  // the task never ends by itself
  dashscope.set_behaviour(endless);
  const auto wav = wav::encode(pcm_of(3'000));
  // The outer limit gives endless waiting a code of its own: a client that kept collecting would
  // fail with STILL_WAITING instead of hanging the test.
  EXPECT_EQ(code_of(runtime::with_timeout(trusting_recognizer.transcribe(wav, {}, realtime()), std::chrono::seconds(60),
                                          "STILL_WAITING")),
            "PROVIDER_RESPONSE_INVALID");

  // Exactly at the limit the text is still a transcript.
  fakes::DashscopeBehaviour full;
  // The same two sentences without the extra text: the limit itself is still allowed, and only
  // going past it is an error.
  full.results = {fakes::FakeDashscope::result(sentence, true), fakes::FakeDashscope::result(sentence, true)};
  dashscope.set_behaviour(full);
  EXPECT_EQ(run(trusting_recognizer.transcribe(wav, {}, realtime())).size(), providers::kMaxReplyTextBytes);
}

// A server that takes the connection and then says nothing: its provider's time is up, which is
// what the provider is told (not a failed connection).
TEST_F(DashscopeTest, AServerThatStallsTheOpeningTimesOut) {
  const auto wav = wav::encode(pcm_of(320));
  // The kernel accepts the connection; nobody ever answers the TLS handshake.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // Zeroing leaves the port at 0, which asks the kernel for any free one; getsockname reads the
  // chosen port back below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // The socket listens but accept is never called. The kernel completes the TCP connection from
  // its backlog, so connecting succeeds and the client is left waiting for a TLS answer.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  auto silent_tls = realtime(1);
  silent_tls.speech_providers[0].base_url = "wss://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/ws";
  EXPECT_EQ(transcribe_code(silent_tls, wav), "PROVIDER_CONNECTION_TIMEOUT");
  ::close(listener);

  // The TLS handshake completes; the upgrade request is never answered.
  fakes::FakeService stalling(fakes::FakeServiceOptions{fakes::TestCa::shared().issue({"127.0.0.1"})});
  stalling.script("GET", "/ws", fakes::Reply::stall());
  auto silent_upgrade = realtime(1);
  silent_upgrade.speech_providers[0].base_url = "wss://127.0.0.1:" + std::to_string(stalling.port()) + "/ws";
  // Both stalls must give the same code, whichever step of the opening used up the second.
  EXPECT_EQ(transcribe_code(silent_upgrade, wav), "PROVIDER_CONNECTION_TIMEOUT");
}

TEST_F(DashscopeTest, ConnectionFailuresAndBadInput) {
  auto refused = realtime();
  // The test counts on port 1 of the loopback address having no listener, so the connection is
  // refused at once. That is a failed connection and not a timeout.
  refused.speech_providers[0].base_url = "wss://127.0.0.1:1/ws";
  EXPECT_EQ(transcribe_code(refused, wav::encode(pcm_of(320))), "PROVIDER_CONNECTION_FAILED");
  // A line break cannot be part of a header value, so the key is rejected before a connection is
  // opened.
  put_key(settings::ProviderKind::Speech, kSpeechId, "bad\nkey");
  EXPECT_EQ(transcribe_code(realtime(), wav::encode(pcm_of(320))), "PROVIDER_KEY_INVALID");
  // Restores a usable key. Otherwise the next case would stop at the key and never reach the audio
  // check.
  put_key(settings::ProviderKind::Speech, kSpeechId, kKey);
  std::vector<std::uint8_t> rate = wav::encode(pcm_of(320));
  // The sample rate starts at byte 24, low byte first: 0x80 and 0xbb make 0xbb80, which is 48,000.
  rate[24] = 0x80;  // 48 kHz
  rate[25] = 0xbb;
  EXPECT_EQ(transcribe_code(realtime(), rate), "ASR_AUDIO_INVALID");
  // None of the three failures got as far as opening a task on the server.
  EXPECT_TRUE(dashscope.tasks().empty());
}

TEST_F(DashscopeTest, CancelEndsTheExchange) {
  auto [commands, receiver] = runtime::channel<StreamCommand>(100);
  // Queued before the exchange starts, so the cancel is the first command it finds. It has to end
  // with the cancel code and not with an empty transcript.
  commands.send_blocking(StreamCommand{StreamCommand::Cancel{}});
  const auto provider = realtime().speech_providers[0];
  // The receiving end of the partials is not kept, since this test reads none.
  EXPECT_EQ(code_of(providers::dashscope(kKey, provider, std::move(receiver),
                                         runtime::Sender<PartialText>(runtime::unbounded_channel<PartialText>().first),
                                         std::nullopt,
                                         providers::ProviderTransport{{fakes::TestCa::shared().certificate_pem()}})),
            "ASR_STREAM_CANCELLED");
}

}  // namespace
}  // namespace quorvel::testing
