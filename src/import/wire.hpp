// The import's values as the page writes and reads them: the wire names of the target, the
// duplicate policy and the row status, the column mapping, the preview row (keys in answer order)
// and the session id argument. Include where JSON is read or written.
#pragma once

#include <string>

#include "base/json.hpp"
#include "base/uuid.hpp"
#include "src/import/mapping.hpp"
#include "src/import/plan.hpp"

namespace quorvel::import {

// A session id argument: any form of UUID, kept in the lower-case hyphenated form the sessions
// are filed under.
struct SessionId {
  std::string text;
};

}  // namespace quorvel::import

template <>
struct quorvel::json::EnumNames<quorvel::import::ImportTarget> {
  static constexpr std::array<std::string_view, 2> names = {"vocabulary", "snippets"};
};

template <>
struct quorvel::json::EnumNames<quorvel::import::DuplicatePolicy> {
  static constexpr std::array<std::string_view, 2> names = {"skip", "overwrite"};
};

template <>
struct quorvel::json::EnumNames<quorvel::import::ImportRowStatus> {
  static constexpr std::array<std::string_view, 4> names = {"new", "update", "duplicate", "invalid"};
};

template <>
struct quorvel::json::Record<quorvel::import::ImportFieldMapping> {
  using M = quorvel::import::ImportFieldMapping;
  static constexpr std::string_view name = "ImportFieldMapping";
  static constexpr auto fields = std::make_tuple(field("original", &M::original), field("correction", &M::correction),
                                                 field("trigger", &M::trigger), field("content", &M::content));
};

template <>
struct quorvel::json::Record<quorvel::import::ImportPreviewRow> {
  using R = quorvel::import::ImportPreviewRow;
  static constexpr auto fields =
      std::make_tuple(field("rowNumber", &R::row_number), field("original", &R::original),
                      field("correction", &R::correction), field("trigger", &R::trigger), field("content", &R::content),
                      field("status", &R::status), field("message", &R::message));
};

template <>
struct quorvel::json::Codec<quorvel::import::SessionId> {
  static void encode(const quorvel::import::SessionId& id, Ordered& out) { out = id.text; }
  static quorvel::import::SessionId decode(const Value& value) {
    if (!value.is_string()) detail::wrong_type(value, "a UUID string");
    const auto parsed = uuid::parse(value.get_ref<const std::string&>());
    if (!parsed) fail("UUID parsing failed: " + value.get<std::string>());
    return {uuid::hyphenated(*parsed)};
  }
};
