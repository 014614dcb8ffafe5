// The page's files, compressed into the program when it was built (tools/page/embed_assets.mjs):
// the table, the look-up by path and the brotli decoding, and the shell's start-up script.
// Read-only and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::shell {

struct EmbeddedAsset {
  std::string_view path;  // relative, "/"-separated: "index.html", "assets/index-BjtZ7yZT.js"
  std::string_view mime;
  std::span<const std::uint8_t> compressed;  // brotli
  std::size_t size;                          // decompressed
};

std::span<const EmbeddedAsset> embedded_assets();

// The asset at `path` (relative, without a leading "/"), or null.
const EmbeddedAsset* find_asset(std::string_view path);

// The decompressed bytes; "PAGE_ASSET_CORRUPT" when they do not decode to the recorded size.
std::string decompress(const EmbeddedAsset& asset);

// The window shell's own start-up script (shell/startup_script.js), run before the page's script,
// and its SHA-256 in the form the page's policy lists it ("'sha256-<base64>'").
std::string_view startup_script();
std::string_view startup_script_hash();

}  // namespace quorvel::shell
