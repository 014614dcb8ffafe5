// The JSON layer of the whole system, on nlohmann-json. Two tree forms: `Value` keeps an object's
// members in ascending byte order of key (the form of a parsed tree and of the stored settings
// document), `Ordered` keeps them in insertion order (the declaration-order writer). Records and
// enumerations declare their mapping once (`Record<T>`, `EnumNames<E>`) and are read strictly:
// exact keys, unknown keys skipped, JSON types and integer ranges enforced, null only for optional
// members, missing required members and (in text) repeated keys refused, and the positional array
// form accepted. Failures throw quorvel::Failure "JSON_INVALID: <detail>". Pure; no shared state.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/failure.hpp"

namespace quorvel::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

inline constexpr std::string_view kInvalid = "JSON_INVALID";
// Nesting deeper than this is refused when reading text.
inline constexpr int kMaxDepth = 128;

[[noreturn]] void fail(std::string_view detail);

// Strict parse of a JSON text: syntax errors, invalid UTF-8, a raw NUL byte anywhere, repeated keys
// and nesting beyond kMaxDepth fail.
Value parse(std::string_view text);
// As strict, except that a repeated key keeps its last value and a lone UTF-16 surrogate escape
// ("\ud800" without its pair, as JSON.stringify writes one) reads as U+FFFD: the parse of a command
// call's arguments as the window shell makes it, and of a stored document read as a tree.
Value parse_last_key_wins(std::string_view text);

// Compact text without whitespace. Strings that are not valid UTF-8 fail.
std::string write(const Ordered& value);
std::string write(const Value& value);
Value sorted(const Ordered& value);

std::string_view type_name(const Value& value) noexcept;

// The member at the JSON pointer `pointer` ("/choices/0/message/content"), or null where there is
// none.
const Value* find_at(const Value& value, const char* pointer);

// ---- enumerations -------------------------------------------------------------------------------

// Specialise with `static constexpr std::array<std::string_view, N> names` in value order.
template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

template <NamedEnum E>
constexpr std::string_view enum_name(E value) {
  return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

template <NamedEnum E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  const auto& names = EnumNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<E>(i);
  return std::nullopt;
}

// ---- records ------------------------------------------------------------------------------------

enum FieldFlags : unsigned {
  kRequired = 0,
  kDefaulted = 1,       // a missing member keeps the record's default value
  kOmitWhenAbsent = 2,  // an empty optional is left out when writing, instead of written as null
  kWriteOnly = 4,       // written but never read: its key is skipped and it has no place in the array form
  kOmitWhenEmpty = 8,   // an empty list is left out when writing (combine with kDefaulted to read it back)
};

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  unsigned flags;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, unsigned flags = kRequired) {
  return {key, member, flags};
}

// Specialise with `static constexpr auto fields = std::make_tuple(field(...), ...)` in declaration order.
// A reader starts from `T{}`, or from `static T read_start()` when the specialisation declares one;
// members the input leaves out keep that value. A specialisation that declares
// `static constexpr std::string_view name` is called "struct <name>" where a reader error names the
// expected type (as the window shell's argument errors do), else "an object".
template <class T>
struct Record;

template <class T>
concept MappedRecord = requires { Record<T>::fields; };

template <class T>
T read_start() {
  if constexpr (requires { Record<T>::read_start(); }) return Record<T>::read_start();
  else return T{};
}

template <class T>
struct Codec;

template <class T>
concept Encodable = requires(const T& value, Ordered& out) { Codec<T>::encode(value, out); };

template <class T>
Ordered encode(const T& value) {
  Ordered out;
  Codec<T>::encode(value, out);
  return out;
}

template <class T>
T decode(const Value& value) {
  return Codec<T>::decode(value);
}

template <class T>
std::string to_text(const T& value) {
  return write(encode(value));
}

// The record as text with every object's members in ascending byte order of key.
template <class T>
std::string to_sorted_text(const T& value) {
  return write(sorted(encode(value)));
}

template <class T>
T from_text(std::string_view text) {
  return decode<T>(parse(text));
}

// ---- codecs of the built-in types ----------------------------------------------------------------

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
[[noreturn]] void wrong_type(const Value& value, std::string_view expected);
[[noreturn]] void out_of_range(const Value& value, std::string_view expected);
[[noreturn]] void unknown_variant(const Value& value, const std::string_view* names, std::size_t count);
[[noreturn]] void missing_field(std::string_view key);
[[noreturn]] void in_field(std::string_view key);  // rethrows the current failure naming the field
[[noreturn]] void invalid_length(std::size_t got, std::size_t expected);
}  // namespace detail

template <>
struct Codec<bool> {
  static void encode(bool value, Ordered& out) { out = value; }
  static bool decode(const Value& value) {
    if (!value.is_boolean()) detail::wrong_type(value, "a boolean");
    return value.get<bool>();
  }
};

template <class I>
  requires(std::integral<I> && !std::same_as<I, bool>)
struct Codec<I> {
  static void encode(I value, Ordered& out) { out = value; }
  static I decode(const Value& value) {
    constexpr std::string_view kExpected = std::is_signed_v<I> ? "a signed integer" : "an unsigned integer";
    if (value.is_number_unsigned()) {
      const auto v = value.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) detail::out_of_range(value, kExpected);
      return static_cast<I>(v);
    }
    if (value.is_number_integer()) {
      const auto v = value.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<I>) {
        detail::out_of_range(value, kExpected);
      } else {
        if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max())
          detail::out_of_range(value, kExpected);
      }
      return static_cast<I>(v);
    }
    detail::wrong_type(value, kExpected);
  }
};

