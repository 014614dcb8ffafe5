// The capsule's brand image: decoded from PNG bytes and cropped to its visible pixels; an image
// without any is not kept, and once one is kept later ones are ignored.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <vector>

#include "native/capsule/capsule_window.hpp"

namespace quorvel::native {
namespace {

// A transparent PNG of `width` × `height` with an opaque block.
std::vector<std::uint8_t> png_with_block(int width, int height, int x, int y, int w, int h) {
  GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  gdk_pixbuf_fill(image, 0x00000000);
  // A zero width or height leaves the image fully transparent, which is how the tests ask for one
  // without visible pixels.
  if (w > 0 && h > 0) {
    // A sub-pixbuf shares its parent's pixels, so filling it paints the block into the image
    // itself.
    GdkPixbuf* block = gdk_pixbuf_new_subpixbuf(image, x, y, w, h);
    gdk_pixbuf_fill(block, 0x3366FFFF);
    g_object_unref(block);
  }
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(image, &buffer, &size, "png", nullptr, nullptr);
  g_object_unref(image);
  // Copied into the vector before g_free, because GLib allocated the buffer.
  std::vector<std::uint8_t> bytes(buffer, buffer + size);
  g_free(buffer);
  return bytes;
}

GdkPixbuf* decode(const std::vector<std::uint8_t>& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
  // Closing tells the loader that the data is complete, so it comes before the image is fetched.
  gdk_pixbuf_loader_close(loader, nullptr);
  // The loader owns the image, so an extra reference keeps it alive after the loader is released.
  // The caller must drop that reference.
  GdkPixbuf* image = GDK_PIXBUF(g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader)));
  g_object_unref(loader);
  return image;
}

TEST(CapsuleBrand, CroppedToTheVisiblePixels) {
  // The block lies away from every edge, so the expected 20 × 12 requires cropping on all four
  // sides.
  GdkPixbuf* image = decode(png_with_block(64, 40, 10, 5, 20, 12));
  GdkPixbuf* cropped = crop_to_opaque(image);
  ASSERT_NE(cropped, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(cropped), 20);
  EXPECT_EQ(gdk_pixbuf_get_height(cropped), 12);
  g_object_unref(cropped);
  g_object_unref(image);

  GdkPixbuf* empty = decode(png_with_block(16, 16, 0, 0, 0, 0));
  EXPECT_EQ(crop_to_opaque(empty), nullptr);
  g_object_unref(empty);
}

TEST(CapsuleBrand, TheFirstVisibleImageIsKept) {
  // The capsule is given no screen, since keeping a brand image does not need one.
  CapsuleWindow capsule(
      Clock::system(), PresentationReports{}, [] { return std::optional<Screen>(); }, [](bool) {});
  const std::uint8_t garbage[] = {1, 2, 3, 4};
  capsule.brand(garbage, sizeof garbage);
  EXPECT_FALSE(capsule.has_brand());
  const auto transparent = png_with_block(8, 8, 0, 0, 0, 0);
  capsule.brand(transparent.data(), transparent.size());
  EXPECT_FALSE(capsule.has_brand()) << "an image without visible pixels keeps nothing";
  const auto visible = png_with_block(8, 8, 2, 2, 3, 3);
  capsule.brand(visible.data(), visible.size());
  // Fatal, because the next line reads the image's width.
  ASSERT_TRUE(capsule.has_brand());
  EXPECT_EQ(gdk_pixbuf_get_width(capsule.brand_image()), 3);
  // Its visible part is 8 wide, so a replaced image would show up as 8 instead of 3.
  const auto later = png_with_block(8, 8, 0, 0, 8, 8);
  capsule.brand(later.data(), later.size());
  EXPECT_EQ(gdk_pixbuf_get_width(capsule.brand_image()), 3) << "the kept image stays";
}

}  // namespace
}  // namespace quorvel::native
