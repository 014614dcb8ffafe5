/*
 * Decodes in one pass, taking the length of each sequence from its first byte and, where that is
 * not enough, its second. Two-byte codes are looked up in a table, four-byte codes are computed
 * from ranges, and both go through a linear pointer. The first sequence that fits neither ends the
 * call with no result, so a caller never gets partial text.
 */
#include "src/import/gbk.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/text.hpp"

namespace quorvel::import {
namespace {

#include "src/import/gbk_index.inc"

// Four-byte pointers past these have no code point.
constexpr std::uint32_t kLastBmpPointer = 39419;
constexpr std::uint32_t kFirstSupplementaryPointer = 189000;
constexpr std::uint32_t kLastPointer = 1237575;
// The one four-byte sequence that the ranges do not give (GB18030-2005 swapped it with 0xA8 0xBC).
constexpr std::uint32_t kSwappedPointer = 7457;
constexpr char32_t kSwappedCodePoint = 0xE7C7;

bool in(std::uint8_t byte, std::uint8_t low, std::uint8_t high) { return byte >= low && byte <= high; }

std::optional<char32_t> four_byte_code_point(std::uint32_t pointer) {
  if ((pointer > kLastBmpPointer && pointer < kFirstSupplementaryPointer) || pointer > kLastPointer)
    return std::nullopt;
  if (pointer == kSwappedPointer) return kSwappedCodePoint;
  // Finds the first range that starts after the pointer; the one before it holds the pointer,
  // whose distance from the range start is added to the range's first code point.
  const auto after = std::upper_bound(kFourByteRanges.begin(), kFourByteRanges.end(), pointer,
                                      [](std::uint32_t p, const auto& range) { return p < range[0]; });
  const auto& range = *(after - 1);  // the first range starts at pointer 0
  return static_cast<char32_t>(range[1] + (pointer - range[0]));
}

std::optional<char32_t> two_byte_code_point(std::uint8_t lead, std::uint8_t trail) {
  if (!in(trail, 0x40, 0x7E) && !in(trail, 0x80, 0xFE)) return std::nullopt;
  // Each lead byte has 190 trails, and 0x7F is not one of them, hence the larger offset above it:
  // 0x81 0x7E gives 62, 0x81 0x80 gives 63 and 0x82 0x40 gives 190. The caller passes leads 0x81
  // to 0xFE only.
  const std::size_t pointer = (lead - 0x81u) * 190u + (trail - (trail < 0x7F ? 0x40u : 0x41u));
  return kTwoByteIndex[pointer];
}

}  // namespace

std::optional<std::string> decode_gbk(std::string_view input) {
  std::string out;
  out.reserve(input.size() + input.size() / 2);
  const auto byte_at = [&](std::size_t i) { return static_cast<std::uint8_t>(input[i]); };
  for (std::size_t i = 0; i < input.size();) {
    const std::uint8_t first = byte_at(i);
    if (first < 0x80) {
      out.push_back(static_cast<char>(first));
      ++i;
      continue;
    }
    if (first == 0x80) {
      text::append_utf8(out, U'\u20AC');
      ++i;
      continue;
    }
    if (first == 0xFF || i + 1 >= input.size()) return std::nullopt;
    const std::uint8_t second = byte_at(i + 1);
    // Two-byte trails start at 0x40, so a digit here can only belong to a four-byte sequence.
    if (!in(second, 0x30, 0x39)) {
      const auto code_point = two_byte_code_point(first, second);
      if (!code_point) return std::nullopt;
      text::append_utf8(out, *code_point);
      i += 2;
      continue;
    }
    if (i + 3 >= input.size()) return std::nullopt;
    const std::uint8_t third = byte_at(i + 2);
    const std::uint8_t fourth = byte_at(i + 3);
    if (!in(third, 0x81, 0xFE) || !in(fourth, 0x30, 0x39)) return std::nullopt;
    // The four bytes are digits of a mixed-radix number: 0x81 0x30 0x81 0x30 gives 0, a third byte
    // of 0x82 adds 10, and a second byte of 0x31 adds 1260.
    const std::uint32_t pointer =
        (first - 0x81u) * (10u * 126u * 10u) + (second - 0x30u) * (10u * 126u) + (third - 0x81u) * 10u + fourth - 0x30u;
    const auto code_point = four_byte_code_point(pointer);
    if (!code_point) return std::nullopt;
    text::append_utf8(out, *code_point);
    i += 4;
  }
  return out;
}

}  // namespace quorvel::import
