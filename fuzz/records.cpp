// The readers of the records the program stores or receives, on any text: the first byte picks the
// record, the rest is its JSON text. Reading fails only with "JSON_INVALID", and a record read is
// written and read back as the same record, in both key orders and in the positional array form.
#include <cstddef>
#include <cstdint>

#include "base/json.hpp"
#include "core/request.hpp"
#include "fuzz/contract.hpp"
#include "src/entries/entries.hpp"
#include "src/gateway/bootstrap.hpp"
#include "src/gateway/tokens.hpp"
#include "src/local_asr/local_asr.hpp"
#include "src/long_tasks/record.hpp"
#include "src/settings/document.hpp"
#include "src/settings/provider.hpp"
#include "src/shortcuts/binding.hpp"
#include "src/styles/styles.hpp"

using namespace quorvel;

namespace {

// The record's members in declaration order, as a JSON array.
template <class T>
json::Ordered positional(const T& record) {
  const json::Ordered members = json::encode(record);
  json::Ordered array = json::Ordered::array();
  for (const auto& [key, value] : members.items()) array.push_back(value);
  return array;
}

template <class T>
void check(std::string_view text) {
  T record;
  if (!fuzz::only_codes({json::kInvalid}, "reading a record", [&] { record = json::from_text<T>(text); })) return;
  const std::string written = json::to_text(record);
  const std::string sorted = json::to_sorted_text(record);
  T again;
  fuzz::require(fuzz::only_codes({}, "reading a written record", [&] { again = json::from_text<T>(written); }),
                "a written record reads back", written);
  fuzz::require(json::to_text(again) == written, "a written record reads back as itself", written);
  fuzz::require(fuzz::only_codes({}, "reading a sorted record", [&] { again = json::from_text<T>(sorted); }),
                "a sorted record reads back", sorted);
  fuzz::require(json::to_text(again) == written, "a sorted record reads back as itself", sorted);
  const std::string array = json::write(positional(record));
  if (fuzz::only_codes({json::kInvalid}, "reading a positional record", [&] { again = json::from_text<T>(array); }))
    fuzz::require(json::to_text(again) == written, "a positional record reads back as itself", array);
}

using Reader = void (*)(std::string_view);
constexpr Reader kReaders[] = {
    check<settings::DictationSettings>, check<settings::Provider>,      check<long_tasks::Record>,
    check<DeviceCredentials>,           check<DesktopBootstrap>,        check<entries::LocalEntry>,
    check<shortcuts::ShortcutBinding>,  check<styles::StyleSelections>, check<styles::AppCategoryAssignment>,
    check<styles::AppIdentity>,         check<local_asr::ModelStatus>,  check<murmelin_core::VocabularyEvidence>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  kReaders[data[0] % std::size(kReaders)](fuzz::as_text(data + 1, size - 1));
  return 0;
}
