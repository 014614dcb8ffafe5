// Long-text processing against the fake service over loopback: the units' exchanges, every
// answer's checks, the journal's phases and the chat-provider route.
#include "src/long_text/process.hpp"
#include "src/long_text/plan.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "base/text.hpp"
#include "src/long_tasks/rows.hpp"
#include "src/personalization/personalization.hpp"
#include "src/platform/app_dirs.hpp"
#include "src/platform/credential_cache.hpp"
#include "tests/support/gateway_fixture.hpp"
#include "tests/support/store_fixture.hpp"

namespace quorvel::long_text {
namespace {

using long_tasks::Record;
using murmelin_core::MobileDictationResponse;

constexpr std::string_view kProviderId = "0b9f6a52-4a0e-4c55-9d7c-2f1c3a4b5c6d";
// Contains the provider id above. The two must change together, or the key is stored under an item
// that does not belong to the provider in the settings.
constexpr std::string_view kKeyItem = "custom-provider-text-0b9f6a52-4a0e-4c55-9d7c-2f1c3a4b5c6d";

// For a model outside the known classes the estimate is ⌈1.1 × bytes⌉ + 256: an output limit of
// 256 + 110 lets at most 100 source bytes into a unit, so each 80-byte line below becomes a unit of
// its own (the line feed ends within the last 30 % of what fits).
std::string line(std::string_view words) {
  // Pads with dots, or cuts, to 79 bytes and adds the line feed. "Alpha line one" has 14 bytes and
  // so gets 65 dots.
  std::string out(words);
  out.resize(79, '.');
  return out + "\n";
}
// Must stay above kLines, which is built from it during the same in-order initialisation. The
// wording differs between lines because an answer equal to another unit's answer is refused.
const std::vector<std::string> kLineUnits{line("Alpha line one"), line("Bravo line two"), line("Charlie three")};
const std::string kLines = kLineUnits[0] + kLineUnits[1] + kLineUnits[2];
// Delivered and journalled answers lose the line feed that ends their source line, so expectations
// are compared in this form.
std::string trimmed(std::string_view value) { return std::string(text::trim(value)); }
// The 366 output tokens keep the lines apart. Two lines together need ⌈1.1 × 160⌉ + 256 = 432, so
// a limit of 432 or more would give them room in one unit and break the expected call counts.
constexpr std::string_view kCapabilities =
    R"({"long_text_version":1,"max_payload_bytes":61440,"max_output_tokens":366,"max_timeout_seconds":30})";

class LongTextRun : public testing::GatewayTest {
 protected:
  LongTextRun() {
    // The service must announce these limits before a run, because they decide how the transcript
    // is split.
    service.set_text_capabilities(std::string(kCapabilities));
    settings.text_model = "other-model";
    // Opened in the body, when home and store_credentials already exist. The store is optional
    // because it cannot be built before its folders are known.
    store.emplace(storage::LocalStore::open(dirs(), store_credentials));
  }

  platform::AppDirs dirs() const {
    // HOME is the one variable answered. Every other lookup finds nothing, so the folders do not
    // depend on the environment of the machine running the tests.
    return *platform::AppDirs::from_variables([this](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return home.path().string();
      return std::nullopt;
    });
  }

  // Answers by unit index (0-based) with the given function, recording every call.
  void answer_with(std::function<std::optional<std::string>(std::size_t, const fakes::TextCall&)> answer) {
    // The call is recorded before the answer is computed, so the index counts calls since the list
    // was last cleared. The answer function runs with the mutex held and must not call
    // calls_made(), which would lock it again. Returning no value makes the service fail the
    // request.
    service.set_text_model([this, answer](const fakes::TextCall& call) {
      std::lock_guard lock(mutex);
      calls.push_back(call);
      return answer(calls.size() - 1, call);
    });
  }

  MobileDictationResponse run_process(std::string_view transcript) {
    // Each run gets a new job, so stored() describes the latest run even when a test loops over
    // several. Settings and snippets have to be in place before this call, since they are read
    // here and in the next lines.
    job.emplace(long_tasks::Job::create(store, settings));
    auto prepared = personalization.prepare_document(transcript, {});
    return run(process(std::make_shared<text_routes::TextRoutes>(text_routes_for(client)), std::move(prepared),
                       settings, captured, *job));
  }

  // Turns the outcome into one comparable string, with "OK" for a run that did not fail.
  // Exceptions of other types pass through and fail the test.
  std::string failure_of(std::string_view transcript) {
    try {
      run_process(transcript);
    } catch (const Failure& f) { return f.code(); }
    return "OK";
  }

