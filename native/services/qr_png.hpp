// QR code images: the text's UTF-8 bytes encoded with libqrencode at error-correction level M, drawn
// black on white with a four-module quiet zone, each module `scale` pixels wide, as an 8-bit grey PNG
// written with libpng. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::native {

inline constexpr int kQrScale = 8;
inline constexpr int kQrQuietZone = 4;

std::optional<std::vector<std::uint8_t>> qr_png(std::string_view text, int scale = kQrScale);

}  // namespace quorvel::native
