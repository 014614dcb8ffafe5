// Window images as the capture handles them: scaling to the size asked for (each output pixel the
// mean of the source pixels it covers), JPEG encoding through libjpeg-turbo and the greyscale
// portable-graymap form handed to text recognition. Pure; any thread.
#pragma once

#include <optional>
#include <string>

#include "native/context/capture_desktop.hpp"

namespace quorvel::native {

// `image` at `width` × `height` (both at least 1); the image itself when it already has that size.
WindowImage scale_image(const WindowImage& image, int width, int height);

// A baseline JPEG file of `image` at `quality` (0 to 1, as a compression factor); empty when the
// image is empty or the encoder fails.
std::string encode_jpeg(const WindowImage& image, double quality);

// The RGB pixels of a JPEG file, or nothing when it does not decode (tests read our files back).
std::optional<WindowImage> decode_jpeg(std::string_view jpeg);

// A binary PGM (P5) file of the image's luma.
std::string graymap(const WindowImage& image);

}  // namespace quorvel::native
