// The result capsule on the desktop: the capsule model drawn in a floating window, its countdown on a
// 16 ms main-loop timer, the pointer fed to the model's hit test, and the brand image. The model owns
// every state. `suppress_overlay` is told whenever the capsule starts or stops showing. Without a
// display the model still runs and nothing is drawn. Main-loop thread only.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <gtk/gtk.h>
#include <functional>

#include <memory>
#include <optional>

#include "native/capsule/capsule_model.hpp"
#include "native/presentation/core_callbacks.hpp"
#include "native/presentation/gdk_screens.hpp"
#include "native/presentation/pango_measure.hpp"

namespace quorvel::native {

class FloatingWindow;

// The image cropped to its pixels with alpha above 0; null when it has none or is not an image.
GdkPixbuf* crop_to_opaque(GdkPixbuf* image);

class CapsuleWindow {
 public:
  // The capsule's actions go to `reports`.
  CapsuleWindow(const Clock& clock, PresentationReports reports,
                std::function<std::optional<Screen>()> presentation_screen, std::function<void(bool)> suppress_overlay,
                CapsuleTimings timings = {});
  ~CapsuleWindow();
  CapsuleWindow(const CapsuleWindow&) = delete;
  CapsuleWindow& operator=(const CapsuleWindow&) = delete;

  void update(std::string_view content_json);
  void hide();
  void brand(const std::uint8_t* bytes, std::size_t length);

  const CapsuleModel& model() const { return model_; }
  bool has_brand() const { return brand_ != nullptr; }
  GdkPixbuf* brand_image() const { return brand_; }
  std::optional<GdkRectangle> root_frame() const;
  bool window_shown() const;
  // The GTK window, once it exists.
  GtkWidget* window_widget() const;

 private:
  void ensure_screens();
  // The monitors changed: a visible capsule is laid out again, keeping its width.
  void screens_changed();
  void sync();
  void set_timer(bool on);
  void tick();
  void take_down();
  void draw(cairo_t* cr, double width, double height);

  const PresentationReports reports_;
  std::function<std::optional<Screen>()> presentation_screen_;
  std::function<void(bool)> suppress_overlay_;
  PangoTextMeasure measure_;
  CapsuleModel model_;
  ScreenLayout screens_;
  bool screens_read_ = false;
  std::unique_ptr<FloatingWindow> window_;
  GdkPixbuf* brand_ = nullptr;
  unsigned timer_source_ = 0;
  unsigned long monitors_handler_ = 0;
  unsigned relayout_source_ = 0;
};

}  // namespace quorvel::native
