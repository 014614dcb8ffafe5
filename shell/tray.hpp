// The tray icon of the GTK shell: an Ayatana AppIndicator (a StatusNotifierItem with its menu over
// com.canonical.dbusmenu) with id "quorvel", title "阔维" and the five items of the tray menu,
// labelled in English or Chinese. The indicator reports no left click; its secondary activation is
// the first item ("show"). A chosen item's id goes to `chosen`. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

namespace quorvel::shell {

class Tray {
 public:
  Tray(bool english, std::function<void(std::string_view item)> chosen);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Sets the labels of the five items to the chosen language.
  void relabel(bool english);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quorvel::shell
