/*
 * Measures a record's text against the byte limit and converts records to and from JSON.
 */
#include "src/long_tasks/record.hpp"

namespace quorvel::long_tasks {

bool within_text_limit(const Record& record) noexcept {
  if (record.raw.size() > kTextLimit) return false;
  std::size_t outputs = 0;
  for (const auto& output : record.text_outputs) {
    outputs += output.size();
    // Testing after each output stops at the first excess; exactly kTextLimit bytes still pass.
    if (outputs > kTextLimit) return false;
  }
  return true;
}

std::string to_text(const Record& record) { return json::to_text(record); }

Record from_text(std::string_view text) { return json::from_text<Record>(text); }

}  // namespace quorvel::long_tasks
