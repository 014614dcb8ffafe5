// What the settings and style commands reach besides the shortcut engine and the session state: the
// tray menu, the recording overlay, the permission probes, the history list's target applications
// and the page's asset scope. Each is an interface the window shell and the native layer implement; the
// stand-ins below serve until they exist.
// Implementations are thread-safe and never fail towards the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "src/styles/styles.hpp"

namespace quorvel {

class TrayMenu {
 public:
  virtual ~TrayMenu() = default;
  // Relabels the five menu items (later, on the main thread), in English or in Chinese.
  virtual void relabel(bool english) = 0;
};

class OverlayConfiguration {
 public:
  virtual ~OverlayConfiguration() = default;
  // Hands the overlay its configuration (a JSON object text; it takes showIdleAnchor,
  // overlayPlacements, uiLanguage and overlayShortcut from it).
  virtual void configure(std::string_view json_text) = 0;
};

// The desktop's permission probes and requests, as the native layer answers them. Probes never
// prompt; requests may. Any thread, without the session-state mutex held.
class PermissionProbe {
 public:
  virtual ~PermissionProbe() = default;
  // The input-monitoring status bits (QV_INPUT_MONITORING_*), starting the key tap only when
  // `allow_tap_start`.
  virtual std::uint32_t input_monitoring_status(bool allow_tap_start) = 0;
  virtual bool input_monitoring() = 0;
  virtual bool accessibility() = 0;
  // 0 not determined, 1 authorised, 2 denied or restricted.
  virtual std::int32_t microphone_status() = 0;
  virtual bool screen_recording() = 0;
  // True when access is granted afterwards.
  virtual bool request_input_monitoring() = 0;
  virtual bool request_accessibility() = 0;
  // The answer arrives later as the native input event of the microphone.
  virtual void request_microphone() = 0;
  virtual void request_screen_recording() = 0;
  // Opens the desktop's settings of pane 0 (input monitoring), 1 (accessibility) or 2 (microphone).
  virtual bool open_settings(std::int32_t pane) = 0;
};

class HistoryTargets {
 public:
  virtual ~HistoryTargets() = default;
  // The target application of every history record, newest first (nothing for a record without
  // one). Throws the history store's read failures.
  virtual std::vector<std::optional<styles::AppIdentity>> target_applications() = 0;
};

class AssetScope {
 public:
  virtual ~AssetScope() = default;
  // Lets the page load exactly the file at `path` (its glob characters escaped) and tells the
  // scope's listeners; false when the scope refuses it.
  virtual bool allow_file(const std::filesystem::path& path) = 0;
};

class NoTray final : public TrayMenu {
 public:
  void relabel(bool) override {}
};

class NoOverlay final : public OverlayConfiguration {
 public:
  void configure(std::string_view) override {}
};

// Without a window shell no page loads local files, so there is nothing to refuse.
class UnscopedAssets final : public AssetScope {
 public:
  bool allow_file(const std::filesystem::path&) override { return true; }
};

// Nothing in the program writes history records yet.
class NoHistoryTargets final : public HistoryTargets {
 public:
  std::vector<std::optional<styles::AppIdentity>> target_applications() override { return {}; }
};

}  // namespace quorvel
