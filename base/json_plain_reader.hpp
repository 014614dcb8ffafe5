// A reader that fills a mapped record straight from its text, without building a tree, for the
// plain form our own writer produces. It answers only when it is sure: for every text it accepts,
// the strict reader (`decode<T>(parse(text))`) gives the same value. Whatever it does not handle
// (an unknown or repeated key, a number with a fraction or an exponent, a lone surrogate escape,
// the positional or one-key enumeration forms, a missing member, a wrong type, a byte-order mark,
// any syntax error) makes it answer false, and the caller reads the text with the strict reader,
// which gives the value or the failure. Pure; no shared state.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"

namespace quorvel::json {
namespace plain_detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

class Reader {
 public:
  explicit Reader(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

  template <class T>
  bool whole_record(T& out) {
    space();
    if (!record(out)) return false;
    space();
    return at_ == end_;
  }

 private:
  void space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }

  bool take(char c) {
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    return true;
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - at_) < w.size() || std::string_view(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  bool unit16(std::uint32_t& unit) {
    if (end_ - at_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = text::hex_digit(at_[i]);
      if (digit < 0) return false;
      unit = unit << 4 | static_cast<std::uint32_t>(digit);
    }
    at_ += 4;
    return true;
  }

  static void append_utf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  bool escape(std::string& out) {
    if (at_ == end_) return false;
    const char c = *at_++;
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    std::uint32_t unit = 0;
    if (!unit16(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      std::uint32_t low = 0;
      if (!word("\\u") || !unit16(low) || low < 0xDC00 || low > 0xDFFF) return false;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, unit);
    return true;
  }

  bool string(std::string& out) {
    if (!take('"')) return false;
    out.clear();
    for (;;) {
      const char* run = at_;
      while (at_ != end_) {
        const auto byte = static_cast<unsigned char>(*at_);
        if (byte < 0x20 || byte == '"' || byte == '\\' || byte >= 0x80) break;
        ++at_;
      }
      out.append(run, at_);
      if (at_ == end_) return false;
      const auto byte = static_cast<unsigned char>(*at_);
      if (byte == '"') {
        ++at_;
        return true;
      }
      if (byte < 0x20) return false;
      if (byte == '\\') {
        ++at_;
        if (!escape(out)) return false;
        continue;
      }
      const std::string_view rest(at_, static_cast<std::size_t>(end_ - at_));
      const text::Decoded decoded = text::decode_at(rest, 0);
      if (decoded.length == 1) return false;  // not a valid encoded character
      out.append(at_, decoded.length);
      at_ += decoded.length;
    }
  }

  // A key is read in place: keys with escapes or non-ASCII bytes are none of ours.
  bool key(std::string_view& out) {
    if (!take('"')) return false;
    const char* start = at_;
    while (at_ != end_ && *at_ != '"') {
      const auto byte = static_cast<unsigned char>(*at_);
      if (byte < 0x20 || byte == '\\' || byte >= 0x80) return false;
      ++at_;
    }
    if (at_ == end_) return false;
    out = std::string_view(start, static_cast<std::size_t>(at_ - start));
    ++at_;
    return true;
  }

  template <class I>
  bool integer(I& out) {
    const bool negative = take('-');
    if (at_ == end_ || *at_ < '0' || *at_ > '9') return false;
    std::uint64_t magnitude = 0;
    if (*at_ == '0') {
      ++at_;
    } else {
      while (at_ != end_ && *at_ >= '0' && *at_ <= '9') {
        const auto digit = static_cast<std::uint64_t>(*at_ - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
        ++at_;
      }
    }
    if (at_ != end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E' || (*at_ >= '0' && *at_ <= '9'))) return false;
    if constexpr (std::is_unsigned_v<I>) {
      // The strict reader takes any text with a minus sign (even -0) as a signed number.
      if (negative || magnitude > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return false;
      out = static_cast<I>(magnitude);
    } else {
      if (negative) {
        const auto limit = static_cast<std::uint64_t>(-(std::numeric_limits<I>::min() + 1)) + 1;
        if (magnitude > limit) return false;
        out =
            magnitude == limit ? std::numeric_limits<I>::min() : static_cast<I>(-static_cast<std::int64_t>(magnitude));
      } else {
        if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return false;
        out = static_cast<I>(magnitude);
      }
    }
    return true;
  }

  template <class M>
  bool value(M& out) {
    if constexpr (std::is_same_v<M, bool>) {
      if (word("true")) return out = true, true;
      if (word("false")) return out = false, true;
      return false;
    } else if constexpr (std::is_integral_v<M>) {
      return integer(out);
    } else if constexpr (std::is_same_v<M, std::string>) {
      return string(out);
    } else if constexpr (detail::IsOptional<M>::value) {
      if (word("null")) {
        out.reset();
        return true;
      }
      using Inner = typename M::value_type;
      if constexpr (MappedRecord<Inner>) out.emplace(read_start<Inner>());
      else out.emplace();
      return value(*out);
    } else if constexpr (IsVector<M>::value) {
      out.clear();
      if (!take('[')) return false;
      space();
      if (take(']')) return true;
      for (;;) {
        using Item = typename M::value_type;
        if constexpr (MappedRecord<Item>) out.push_back(read_start<Item>());
        else out.emplace_back();
        space();
        if (!value(out.back())) return false;
        space();
        if (take(']')) return true;
        if (!take(',')) return false;
      }
    } else if constexpr (NamedEnum<M>) {
      if (!string(scratch_)) return false;
      const auto parsed = enum_from_name<M>(scratch_);
      if (!parsed) return false;
      out = *parsed;
      return true;
    } else if constexpr (MappedRecord<M>) {
      out = read_start<M>();
      return record(out);
    } else {
      return false;  // doubles, raw values and other codecs are left to the strict reader
    }
  }

  template <class T, class M>
  bool member(T& out, const Field<T, M>& f, std::string_view name, std::size_t index, std::uint64_t& seen,
              bool& matched) {
    if (matched || (f.flags & kWriteOnly) || f.key != name) return true;
    matched = true;
    if (seen & (std::uint64_t{1} << index)) return false;
    seen |= std::uint64_t{1} << index;
    return value(out.*(f.member));
  }

  template <class T, class M>
  static bool present_or_allowed(const Field<T, M>& f, std::size_t index, std::uint64_t seen) {
    if (seen & (std::uint64_t{1} << index)) return true;
    if constexpr (detail::IsOptional<M>::value) return true;
    else return (f.flags & (kDefaulted | kWriteOnly)) != 0;
  }

  template <class T>
  bool record(T& out) {
    constexpr auto& fields = Record<T>::fields;
    constexpr std::size_t kCount = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    static_assert(kCount <= 64, "the plain reader keeps one bit per member");
    if (!take('{')) return false;
    std::uint64_t seen = 0;
    space();
    if (!take('}')) {
      for (;;) {
        std::string_view name;
        space();
        if (!key(name)) return false;
        space();
        if (!take(':')) return false;
        space();
        bool matched = false;
        const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
          return (member(out, std::get<I>(fields), name, I, seen, matched) && ...);
        }(std::make_index_sequence<kCount>{});
        if (!ok || !matched) return false;
        space();
        if (take('}')) break;
        if (!take(',')) return false;
      }
    }
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (present_or_allowed(std::get<I>(fields), I, seen) && ...);
    }(std::make_index_sequence<kCount>{});
  }

  const char* at_;
  const char* end_;
  std::string scratch_;
};

}  // namespace plain_detail

// Fills `out`, which must hold `read_start<T>()`, from a text holding one JSON object. True when
// the text was read; false leaves `out` in an unspecified state and means "use the strict reader".
template <MappedRecord T>
bool read_plain(std::string_view text, T& out) {
  return plain_detail::Reader(text).whole_record(out);
}

}  // namespace quorvel::json
