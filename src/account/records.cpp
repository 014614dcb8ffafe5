/*
 * Hand-written JSON decoders for three types that no field table describes: date-times and UUIDs,
 * which must be strings that parse, and a payment, whose URL and order share one object.
 */
#include "src/account/records.hpp"

namespace quorvel::json {

rfc3339::Instant Codec<rfc3339::Instant>::decode(const Value& value) {
  // get_ref below needs a string, so the type is checked first.
  if (!value.is_string()) detail::wrong_type(value, "an RFC 3339 date-time");
  const auto instant = rfc3339::parse(value.get_ref<const std::string&>());
  if (!instant) fail("not an RFC 3339 date-time with an offset");
  return *instant;
}

account::Uuid Codec<account::Uuid>::decode(const Value& value) {
  if (!value.is_string()) detail::wrong_type(value, "a UUID");
  const auto bytes = uuid::parse(value.get_ref<const std::string&>());
  if (!bytes) fail("not a UUID");
  return account::Uuid{*bytes};
}

account::NativePayment Codec<account::NativePayment>::decode(const Value& value) {
  if (!value.is_object()) detail::wrong_type(value, "an object");
  const auto code_url = value.find("codeUrl");
  if (code_url == value.end()) detail::missing_field("codeUrl");
  account::NativePayment payment;
  try {
    payment.codeUrl = Codec<std::string>::decode(*code_url);
  } catch (const Failure&) { detail::in_field("codeUrl"); }
  // The order is read from this same object, not a nested one; codeUrl is skipped there as an
  // unknown key.
  payment.order = Codec<account::Order>::decode(value);
  return payment;
}

}  // namespace quorvel::json
