// Base64 in the standard alphabet with padding and no line breaks. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::native {

std::string base64(std::string_view bytes);

}  // namespace quorvel::native
