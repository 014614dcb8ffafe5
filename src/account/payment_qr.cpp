/*
 * Wraps a native C call that returns an allocated PNG buffer, and frees that buffer after copying
 * it.
 */
#include "src/account/payment_qr.hpp"

#include <span>
#include <vector>

#include "base/base64.hpp"
#include "native/qv.h"

namespace quorvel::account {

std::optional<std::string> qr_data_url(std::string_view code_url) {
  // c_str() would end at an embedded NUL, and the code would carry a shortened URL.
  if (code_url.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(code_url);
  size_t length = 0;
  uint8_t* png = qv_payment_qr_png(text.c_str(), &length);
  if (!png) return std::nullopt;
  const std::vector<std::uint8_t> bytes(png, png + length);
  qv_free_bytes(png);
  return "data:image/png;base64," + base64::encode(std::span(bytes));
}

}  // namespace quorvel::account
