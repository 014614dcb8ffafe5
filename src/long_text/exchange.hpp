// The text model that answers a long text's units: its limits and the answer to one unit. The
// text routes implement it (text_routes::TextRoutes); the long-text run receives it from its caller.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "src/long_text/unit.hpp"
#include "src/settings/document.hpp"

namespace quorvel::long_text {

class UnitExchange {
 public:
  virtual ~UnitExchange() = default;
  // The service's limits, asked without credentials.
  virtual boost::asio::awaitable<LongTextLimits> long_text_limits() const = 0;
  // The answer to `unit` from the text provider the settings select, or the service.
  virtual boost::asio::awaitable<std::string> long_text_unit(const settings::DictationSettings& settings,
                                                             const LongTextUnit& unit) const = 0;
};

}  // namespace quorvel::long_text
