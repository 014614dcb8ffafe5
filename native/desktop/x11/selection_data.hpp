// The pure parts of the X11 clipboard: the key a snapshot keeps each conversion under (its target,
// and the property type and format when they are not the target in 8-bit units), property data
// between Xlib's form and packed bytes, the atoms of a TARGETS answer, and the assembly of an
// incoming INCR transfer under a byte limit. No Xlib calls; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::native::x11 {

// One conversion: the target asked for, the type and format of the property that answered it, and
// its data (16- and 32-bit items packed as 2 and 4 bytes each).
struct TypedData {
  std::string target;
  std::string type;
  int format = 8;
  std::string bytes;
  friend bool operator==(const TypedData&, const TypedData&) = default;
};

// Targets that describe the selection instead of holding its content.
bool meta_target(std::string_view name);

// The key of a conversion's target, type and format: the bare target when the type is the target in
// 8-bit units and the name holds no 0x1F byte, else a form that no bare target can take. Any bytes
// in the names survive the way back.
std::string snapshot_key(std::string_view target, std::string_view type, int format);
// The target, type and format of a key (data left empty); nothing for a key no snapshot makes.
std::optional<TypedData> parse_snapshot_key(std::string_view key);

// Property data as Xlib hands it (32-bit items as longs, 16-bit items as shorts) to packed bytes,
// and back; `items` receives the number of items. A format other than 16 or 32 is 8.
std::string packed_items(const unsigned char* data, unsigned long items, int format);
std::vector<unsigned char> xlib_items(std::string_view packed, int format, int& items);

// The most targets one snapshot converts; an owner offering more cannot be kept.
inline constexpr std::size_t kMostTargets = 128;

// The atoms of a TARGETS answer (packed 32-bit items), in order, without 0 and repeats; a trailing
// partial item is ignored.
std::vector<std::uint32_t> target_atoms(std::string_view packed);

// An incoming INCR transfer: chunks are appended until the empty one that ends it. Past `limit`
// bytes the data are dropped, but the transfer is still read to its end, so that the owner is never
// left with a half-done transfer.
class IncrAssembly {
 public:
  explicit IncrAssembly(std::size_t limit) : limit_(limit) {}

  // Takes the next chunk; true when it ended the transfer.
  bool take(std::string_view type, int format, std::string_view bytes);
  bool too_large() const noexcept { return too_large_; }
  std::size_t received() const noexcept { return received_; }
  // The whole data (type and format of the first chunk); empty when it was too large.
  TypedData take_result() { return std::move(data_); }

 private:
  const std::size_t limit_;
  std::size_t received_ = 0;
  bool typed_ = false;
  bool too_large_ = false;
  TypedData data_;
};

}  // namespace quorvel::native::x11