  Record stored() {
    // Looks the row up by id because earlier runs in the same test can leave rows of their own. A
    // missing row is recorded as a failure, and the caller goes on with an empty Record.
    for (auto& r : long_tasks::read_long_tasks(*store))
      if (r.id == job->id()) return r;
    ADD_FAILURE() << "no journal row";
    return {};
  }

  std::vector<fakes::TextCall> calls_made() {
    // Returns a copy made under the lock, so a test can inspect it while the service's callback
    // may still append.
    std::lock_guard lock(mutex);
    return calls;
  }

  // Declared before the store so that the folder outlives it: members are destroyed in reverse
  // order, the store first and then its credentials.
  testing::TempDir home;
  CredentialCache store_credentials;
  std::optional<storage::LocalStore> store;
  settings::DictationSettings settings;
  personalization::Personalization personalization;
  reference_context::Captured captured;
  std::optional<long_tasks::Job> job;
  std::mutex mutex;
  std::vector<fakes::TextCall> calls;
};

TEST_F(LongTextRun, UnitsRunInOrderAndTheJoinedAnswerIsDelivered) {
  // Echoing the source is the faithful answer that passes the checks, so the tests using it depend
  // on nothing but the processing around it.
  answer_with([](std::size_t, const fakes::TextCall& call) { return fakes::raw_transcript_of(call.text); });
  const MobileDictationResponse response = run_process(kLines);

  // The answers are joined with a blank line, whatever separated the units in the source.
  EXPECT_EQ(response.final_text,
            trimmed(kLineUnits[0]) + "\n\n" + trimmed(kLineUnits[1]) + "\n\n" + trimmed(kLineUnits[2]));
  const auto made = calls_made();
  ASSERT_EQ(made.size(), 3u);
  for (std::size_t i = 0; i < made.size(); ++i) {
    // The source travels with its line feed, unlike the trimmed answer.
    EXPECT_EQ(fakes::raw_transcript_of(made[i].text), kLineUnits[i]);
    EXPECT_EQ(made[i].model, "other-model");
    // The request asks for the unit's own estimate, ⌈1.1 × 80⌉ + 256 = 344, and not for the
    // service's limit of 366.
    EXPECT_EQ(made[i].max_tokens, output_estimate(kLineUnits[i], false, false));
  }
  const Record record = stored();
  EXPECT_EQ(record.phase, "textComplete");
  EXPECT_FALSE(record.billing_uncertain);
  EXPECT_EQ(record.text_outputs,
            (std::vector<std::string>{trimmed(kLineUnits[0]), trimmed(kLineUnits[1]), trimmed(kLineUnits[2])}));

  // A set drops duplicates, so three entries at the end mean that each unit had a request id of
  // its own.
  std::set<std::string> request_ids;
  for (const auto& request : recorded("/v1/text/process")) {
    ASSERT_TRUE(request.header("x-murmelin-request-id"));
    request_ids.insert(*request.header("x-murmelin-request-id"));
    EXPECT_TRUE(request.header("authorization")->starts_with("Bearer device-access-"));
    EXPECT_TRUE(json::parse(request.body).contains("long_text"));
  }
  EXPECT_EQ(request_ids.size(), 3u);
}

TEST_F(LongTextRun, SnippetsTravelAsTokensAndAreRestoredInTheResult) {
  personalization.snippets = {{"id-sig", "snippet", "my signature", "Best regards, Ann", true, 0}};
  answer_with([](std::size_t, const fakes::TextCall& call) { return fakes::raw_transcript_of(call.text); });
  // The second line has 45 bytes. Swapping the 12-byte phrase for a token as long as the 47-byte
  // one in the invented-token case makes it 80, so it still fits a unit, while both lines together
  // do not.
  const std::string transcript = kLineUnits[0] + "Closing with my signature" + std::string(19, '.') + "\n";
  const MobileDictationResponse response = run_process(transcript);
  EXPECT_EQ(response.final_text, trimmed(kLineUnits[0]) + "\n\nClosing with Best regards, Ann" + std::string(19, '.'));
  for (const auto& call : calls_made()) EXPECT_EQ(call.text.find("Best regards"), std::string::npos);
  const Record record = stored();
  ASSERT_EQ(record.text_outputs.size(), 2u);
  // The journal keeps the token, so the expansion is put in on the way to the delivered text,
  // after the answer has been stored.
  EXPECT_NE(record.text_outputs[1].find("[[MU_SNIPPET_"), std::string::npos);
}

TEST_F(LongTextRun, RefusedDeviceTokenIsRenewedOnceAndTheUnitResent) {
  answer_with([](std::size_t, const fakes::TextCall& call) { return fakes::raw_transcript_of(call.text); });
  // The client first obtains a token and the service then revokes it, so the run begins with a
  // token that the client holds but the service refuses.
  run(client.refresh_device(std::nullopt));
  service.revoke_access_tokens();
  run_process(kLineUnits[0]);
  const auto sent = recorded("/v1/text/process");
  ASSERT_EQ(sent.size(), 2u);
  // The resend keeps the request id, which marks it as the same request, and changes the
  // authorization alone.
  EXPECT_EQ(sent[0].header("x-murmelin-request-id"), sent[1].header("x-murmelin-request-id"));
  EXPECT_NE(sent[0].header("authorization"), sent[1].header("authorization"));
}

TEST_F(LongTextRun, ListNumberingContinuesFromTheLastNumberedLine) {
  // The second answer ends in an unnumbered line after "2.", so the 3 expected in the third prompt
  // shows that the last numbered line counts, not the last line.
  const std::vector<std::string> answers{"1. " + trimmed(kLineUnits[0]), "2. " + trimmed(kLineUnits[1]) + "\nclosing",
                                         trimmed(kLineUnits[2])};
  answer_with([&](std::size_t i, const fakes::TextCall&) { return answers[i]; });
  run_process(kLines);
  const auto made = calls_made();
  ASSERT_EQ(made.size(), 3u);
  EXPECT_TRUE(made[0].system.ends_with("\nNEXT_INTRODUCED_LIST_NUMBER=1"));
  EXPECT_TRUE(made[1].system.ends_with("\nNEXT_INTRODUCED_LIST_NUMBER=2"));
  EXPECT_TRUE(made[2].system.ends_with("\nNEXT_INTRODUCED_LIST_NUMBER=3"));
}

struct AnswerCase {
  std::string_view name;
  std::string second_answer;  // the first unit is answered faithfully
  std::string_view code;
};

TEST_F(LongTextRun, EveryAnswerIsCheckedAgainstItsSource) {
  // The 313 characters are also more than the 306 refused as expansion, so the code expected for
  // them shows that capacity is checked first. The 306 characters pass that check, with ⌈1.1 ×
  // 306⌉ = 337 below 344.
  const AnswerCase cases[] = {
      // 12 characters × 5 + 16 is below the 79 of the source; 80 × 3 + 64 is below 306.
      {"gross omission", "Bravo line 2", "LONG_TEXT_GROSS_OMISSION"},
      {"excessive expansion", std::string(306, 'z'), "LONG_TEXT_EXCESSIVE_EXPANSION"},
      // An answer whose own estimate reaches the unit's 88 + 256 tokens: ⌈1.1 × 313⌉ = 345.
      {"answer beyond the estimate", std::string(313, 'z'), "LONG_TEXT_OUTPUT_CAPACITY"},
      {"repeated source", trimmed(kLineUnits[1]) + " " + trimmed(kLineUnits[1]), "LONG_TEXT_REPEATED_SOURCE"},
      {"duplicate of another unit's answer", trimmed(kLineUnits[0]), "LONG_TEXT_DUPLICATE_CHUNK"},
      {"invented snippet token", "Bravo [[MU_SNIPPET_0123456789abcdef0123456789abcdef]] line two",
       "LONG_TEXT_SNIPPET_INTEGRITY"},
      {"control character", "Bravo\a line two.", "LONG_TEXT_INCOMPLETE_OUTPUT"},
  };
  for (const auto& c : cases) {
    // Restarts the index, so that 1 means the second unit in every case and not just in the first.
    calls.clear();
    answer_with([&](std::size_t i, const fakes::TextCall& call) -> std::optional<std::string> {
      return i == 1 ? c.second_answer : fakes::raw_transcript_of(call.text);
    });
    EXPECT_EQ(failure_of(kLines), c.code) << c.name;
    EXPECT_EQ(calls_made().size(), 2u) << c.name;  // nothing is sent after a refused answer
    const Record record = stored();
    EXPECT_EQ(record.phase, "textInFlight") << c.name;
    // The refused answer is not written to the journal, while the first unit's accepted one stays.
    EXPECT_EQ(record.text_outputs, std::vector<std::string>{trimmed(kLineUnits[0])}) << c.name;
  }
}

// The counterpart of the duplicate case above: equal answers are accepted when the sources are
// equal too.
TEST_F(LongTextRun, RepeatingSourceMayRepeatItsAnswer) {
  const std::string same = line("Same words again");
  answer_with([&](std::size_t, const fakes::TextCall&) { return trimmed(same); });
  const auto response = run_process(same + same);
  EXPECT_EQ(response.final_text, trimmed(same) + "\n\n" + trimmed(same));
  EXPECT_EQ(calls_made().size(), 2u);
}

TEST_F(LongTextRun, ExchangeErrorLeavesTheJournalInFlight) {
  answer_with([](std::size_t i, const fakes::TextCall& call) -> std::optional<std::string> {
    if (i == 1) return std::nullopt;  // the service answers 502
    return fakes::raw_transcript_of(call.text);
  });
  EXPECT_EQ(failure_of(kLines), "AI_REQUEST_FAILED");
  const Record record = stored();
  EXPECT_EQ(record.phase, "textInFlight");
  // A failed exchange leaves open whether the service charged for it, so the row carries this
  // flag, which a completed run leaves false.
  EXPECT_TRUE(record.billing_uncertain);
  EXPECT_EQ(record.text_outputs, std::vector<std::string>{trimmed(kLineUnits[0])});
}

struct ReplyCase {
  std::string_view name;
  std::string body;
  std::string_view code;
};

TEST_F(LongTextRun, ServiceReplyMustConfirmCompletion) {
  // Each body departs from a confirmed completion in one respect. The 344 completion tokens equal
  // the unit's own limit, so reaching the limit is refused even though finish_reason is "stop".
  // Blank text and absent text have different codes.
  const ReplyCase cases[] = {
      {"cut off", R"({"text":"Alpha","finish_reason":"length","completion_status":"complete","long_text_version":1})",
       "LONG_TEXT_COMPLETION_UNCONFIRMED"},
      {"partial", R"({"text":"Alpha","finish_reason":"stop","completion_status":"partial","long_text_version":1})",
       "LONG_TEXT_COMPLETION_UNCONFIRMED"},
      {"other version",
       R"({"text":"Alpha","finish_reason":"stop","completion_status":"complete","long_text_version":2})",
       "LONG_TEXT_COMPLETION_UNCONFIRMED"},
      {"tokens at the limit",
       R"({"text":"Alpha","finish_reason":"stop","completion_status":"complete","long_text_version":1,"usage":{"completion_tokens":344}})",
       "LONG_TEXT_OUTPUT_CAPACITY"},
      {"no text", R"({"finish_reason":"stop","completion_status":"complete","long_text_version":1})",
       "AI_RESPONSE_INVALID"},
      {"blank text", R"({"text":" ","finish_reason":"stop","completion_status":"complete","long_text_version":1})",
       "PROVIDER_RESPONSE_INVALID"},
      {"not JSON", "Alpha line one.", "AI_RESPONSE_INVALID"},
  };
  for (const auto& c : cases) {
    // The scripted reply answers the first unit, so the run ends there and the next case starts
    // with its own reply.
    service.script("POST", "/v1/text/process", fakes::Reply::json(200, c.body));
    EXPECT_EQ(failure_of(kLines), c.code) << c.name;
    EXPECT_EQ(stored().phase, "textInFlight") << c.name;
  }
}

TEST_F(LongTextRun, JournalRowDeletedWhileAUnitIsInFlightCancelsTheRun) {
  answer_with([this](std::size_t i, const fakes::TextCall& call) -> std::optional<std::string> {
    // Deletes the row during the second exchange and then answers faithfully, so the missing row
    // is the one reason left for the run to stop.
    if (i == 1) long_tasks::delete_long_task(*store, job->id());
    return fakes::raw_transcript_of(call.text);
  });
  EXPECT_EQ(failure_of(kLines), "LONG_TASK_CANCELLED");
  EXPECT_EQ(calls_made().size(), 2u);
  // The late answer must not bring the deleted row back.
  EXPECT_TRUE(long_tasks::read_long_tasks(*store).empty());
}

TEST_F(LongTextRun, StaleContextStopsBeforeTheNextUnit) {
  captured.cancelled = std::make_shared<std::atomic<bool>>(false);
  answer_with([this](std::size_t, const fakes::TextCall& call) -> std::optional<std::string> {
    // Set while the first unit is being answered, so the run has to look at the flag again before
    // sending the second.
    captured.cancelled->store(true, std::memory_order_release);
    return fakes::raw_transcript_of(call.text);
  });
  EXPECT_EQ(failure_of(kLines), "AI_REQUEST_STALE");
  EXPECT_EQ(calls_made().size(), 1u);
}

TEST_F(LongTextRun, CapabilitiesDecideTheLimits) {
  const ReplyCase cases[] = {
      {"status", R"({"long_text_version":1})", "LONG_TEXT_PROTOCOL_UNSUPPORTED"},
      {"not JSON", "capabilities", "LONG_TEXT_PROTOCOL_UNSUPPORTED"},
      {"version 2", R"({"long_text_version":2,"max_payload_bytes":1,"max_output_tokens":1,"max_timeout_seconds":1})",
       "LONG_TEXT_PROTOCOL_UNSUPPORTED"},
      {"missing limit", R"({"long_text_version":1,"max_payload_bytes":61440,"max_output_tokens":8192})",
       "LONG_TEXT_INVALID_CAPACITY"},
      {"negative limit",
       R"({"long_text_version":1,"max_payload_bytes":-1,"max_output_tokens":8192,"max_timeout_seconds":90})",
       "LONG_TEXT_INVALID_CAPACITY"},
      {"output limit 255",
       R"({"long_text_version":1,"max_payload_bytes":61440,"max_output_tokens":255,"max_timeout_seconds":90})",
       "LONG_TEXT_INVALID_CAPACITY"},
  };
  for (const auto& c : cases) {
    // The first case is picked out by name because it tests the HTTP status, while the others
    // arrive with 200 and fail on their content.
    service.script("GET", "/v1/text/capabilities", fakes::Reply::json(c.name == "status" ? 503 : 200, c.body));
    EXPECT_EQ(failure_of(kLines), c.code) << c.name;
    // The limits are checked before any text leaves the device.
    EXPECT_EQ(service.count("POST", "/v1/text/process"), 0u) << c.name;
  }
  service.script("GET", "/v1/text/capabilities",
                 fakes::Reply::json(200, R"({"long_text_version":1,"max_payload_bytes":99999999,)"
                                         R"("max_output_tokens":99999,"max_timeout_seconds":600})"));
  // Limits that are too large are lowered instead of refused: 99999999 becomes 61440, 99999
  // becomes 8192 and 600 becomes 90.
  EXPECT_EQ(run(text_routes_for(client).long_text_limits()), (LongTextLimits{61'440, 8'192, 90}));
}

class LongTextProviderRun : public LongTextRun {
 protected:
  LongTextProviderRun() {
    settings::Provider provider = testing::chat_provider(kProviderId, service.origin());
    settings.text_providers = {provider};
    // The id after "custom:" must match an entry in text_providers, which is how the run finds its
    // provider.
    settings.text_model = "custom:" + std::string(kProviderId);
    // Sets the key the service expects. The client has none until a test calls store_key.
    service.set_provider_key("secret-key");
  }

