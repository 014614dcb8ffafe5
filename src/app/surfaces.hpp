// What the settings and style commands reach besides the shortcut engine and the session state: the
// tray menu, the recording overlay, the permission probes, the history list's target applications
// and the page's asset scope. Each is an interface the window shell and the native layer implement; the
// stand-ins below serve until they exist.
// Implementations are thread-safe and never fail towards the caller.
#pragma once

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

class PermissionProbe {
 public:
  virtual ~PermissionProbe() = default;
  virtual bool accessibility() = 0;
  // Whether the key listener actually receives events.
  virtual bool input_monitoring_effective() = 0;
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

// The desktop this runs on asks no permission for accessibility or for listening to keys.
class UngatedPermissions final : public PermissionProbe {
 public:
  bool accessibility() override { return true; }
  bool input_monitoring_effective() override { return true; }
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
