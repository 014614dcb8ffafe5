// The service's catalogue of managed models (GET /v1/models): its strict reading and the filter
// that keeps the speech and text entries, and the form the page receives. Pure; no shared state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace quorvel {

struct AsrModel {
  std::string id;
  std::string kind;  // "speech" or "text" once filtered
  bool operator==(const AsrModel&) const = default;
};

namespace gateway {

// The entries of a reply body whose kind is "speech" or "text" and whose id is not empty, in the
// service's order. A body that is not a JSON array of {id, kind} objects (or [id, kind] pairs),
// with a missing, repeated or mistyped member, fails "MODEL_CATALOG_INVALID".
std::vector<AsrModel> read_model_catalogue(std::string_view body);

// [{"id":..,"kind":..}, ...] in that member order.
json::Ordered model_catalogue_json(const std::vector<AsrModel>& models);

}  // namespace gateway
}  // namespace quorvel

namespace quorvel::json {
template <>
struct Record<AsrModel> {
  static constexpr auto fields = std::make_tuple(field("id", &AsrModel::id), field("kind", &AsrModel::kind));
};
}  // namespace quorvel::json
