// The QR image of a WeChat Pay code URL as the page shows it: a PNG from the native layer, written as
// a "data:image/png;base64," URL. Any thread; one synchronous native call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::account {

// Nothing when the text holds a NUL byte or the native layer made no image.
std::optional<std::string> qr_data_url(std::string_view code_url);

}  // namespace quorvel::account
