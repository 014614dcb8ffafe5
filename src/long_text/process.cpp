/*
 * Turns a prepared dictation into one edited text by sending planned slices of the transcript to
 * the text model in order. text_limits fixes the capacities, plan cuts the units, and an answer
 * must pass its checks before it joins the answers that number the next unit's lists and make up
 * the final result. The first failure throws and ends the run, while the job record keeps the
 * outputs accepted so far.
 */
#include "src/long_text/process.hpp"

#include "base/failure.hpp"
#include "src/long_text/plan.hpp"
#include "src/long_text/validate.hpp"
#include "src/settings/selection.hpp"

namespace quorvel::long_text {
namespace {

namespace asio = boost::asio;
using long_tasks::Record;
using murmelin_core::MobileDictationResponse;

constexpr std::string_view kAnswerSeparator = "\n\n";
constexpr std::string_view kFirstListNumber = "NEXT_INTRODUCED_LIST_NUMBER=1";

std::string joined(const std::vector<std::string>& answers) {
  std::string out;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (i > 0) out += kAnswerSeparator;
    out += answers[i];
  }
  return out;
}

// The search resumes after the inserted text because the replacement can contain the searched text
// itself: for 1 or 12 it begins with the same characters, and restarting at the match would loop
// forever.
std::string with_list_number(std::string system, std::uint64_t number) {
  const std::string replacement = "NEXT_INTRODUCED_LIST_NUMBER=" + std::to_string(number);
  for (std::size_t at = system.find(kFirstListNumber); at != std::string::npos;
       at = system.find(kFirstListNumber, at + replacement.size()))
    system.replace(at, kFirstListNumber.size(), replacement);
  return system;
}

bool falls_back(const MobileDictationResponse& response) {
  return response.processing_path == murmelin_core::ProcessingPath::RawFallback || response.fallback_reason;
}

void check(std::optional<std::string_view> code) {
  if (code) throw Failure(std::string(*code));
}

}  // namespace

asio::awaitable<LongTextLimits> text_limits(const UnitExchange& exchange, const settings::DictationSettings& settings) {
  LongTextLimits limits;
  if (const settings::Provider* provider = settings::text_provider(settings))
    limits = provider_limits(provider->timeout_seconds);
  else limits = co_await exchange.long_text_limits();
  check_limits(limits);
  co_return limits;
}

asio::awaitable<MobileDictationResponse> process(std::shared_ptr<const UnitExchange> exchange,
                                                 personalization::PreparedDictation prepared,
                                                 settings::DictationSettings settings,
                                                 reference_context::Captured captured, long_tasks::Job job) {
  const LongTextLimits limits = co_await text_limits(*exchange, settings);

  captured.prepare(true, false);
  // The lexical inputs go into a copy used for planning alone; captured itself is read afterwards
  // only for cancellation.
  reference_context::Captured planning = captured;
  planning.lexical_inputs(prepared.request.transcript, prepared.canonical_terms);
  const std::vector<LongTextUnit> units = plan(prepared, settings, planning, limits);

  const std::string& transcript = prepared.request.transcript;
  const auto language = prepared.request.output_language;
  const bool count = known(settings);
  std::vector<std::string> answers;
  for (const LongTextUnit& planned : units) {
    if (captured.is_cancelled()) throw Failure("AI_REQUEST_STALE");
    LongTextUnit unit = planned;
    unit.system = with_list_number(std::move(unit.system), next_list_number(joined(answers)));
    // Recorded before the request leaves, so a failure during the exchange or the checks leaves
    // the billing marked uncertain.
    job.update([](Record& record) {
      record.phase = long_tasks::phase::kTextInFlight;
      record.billing_uncertain = true;
    });

    std::string answer = co_await exchange->long_text_unit(settings, unit);

    const std::string_view source = std::string_view(transcript).substr(unit.start, unit.end - unit.start);
    // An estimate that exceeds the unit's budget by 256 or more counts as output that hit the
    // limit: with max_tokens 1000, 1256 fails and 1255 passes.
    if (output_estimate(answer, count, false) - 256 >= unit.max_tokens) throw Failure("LONG_TEXT_OUTPUT_CAPACITY");
    check(validate(source, answer, language));
    if (falls_back(
            murmelin_core::finalize_model_output(request(prepared, unit.start, unit.end), settings.text_model, answer)))
      throw Failure("LONG_TEXT_INCOMPLETE_OUTPUT");
    // Equal answers are accepted only when the slice's text occurs at least twice in the
    // transcript.
    for (const auto& earlier : answers)
      if (earlier == answer && murmelin_core::occurrences(transcript, source) < 2)
        throw Failure("LONG_TEXT_DUPLICATE_CHUNK");

    answers.push_back(std::move(answer));
    job.update([&answers](Record& record) {
      record.text_outputs = answers;
      record.phase = long_tasks::phase::kTextPending;
      record.billing_uncertain = false;
    });
  }

  const std::string result = joined(answers);
  check(validate(transcript, result, language));
  MobileDictationResponse response =
      murmelin_core::finalize_model_output(prepared.request, settings.text_model, result);
  if (falls_back(response)) throw Failure("LONG_TEXT_INCOMPLETE_OUTPUT");
  job.update([](Record& record) { record.phase = long_tasks::phase::kTextComplete; });
  // Snippets come back last, because the checks above compare the markers that stand for them.
  co_return prepared.restore_validated_response(std::move(response));
}

}  // namespace quorvel::long_text
