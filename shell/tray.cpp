/*
 * Puts an indicator icon with a menu on the desktop and reports the chosen item. The constructor
 * builds one widget for each entry of kTrayItems and tags it with the entry's id; on_activate
 * reads the tag and passes it to the callback held in the State. The widgets are kept in table
 * order, which relabel relies on to match texts to them.
 */
#include "shell/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>
#include <vector>

#include "src/app/tray_actions.hpp"

namespace quorvel::shell {
namespace {

// No window icon is configured: the themed microphone stands for the application.
constexpr const char* kTrayIconName = "audio-input-microphone";
constexpr const char* kItemIdKey = "quorvel-item-id";

}  // namespace

struct Tray::State {
  std::function<void(std::string_view)> chosen;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  // Borrowed pointers: the menu owns the widgets.
  std::vector<GtkWidget*> items;  // in the order of kTrayItems
};

namespace {

void on_activate(GtkMenuItem* item, gpointer data) {
  auto& state = *static_cast<Tray::State*>(data);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  if (id && state.chosen) state.chosen(id);
}

std::string label_of(const TrayItem& item, bool english) { return std::string(english ? item.english : item.chinese); }

}  // namespace

Tray::Tray(bool english, std::function<void(std::string_view item)> chosen) : state_(std::make_unique<State>()) {
  state_->chosen = std::move(chosen);
  // A new menu has a floating reference; sinking it makes it this object's own, given back in the
  // destructor.
  state_->menu = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
  for (const TrayItem& item : kTrayItems) {
    GtkWidget* widget = gtk_menu_item_new_with_label(label_of(item, english).c_str());
    // Stored as a bare pointer and read back as a C string, so the ids must end in NUL and outlive
    // the menu.
    g_object_set_data(G_OBJECT(widget), kItemIdKey, const_cast<char*>(item.id.data()));
    g_signal_connect(widget, "activate", G_CALLBACK(on_activate), state_.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(state_->menu), widget);
    gtk_widget_show(widget);
    state_->items.push_back(widget);
  }
  state_->indicator =
      app_indicator_new(std::string(kTrayId).c_str(), kTrayIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(state_->indicator, std::string(kTrayTooltip).c_str());
  app_indicator_set_menu(state_->indicator, GTK_MENU(state_->menu));
  // front() needs at least one item in the table.
  app_indicator_set_secondary_activate_target(state_->indicator, state_->items.front());
  app_indicator_set_status(state_->indicator, APP_INDICATOR_STATUS_ACTIVE);
}

Tray::~Tray() {
  if (state_->indicator) {
    app_indicator_set_status(state_->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(state_->indicator);
  }
  if (state_->menu) {
    // Destroyed while the State still exists, since the items' handlers point to it.
    gtk_widget_destroy(state_->menu);
    g_object_unref(state_->menu);
  }
}

void Tray::relabel(bool english) {
  for (std::size_t i = 0; i < kTrayItems.size() && i < state_->items.size(); ++i)
    gtk_menu_item_set_label(GTK_MENU_ITEM(state_->items[i]), label_of(kTrayItems[i], english).c_str());
}

}  // namespace quorvel::shell