template <>
struct Codec<double> {
  static void encode(double value, Ordered& out) { out = value; }
  static double decode(const Value& value) {
    if (!value.is_number()) detail::wrong_type(value, "a number");
    return value.get<double>();
  }
};

template <>
struct Codec<std::string> {
  static void encode(const std::string& value, Ordered& out) { out = value; }
  static std::string decode(const Value& value) {
    if (!value.is_string()) detail::wrong_type(value, "a string");
    return value.get<std::string>();
  }
};

// A raw JSON value kept as it is.
template <>
struct Codec<Value> {
  static void encode(const Value& value, Ordered& out) { out = Ordered::parse(write(value)); }
  static Value decode(const Value& value) { return value; }
};

template <class T>
struct Codec<std::optional<T>> {
  static void encode(const std::optional<T>& value, Ordered& out) {
    if (value) Codec<T>::encode(*value, out);
    else out = nullptr;
  }
  static std::optional<T> decode(const Value& value) {
    if (value.is_null()) return std::nullopt;
    return Codec<T>::decode(value);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static void encode(const std::vector<T>& values, Ordered& out) {
    out = Ordered::array();
    for (const auto& v : values) {
      Ordered item;
      Codec<T>::encode(v, item);
      out.push_back(std::move(item));
    }
  }
  static std::vector<T> decode(const Value& value) {
    if (!value.is_array()) detail::wrong_type(value, "an array");
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& item : value) out.push_back(Codec<T>::decode(item));
    return out;
  }
};

// An enumeration is its exact string; an object with exactly one such key and a null value reads
// as the same value.
template <NamedEnum E>
struct Codec<E> {
  static void encode(E value, Ordered& out) { out = std::string(enum_name(value)); }
  static E decode(const Value& value) {
    const auto& names = EnumNames<E>::names;
    const Value* named = &value;
    if (value.is_object()) {
      if (value.size() != 1 || !value.begin().value().is_null())
        detail::wrong_type(value, "a string or an object of one key with a null value");
      const Value key = value.begin().key();
      if (auto parsed = enum_from_name<E>(key.get_ref<const std::string&>())) return *parsed;
      detail::unknown_variant(key, names.data(), names.size());
    }
    if (!named->is_string()) detail::wrong_type(value, "a string");
    if (auto parsed = enum_from_name<E>(named->get_ref<const std::string&>())) return *parsed;
    detail::unknown_variant(value, names.data(), names.size());
  }
};

template <MappedRecord T>
struct Codec<T> {
  static void encode(const T& record, Ordered& out) {
    out = Ordered::object();
    std::apply([&](const auto&... fields) { (encode_field(record, fields, out), ...); }, Record<T>::fields);
  }

  static T decode(const Value& value) {
    T record = read_start<T>();
    if (value.is_object()) {
      std::apply([&](const auto&... fields) { (decode_member(record, fields, value), ...); }, Record<T>::fields);
    } else if (value.is_array()) {
      constexpr std::size_t kCount = std::apply(
          [](const auto&... fields) { return (std::size_t{0} + ... + ((fields.flags & kWriteOnly) ? 0 : 1)); },
          Record<T>::fields);
      if (value.size() > kCount) detail::invalid_length(value.size(), kCount);
      std::size_t index = 0;
      std::apply([&](const auto&... fields) { (decode_position(record, fields, value, index), ...); },
                 Record<T>::fields);
    } else {
      detail::wrong_type(value, expected());
    }
    return record;
  }

 private:
  static std::string expected() {
    if constexpr (requires { Record<T>::name; }) return "struct " + std::string(Record<T>::name);
    else return "an object";
  }

  template <class M>
  static void encode_field(const T& record, const Field<T, M>& f, Ordered& out) {
    const M& member = record.*(f.member);
    if constexpr (detail::IsOptional<M>::value) {
      if (!member && (f.flags & kOmitWhenAbsent)) return;
    }
    if constexpr (requires { member.empty(); }) {
      if ((f.flags & kOmitWhenEmpty) && member.empty()) return;
    }
    Ordered item;
    Codec<M>::encode(member, item);
    out[std::string(f.key)] = std::move(item);
  }

  template <class M>
  static void decode_found(T& record, const Field<T, M>& f, const Value& item) {
    try {
      record.*(f.member) = Codec<M>::decode(item);
    } catch (const Failure&) { detail::in_field(f.key); }
  }

  template <class M>
  static void decode_missing(const Field<T, M>& f) {
    if constexpr (!detail::IsOptional<M>::value) {
      if (!(f.flags & kDefaulted)) detail::missing_field(f.key);
    }
  }

  template <class M>
  static void decode_member(T& record, const Field<T, M>& f, const Value& object) {
    if (f.flags & kWriteOnly) return;
    const auto it = object.find(f.key);
    if (it == object.end()) decode_missing(f);
    else decode_found(record, f, *it);
  }

  template <class M>
  static void decode_position(T& record, const Field<T, M>& f, const Value& array, std::size_t& index) {
    if (f.flags & kWriteOnly) return;
    if (index >= array.size()) decode_missing(f);
    else decode_found(record, f, array[index]);
    ++index;
  }
};

}  // namespace quorvel::json
