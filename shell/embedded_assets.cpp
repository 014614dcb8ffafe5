/*
 * Finds assets by an exact, case-sensitive scan of the table and unpacks them on request. Nothing
 * is cached, so each decompress call decodes again into a new string.
 */
#include "shell/embedded_assets.hpp"

#include <brotli/decode.h>

#include "base/failure.hpp"

namespace quorvel::shell {

const EmbeddedAsset* find_asset(std::string_view path) {
  for (const EmbeddedAsset& asset : embedded_assets())
    if (asset.path == path) return &asset;
  return nullptr;
}

std::string decompress(const EmbeddedAsset& asset) {
  std::string bytes(asset.size, '\0');
  // Goes in as the buffer's capacity and comes back as the bytes written, so a result shorter than
  // recorded is caught too.
  std::size_t decoded = bytes.size();
  const auto result = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &decoded,
                                              reinterpret_cast<std::uint8_t*>(bytes.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size)
    throw Failure("PAGE_ASSET_CORRUPT", std::string(asset.path));
  return bytes;
}

}  // namespace quorvel::shell
