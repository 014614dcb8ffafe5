// The fake service as scripts/run and the browser tests use it: the text it answers for speech it
// cannot recognise (told from marker audio), the visible clean-up of its text model and its answers
// to AI text requests, and the WeChat sign-in it authorises by itself after two polls.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "src/net/http.hpp"
#include "tests/fakes/fake_service.hpp"
#include "tests/fakes/run_sync.hpp"
#include "tests/fakes/stand_in.hpp"

namespace quorvel::testing {
namespace {

// The tests call the text functions directly and compare whole answers, then play a sign-in over
// loopback HTTP. The replies to AI text requests show the same clean-up that its own table of
// cases pins down. For the sign-in, the fixture starts a service and registers a device, whose
// token opens a login session. Polling or the callback takes that session from PENDING to
// AUTHORIZED, and the code exchange takes it to CONSUMED. Status requests advance the session, so
// their number and order matter.
TEST(StandInService, NamesTheLengthOfTheSpeechItHeard) {
  // The argument is a byte count at 32000 bytes a second (16 kHz, mono, two bytes a sample): 76800
  // / 32000 = 2.4.
  EXPECT_EQ(fakes::stand_in_transcript(76800), "stand-in service: 2.4 s of speech");
  EXPECT_EQ(fakes::stand_in_transcript(0), "stand-in service: 0.0 s of speech");
  // 1600 bytes are 0.05 s, so the length is 61.05 s; cutting off after the first decimal would
  // give 61.0 and fail.
  EXPECT_EQ(fakes::stand_in_transcript(32000 * 61 + 1600), "stand-in service: 61.1 s of speech");  // rounded
}

TEST(StandInService, TellsMarkerAudioFromSpeech) {
  const auto as_text = [](const std::vector<std::uint8_t>& pcm) {
    return std::string(reinterpret_cast<const char*>(pcm.data()), pcm.size());
  };
  std::vector<std::uint8_t> marker;
  for (const std::uint32_t word : {3u, 7u, 3u}) {
    const auto chunk = fakes::word_chunk(word);
    // Word 3 comes twice, so a repeated word must not spoil the recognition.
    marker.insert(marker.end(), chunk.begin(), chunk.end());
    marker.insert(marker.end(), 640, 0);  // silence between the words
  }
  // If a chunk is 3200 bytes, the cut tried next starts 10 bytes before the end of the first word
  // and stops 490 bytes before the end of the third, so only the middle word is whole.
  EXPECT_TRUE(fakes::marker_audio(as_text(marker)));
  // Cut anywhere by the start and the end of what was heard.
  EXPECT_TRUE(fakes::marker_audio(as_text(marker).substr(3190, 2 * 3200 + 800)));

  // Loud speech: a wave whose value changes at almost every sample.
  std::vector<std::uint8_t> speech;
  for (int i = 0; i < 16000; ++i) {
    // Going through int16_t keeps the sign, and uint16_t then makes the shift below plain. Sample
    // 11 is -1892, which becomes 0xF89C and is stored low byte first as 9C F8.
    const auto value = static_cast<std::uint16_t>(static_cast<std::int16_t>(12000 * std::sin(i * 0.3)));
    speech.push_back(static_cast<std::uint8_t>(value & 0xFF));
    speech.push_back(static_cast<std::uint8_t>(value >> 8));
  }
  EXPECT_FALSE(fakes::marker_audio(as_text(speech)));
  EXPECT_FALSE(fakes::marker_audio(std::string(6400, '\0'))) << "silence holds no words";
  EXPECT_FALSE(fakes::marker_audio(""));
}

TEST(StandInService, AnswersTranscriptsAndAiTextRequests) {
  // Only the transcript is answered; the style block leaves no trace in the result.
  EXPECT_EQ(fakes::stand_in_reply("<STYLE>\nx\n</STYLE>\n<RAW_TRANSCRIPT>\nhello  world\n</RAW_TRANSCRIPT>"),
            "Hello world.");
  // With a target present, the target itself is cleaned and returned, and the instruction is not
  // carried out. The entity is decoded first, so &amp; comes back as a plain ampersand.
  EXPECT_EQ(
      fakes::stand_in_reply("<VOICE_INSTRUCTION>\nmake it short\n</VOICE_INSTRUCTION>\n\n"
                            "<EDIT_TARGET present=\"true\">\nsend the report &amp; the notes\n</EDIT_TARGET>\n\n"),
      R"({"kind":"EDIT","text":"Send the report & the notes."})");
  // Without a target the instruction becomes the text, cleaned before the prefix is put in front:
  // hence the capital W in the middle.
  EXPECT_EQ(fakes::stand_in_reply("<VOICE_INSTRUCTION>\nwrite about tea\n</VOICE_INSTRUCTION>\n\n"
                                  "<EDIT_TARGET present=\"false\">\n\n</EDIT_TARGET>\n\n"),
            R"({"kind":"GENERATE","text":"Stand-in text model: Write about tea."})");
  EXPECT_EQ(fakes::stand_in_reply("anything else"), "");
}

TEST(StandInService, CleansTextUpVisiblyAndAlwaysTheSameWay) {
  struct Case {
    const char* text;
    const char* cleaned;
  };
  // Runs of white space shrink to one space, the ends are trimmed, the first letter is raised and
  // a full stop is added unless the text already ends in a mark. Empty text stays empty instead of
  // becoming a lone full stop, and Chinese text gets the ASCII one.
  const Case cases[] = {
      {"stand-in service: 2.4 s of speech", "Stand-in service: 2.4 s of speech."},
      {"  hello   world \n", "Hello world."},
      {"already done.", "Already done."},
      {"a question?", "A question?"},
      {"", ""},
      {"你好 世界", "你好 世界."},
  };
  for (const auto& c : cases) EXPECT_EQ(fakes::stand_in_clean_up(c.text), c.cleaned) << c.text;
}

class WechatSignIn : public ::testing::Test {
 protected:
  // An empty bearer sends no Authorization header at all, which is how the tests play a browser or
  // an unregistered caller. An empty body likewise leaves the content type unset.
  net::Response send(std::string method, const std::string& path, const std::string& bearer, std::string body = {}) {
    net::Request request;
    request.method = std::move(method);
    request.url = service.origin() + path;
    if (!bearer.empty()) request.set_header("Authorization", "Bearer " + bearer, true);
    if (!body.empty()) {
      request.body = std::move(body);
      request.content_type = "application/json";
    }
    return fakes::run_sync(net::HttpClient().send(request));
  }
  // A missing key gives an empty string, so a comparison with the expected value fails with a
  // readable message.
  std::string field(const net::Response& response, const char* key) {
    const auto value = json::parse(response.body);
    return value.contains(key) ? value[key].get<std::string>() : std::string();
  }

