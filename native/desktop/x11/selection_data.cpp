/*
 * Converts clipboard property data between the layout Xlib uses and a packed one, and names each
 * conversion with a string key that can be parsed back. snapshot_key and parse_snapshot_key undo
 * each other, and the parser rebuilds the key to check its own result. The free functions keep no
 * state; IncrAssembly carries its data from chunk to chunk, so chunks must be handed over in
 * order.
 */
#include "native/desktop/x11/selection_data.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace quorvel::native::x11 {
namespace {

constexpr char kSeparator = '\x1f';

int known_format(int format) { return format == 16 || format == 32 ? format : 8; }

}  // namespace

bool meta_target(std::string_view name) {
  return name == "TARGETS" || name == "TIMESTAMP" || name == "MULTIPLE" || name == "SAVE_TARGETS" || name == "DELETE" ||
         name == "INSERT_SELECTION" || name == "INSERT_PROPERTY";
}

// The typed form: 0x1F, the format, 0x1F, the target's length, 0x1F, the target, then the type.
std::string snapshot_key(std::string_view target, std::string_view type, int format) {
  // Normalised first, so a format of 0 can still give the bare form. TARGETS with type ATOM in
  // format 32 becomes 0x1F, 32, 0x1F, 7, 0x1F, TARGETSATOM.
  format = known_format(format);
  if (type == target && format == 8 && target.find(kSeparator) == std::string_view::npos && !target.empty())
    return std::string(target);
  std::string key(1, kSeparator);
  key += std::to_string(format);
  key += kSeparator;
  // The length marks where the target stops, so the target may itself hold 0x1F and the type
  // simply runs to the end.
  key += std::to_string(target.size());
  key += kSeparator;
  key += target;
  key += type;
  return key;
}

std::optional<TypedData> parse_snapshot_key(std::string_view key) {
  if (key.empty()) return std::nullopt;
  TypedData parts;
  if (key.front() != kSeparator) {
    if (key.find(kSeparator) != std::string_view::npos) return std::nullopt;
    parts.target = parts.type = std::string(key);
    return parts;
  }
  // Reads the decimal number from `from` to the next separator and returns the position after it.
  // An empty field, a sign or an overflow gives nothing; leading zeros pass here but fail the
  // final comparison with the rebuilt key.
  const auto number = [&](std::size_t from, std::size_t& value) -> std::optional<std::size_t> {
    const std::size_t end = key.find(kSeparator, from);
    if (end == std::string_view::npos || end == from) return std::nullopt;
    const auto [at, error] = std::from_chars(key.data() + from, key.data() + end, value);
    if (error != std::errc() || at != key.data() + end) return std::nullopt;
    return end + 1;
  };
  std::size_t format = 0;
  std::size_t length = 0;
  const auto after_format = number(1, format);
  if (!after_format || (format != 8 && format != 16 && format != 32)) return std::nullopt;
  const auto after_length = number(*after_format, length);
  // The position after the length is at most key.size(), so this subtraction cannot wrap, while
  // adding a huge length to it could.
  if (!after_length || length > key.size() - *after_length) return std::nullopt;
  parts.format = static_cast<int>(format);
  parts.target = std::string(key.substr(*after_length, length));
  parts.type = std::string(key.substr(*after_length + length));
  // Each key has one form: a typed key that the bare form could say is no key of ours.
  if (snapshot_key(parts.target, parts.type, parts.format) != key) return std::nullopt;
  return parts;
}

std::string packed_items(const unsigned char* data, unsigned long items, int format) {
  format = known_format(format);
  if (!data || items == 0) return {};
  if (format == 32) {
    std::string out(items * 4, '\0');
    for (unsigned long i = 0; i < items; ++i) {
      // Each item fills a whole long, 8 bytes on 64-bit Linux, so two items shrink from 16 bytes
      // to 8; the cast keeps the low 32 bits.
      long wide = 0;
      std::memcpy(&wide, data + i * sizeof(long), sizeof(long));
      const auto value = static_cast<std::uint32_t>(wide);
      std::memcpy(out.data() + i * 4, &value, 4);
    }
    return out;
  }
  if (format == 16) {
    std::string out(items * 2, '\0');
    for (unsigned long i = 0; i < items; ++i) {
      short narrow = 0;
      std::memcpy(&narrow, data + i * sizeof(short), sizeof(short));
      const auto value = static_cast<std::uint16_t>(narrow);
      std::memcpy(out.data() + i * 2, &value, 2);
    }
    return out;
  }
  return std::string(reinterpret_cast<const char*>(data), items);
}

std::vector<unsigned char> xlib_items(std::string_view packed, int format, int& items) {
  format = known_format(format);
  if (format == 32) {
    items = static_cast<int>(packed.size() / 4);
    std::vector<unsigned char> out(static_cast<std::size_t>(items) * sizeof(long));
    for (int i = 0; i < items; ++i) {
      std::uint32_t value = 0;
      std::memcpy(&value, packed.data() + static_cast<std::size_t>(i) * 4, 4);
      // Widening from unsigned leaves the upper half of a 64-bit long zero; packed_items cuts it
      // off again, so the value survives the round trip.
      const long wide = static_cast<long>(value);
      std::memcpy(out.data() + static_cast<std::size_t>(i) * sizeof(long), &wide, sizeof(long));
    }
    return out;
  }
  if (format == 16) {
    items = static_cast<int>(packed.size() / 2);
    std::vector<unsigned char> out(static_cast<std::size_t>(items) * sizeof(short));
    for (int i = 0; i < items; ++i) {
      std::uint16_t value = 0;
      std::memcpy(&value, packed.data() + static_cast<std::size_t>(i) * 2, 2);
      const auto narrow = static_cast<short>(value);
      std::memcpy(out.data() + static_cast<std::size_t>(i) * sizeof(short), &narrow, sizeof(short));
    }
    return out;
  }
  items = static_cast<int>(packed.size());
  return std::vector<unsigned char>(packed.begin(), packed.end());
}

std::vector<std::uint32_t> target_atoms(std::string_view packed) {
  std::vector<std::uint32_t> atoms;
  for (std::size_t at = 0; at + 4 <= packed.size(); at += 4) {
    std::uint32_t atom = 0;
    std::memcpy(&atom, packed.data() + at, 4);
    if (atom == 0 || std::find(atoms.begin(), atoms.end(), atom) != atoms.end()) continue;
    atoms.push_back(atom);
  }
  return atoms;
}

bool IncrAssembly::take(std::string_view type, int format, std::string_view bytes) {
  // The first chunk settles type and format even when it is empty, so a transfer without data
  // still reports them.
  if (!typed_) {
    typed_ = true;
    data_.type = std::string(type);
    data_.format = known_format(format);
  }
  if (bytes.empty()) return true;
  // Counted even after the data were dropped. With a limit of 10, chunks of 6 and 4 bytes are
  // kept; one more byte makes 11 and drops everything.
  received_ += bytes.size();
  if (too_large_) return false;
  if (received_ > limit_) {
    too_large_ = true;
    data_.bytes.clear();
    data_.bytes.shrink_to_fit();
    return false;
  }
  data_.bytes.append(bytes);
  return false;
}

}  // namespace quorvel::native::x11