  void store_key(std::string_view key) {
    const std::string item(kKeyItem);
    // Writes to the gateway fixture's cache, not to the store's separate credentials.
    cache->write(item, std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                 platform::Interaction::Allowed);
  }
};

TEST_F(LongTextProviderRun, UnitsGoToTheProvidersChatEndpoint) {
  store_key("secret-key");
  answer_with([](std::size_t, const fakes::TextCall& call) { return fakes::raw_transcript_of(call.text); });
  const auto response = run_process(kLines);
  // The provider's own limits hold the whole transcript in one unit.
  EXPECT_EQ(response.final_text, trimmed(kLines));
  const auto made = calls_made();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(made[0].provider);
  EXPECT_EQ(made[0].model, "my-chat-model");
  EXPECT_EQ(service.count("POST", "/v1/text/process"), 0u);
  EXPECT_EQ(service.count("GET", "/v1/text/capabilities"), 0u);
  const auto requests = recorded("/v1/chat/completions");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer secret-key");
  const auto body = json::parse(requests[0].body);
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][1]["role"], "user");
}

TEST_F(LongTextProviderRun, ProviderFailures) {
  // The order matters: this case needs the key to be absent, and store_key leaves one in place for
  // the rest of the test.
  EXPECT_EQ(failure_of(kLines), "PROVIDER_KEY_REQUIRED");
  store_key("wrong-key");
  EXPECT_EQ(failure_of(kLines), "PROVIDER_REQUEST_FAILED");
  settings.text_providers[0].timeout_seconds = 14;
  EXPECT_EQ(failure_of(kLines), "LONG_TEXT_INVALID_CAPACITY");
  // Of the three runs just the one with the wrong key reached the provider. The missing key and
  // the 14-second time-out were refused before sending.
  EXPECT_EQ(recorded("/v1/chat/completions").size(), 1u);
}

}  // namespace
}  // namespace quorvel::long_text
