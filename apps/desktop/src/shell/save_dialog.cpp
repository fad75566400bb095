#include "shell/save_dialog.h"

#include <gtk/gtk.h>

#include <memory>
#include <utility>

namespace velmora::desktop {

namespace {

struct Pending {
  std::function<void(std::optional<std::string>)> chosen;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (g_autofree char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) path = file;
  }
  g_object_unref(dialog);
  pending->chosen(std::move(path));
}

}  // namespace

void choose_save_path(std::string title, std::string suggested_name,
                      std::function<void(std::optional<std::string>)> chosen) {
  GtkWindow* parent = nullptr;
  if (auto* app = GTK_APPLICATION(g_application_get_default())) parent = gtk_application_get_active_window(app);
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS)) {
    gtk_file_chooser_set_current_folder(chooser, documents);
  }
  gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), new Pending{std::move(chosen)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace velmora::desktop
