#include "shell/reopen.h"

#include <memory>

#include "shell/web_view.h"

namespace velmora::desktop {

bool ReopenBudget::take(Clock::time_point now) {
  while (!taken_.empty() && now - taken_.front() >= window_) taken_.pop_front();
  if (static_cast<int>(taken_.size()) >= most_) return false;
  taken_.push_back(now);
  return true;
}

namespace {

struct Watch {
  GtkWindow* window;
  GtkApplication* app;
  State* state;
  ReopenBudget budget;
  GtkWidget* dialog = nullptr;
};

void reopen(WebKitWebView* view, State& state) {
  state.reopened.fetch_add(1);
  webkit_web_view_load_uri(view, start_page);
}

void ask_to_quit(Watch& watch) {
  if (watch.dialog) return;
  GtkWidget* dialog = gtk_message_dialog_new(
      watch.window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_ERROR,
      GTK_BUTTONS_NONE, "Velmora's window keeps closing unexpectedly.");
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(dialog),
      "It was reopened three times in the last minute. Chats from this session could not be "
      "recovered. You can quit Velmora or try once more.");
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Try again", GTK_RESPONSE_REJECT, "Quit",
                         GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  watch.dialog = dialog;
  // Answered through the signal, not gtk_dialog_run: no nested main loop.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, int response, gpointer data) {
                     auto* watch = static_cast<Watch*>(data);
                     watch->dialog = nullptr;
                     gtk_widget_destroy(GTK_WIDGET(dialog));
                     if (response == GTK_RESPONSE_ACCEPT) {
                       g_application_quit(G_APPLICATION(watch->app));
                       return;
                     }
                     if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(watch->window));
                         WEBKIT_IS_WEB_VIEW(child)) {
                       reopen(WEBKIT_WEB_VIEW(child), *watch->state);
                     }
                   }),
                   &watch);
  gtk_widget_show(dialog);
}

void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  // Ending it ourselves is how the window closes; nothing to recover.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto& watch = *static_cast<Watch*>(data);
  // Nobody is left to read the reply; the engine itself stays up for the
  // reloaded page.
  watch.state->session.trigger_turn();
  if (watch.budget.take(ReopenBudget::Clock::now())) {
    reopen(view, *watch.state);
  } else {
    ask_to_quit(watch);
  }
}

}  // namespace

void reopen_on_web_process_end(WebKitWebView* view, GtkWindow* window, GtkApplication* app,
                               State& state) {
  auto* watch = new Watch{window, app, &state, ReopenBudget{}};
  g_object_set_data_full(G_OBJECT(view), "velmora-reopen", watch,
                         [](gpointer data) {
                           auto* watch = static_cast<Watch*>(data);
                           if (watch->dialog) gtk_widget_destroy(watch->dialog);
                           delete watch;
                         });
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated), watch);
}

}  // namespace velmora::desktop