  // Must stay declared before the device token: members are initialised in declaration order, and
  // the token's initialiser already sends a request to this service.
  fakes::FakeService service;
  std::string device =
      field(send("POST", "/v1/device/register", "", R"({"installation_id":"i","device_secret":"s"})"), "access_token");
};

TEST_F(WechatSignIn, AuthorisesOnTheThirdPollAndTradesItsCodeOnce) {
  const auto created = send("POST", "/v1/auth/wechat/login-sessions", device);
  ASSERT_EQ(created.status, 200u) << created.body;
  const std::string id = field(created, "loginSessionId");
  const std::string url = field(created, "authorizationUrl");
  // The stand-in QR page is the service's own.
  EXPECT_TRUE(url.starts_with(service.origin() + "/connect/qrconnect?appid=")) << url;
  // The callback address travels percent-encoded inside the query, with the port the service is
  // actually listening on.
  EXPECT_NE(url.find("&redirect_uri=" + std::string("http%3A%2F%2F127.0.0.1%3A") + std::to_string(service.port()) +
                     "%2Fv1%2Fauth%2Fwechat%2Fcallback&response_type=code&scope=snsapi_login&state="),
            std::string::npos)
      << url;
  EXPECT_TRUE(url.ends_with("#wechat_redirect")) << url;
  EXPECT_TRUE(field(created, "expiresAt").ends_with("Z"));

  const std::string session = "/v1/auth/wechat/login-sessions/" + id;
  // These two polls are part of the count. One more or one fewer before the next request would
  // change the status it sees.
  EXPECT_EQ(field(send("GET", session, device), "status"), "PENDING");
  EXPECT_EQ(field(send("GET", session, device), "status"), "PENDING");
  const auto authorized = send("GET", session, device);
  EXPECT_EQ(field(authorized, "status"), "AUTHORIZED");
  const std::string exchange = R"({"exchangeCode":")" + field(authorized, "exchangeCode") + R"("})";

  const auto tokens = send("POST", "/v1/auth/exchange", device, exchange);
  ASSERT_EQ(tokens.status, 200u) << tokens.body;
  EXPECT_EQ(send("GET", "/v1/me", field(tokens, "accessToken")).status, 200u);
  // The same code a second time is refused, although the device token is still accepted, as the
  // poll after it shows.
  EXPECT_EQ(send("POST", "/v1/auth/exchange", device, exchange).status, 400u);
  EXPECT_EQ(field(send("GET", session, device), "status"), "CONSUMED");
}

TEST_F(WechatSignIn, TheCallbackAuthorisesAtOnceAndOnlyTheDeviceMayAsk) {
  const auto created = send("POST", "/v1/auth/wechat/login-sessions", device);
  const std::string url = field(created, "authorizationUrl");
  // "&state=" has 7 characters. If it starts at 40 and the '#' is at 50, the state is the 50 - 40
  // - 7 = 3 characters from 47.
  const std::string state = url.substr(url.find("&state=") + 7, url.find('#') - url.find("&state=") - 7);
  const auto page = send("GET", "/connect/qrconnect?state=" + state, "");
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("action=\"" + service.origin() + "/v1/auth/wechat/callback\""), std::string::npos)
      << page.body;
  EXPECT_NE(page.body.find("value=\"" + state + "\""), std::string::npos) << page.body;
  // The state here is an encoded <script> tag that belongs to no session, so no page is built from
  // it.
  EXPECT_EQ(send("GET", "/connect/qrconnect?state=%3Cscript%3E", "").status, 404u);
  EXPECT_EQ(send("GET", "/v1/auth/wechat/callback?code=c&state=" + state, "").status, 200u);
  // This is the first poll of the session, so the callback alone must have authorised it.
  EXPECT_EQ(field(send("GET", "/v1/auth/wechat/login-sessions/" + field(created, "loginSessionId"), device), "status"),
            "AUTHORIZED");
  EXPECT_EQ(send("GET", "/v1/auth/wechat/callback?state=unknown", "").status, 400u);
  EXPECT_EQ(send("POST", "/v1/auth/wechat/login-sessions", "").status, 401u);
  // The id is well formed and the token valid, which leaves the unknown session as the reason for
  // the 404.
  EXPECT_EQ(send("GET", "/v1/auth/wechat/login-sessions/00000000-0000-4000-8000-000000000000", device).status, 404u);
}

}  // namespace
}  // namespace quorvel::testing
