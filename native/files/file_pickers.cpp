// The file pickers: GTK file choosers run modally on the main-loop thread, the caller waiting.
#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "native/bridge.hpp"
#include "native/presentation/main_loop.hpp"
#include "native/qv.h"

namespace quorvel::native {
namespace {

// The buffer comes from malloc because it leaves through a C interface, so it must be released
// with free, not delete. The extra byte carries the terminator: "[]" takes 3 bytes. Null means the
// allocation failed.
char* copy_text(const std::string& text) {
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// A pattern that matches `extension` in any letter case ("wav" gives "*.[wW][aA][vV]").
std::string any_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (const char c : extension) {
    const char lower = static_cast<char>(g_ascii_tolower(c));
    const char upper = static_cast<char>(g_ascii_toupper(c));
    // Characters without an ASCII case pair are kept as they are, so "mp3" gives "*.[mM][pP]3".
    if (lower == upper) {
      pattern += c;
    } else {
      pattern += '[';
      pattern += lower;
      pattern += upper;
      pattern += ']';
    }
  }
  return pattern;
}

// The new filter carries a floating reference that gtk_file_chooser_add_filter takes over, so
// callers hand it to a chooser and do not unref it.
GtkFileFilter* filter_for(const char* name, const std::vector<std::string>& extensions) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, name);
  for (const auto& extension : extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(extension).c_str());
  return filter;
}

bool valid_utf8(const char* text) { return g_utf8_validate(text, -1, nullptr); }

// Answers a JSON array of paths. Cancelling gives "[]", while null means that GTK is not ready, a
// path was not UTF-8 or memory ran out. One unreadable path voids the whole selection, so the
// caller never gets a silently shortened list.
char* pick_audio_files_on_main() {
  if (!gtk_ready()) return nullptr;
  GtkWidget* dialog = gtk_file_chooser_dialog_new("Open", nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_add_filter(chooser, filter_for("Audio", {"wav", "mp3", "m4a", "aac"}));
  // An explicit array, since a default json value would dump as "null" when nothing is picked.
  nlohmann::json paths = nlohmann::json::array();
  bool failed = false;
  // gtk_dialog_run spins a nested main loop until the user responds, so other main-loop callbacks
  // can run in the meantime.
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* n = names; n != nullptr; n = n->next) {
      const char* path = static_cast<const char*>(n->data);
      // A path that is not UTF-8 cannot be answered faithfully in JSON.
      if (!valid_utf8(path)) failed = true;
      else paths.push_back(path);
    }
    // The list and its strings belong to the caller; the json array holds its own copies by now.
    g_slist_free_full(names, g_free);
  }
  // gtk_dialog_run leaves the dialog alive, so it is destroyed here, after the chooser has been
  // read.
  gtk_widget_destroy(dialog);
  return failed ? nullptr : copy_text(paths.dump());
}

// Takes non-null strings; an empty default_name or extension leaves out that part of the setup.
// The answer is an object whose status is "cancelled", or "selected" together with a path.
char* save_path_on_main(const char* title, const char* default_name, const char* extension) {
  if (!gtk_ready()) return nullptr;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  // The chooser itself asks before accepting an existing file name.
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (*default_name != '\0') gtk_file_chooser_set_current_name(chooser, default_name);
  if (*extension != '\0') {
    // The first filter added is the one initially active. It only narrows the listing: the
    // extension is not appended to a name typed without it.
    gtk_file_chooser_add_filter(chooser, filter_for(extension, {extension}));
    // Other types stay allowed.
    GtkFileFilter* all = gtk_file_filter_new();
    gtk_file_filter_set_name(all, "All files");
    gtk_file_filter_add_pattern(all, "*");
    gtk_file_chooser_add_filter(chooser, all);
  }
  nlohmann::json answer{{"status", "cancelled"}};
  bool failed = false;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    // A null file name leaves the answer as "cancelled".
    if (char* path = gtk_file_chooser_get_filename(chooser)) {
      if (valid_utf8(path)) answer = {{"status", "selected"}, {"path", path}};
      else failed = true;
      g_free(path);
    }
  }
  gtk_widget_destroy(dialog);
  return failed ? nullptr : copy_text(answer.dump());
}

}  // namespace
}  // namespace quorvel::native

extern "C" char* qv_pick_audio_files(void) {
  return quorvel::native::guarded(
      [] {
        char* answer = nullptr;
        // The closure writes to a local by reference, which holds up only because this call waits
        // for it to finish.
        quorvel::native::run_on_main_loop_sync([&] { answer = quorvel::native::pick_audio_files_on_main(); });
        return answer;
      },
      static_cast<char*>(nullptr));
}

extern "C" char* qv_save_import_template_path(const char* title, const char* default_name, const char* extension) {
  // Null is refused here because the dialog code dereferences these pointers; empty strings pass.
  if (title == nullptr || default_name == nullptr || extension == nullptr) return nullptr;
  // GTK expects UTF-8 for the title, the suggested name and the filter label.
  if (!g_utf8_validate(title, -1, nullptr) || !g_utf8_validate(default_name, -1, nullptr) ||
      !g_utf8_validate(extension, -1, nullptr))
    return nullptr;
  return quorvel::native::guarded(
      [&] {
        char* answer = nullptr;
        quorvel::native::run_on_main_loop_sync(
            [&] { answer = quorvel::native::save_path_on_main(title, default_name, extension); });
        return answer;
      },
      static_cast<char*>(nullptr));
}
