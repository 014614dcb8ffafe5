// Long-text processing of a journaled dictation: the text model's limits, the plan, then every
// unit sent to the text model one after another, each answer checked and journaled, and the
// joined result checked against the whole transcript with the snippets restored.
// One asynchronous task of its caller; one exchange in flight at a time. Journal writes take the
// store briefly from the calling coroutine. Failures throw quorvel::Failure with one code.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/output_guard.hpp"
#include "src/long_tasks/job.hpp"
#include "src/long_text/exchange.hpp"
#include "src/long_text/unit.hpp"
#include "src/personalization/prompt.hpp"
#include "src/reference_context/reference_context.hpp"
#include "src/settings/document.hpp"

namespace quorvel::long_text {

// The limits of the selected text provider, or the service's; checked for usable capacity.
boost::asio::awaitable<LongTextLimits> text_limits(const UnitExchange& exchange,
                                                   const settings::DictationSettings& settings);

boost::asio::awaitable<murmelin_core::MobileDictationResponse> process(std::shared_ptr<const UnitExchange> exchange,
                                                                       personalization::PreparedDictation prepared,
                                                                       settings::DictationSettings settings,
                                                                       reference_context::Captured captured,
                                                                       long_tasks::Job job);

}  // namespace quorvel::long_text
