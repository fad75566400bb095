#include "shell/app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "commands.h"
#include "paths.h"
#include "shell/head_start.h"
#include "shell/reopen.h"
#include "shell/save_dialog.h"
#include "shell/web_view.h"
#include "state.h"

namespace velmora::desktop {

namespace {

constexpr const char* app_name = "Velmora";
constexpr int initial_width = 960, initial_height = 640;
constexpr int minimum_width = 520, minimum_height = 480;
// How often, and how far apart in microseconds, a launch tries again to
// register while another instance is ending: 2 s in all.
constexpr int kRegisterAttempts = 20;
constexpr gulong kRegisterPause = 100000;
// The first screen waits for the setup inspection; it starts while GTK and
// WebKit start, and the page's first request takes its answer if it comes
// within this time (the figures it reports are as good as new by then).
constexpr auto kHeadStartFresh = std::chrono::seconds(10);

struct Shell {
  State* state;
  Bridge* bridge;
  bool automation = false;
  std::function<void()> after_exit;
  std::shared_ptr<HeadStart> head_start = nullptr;
  GtkApplication* app = nullptr;
  WebKitWebContext* context = nullptr;
  GtkWidget* window = nullptr;
};

GtkWidget* open_window(Shell& shell, bool controlled_by_automation) {
  WebKitWebView* view =
      make_web_view(shell.context, *shell.bridge, controlled_by_automation, shell.head_start);
  GtkWidget* window = gtk_application_window_new(shell.app);
  gtk_widget_set_name(window, "main");
  gtk_window_set_title(GTK_WINDOW(window), app_name);
  gtk_window_set_default_size(GTK_WINDOW(window), initial_width, initial_height);
  // The window manager keeps the window at least this large.
  gtk_widget_set_size_request(GTK_WIDGET(view), minimum_width, minimum_height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // A page's window.close() (and WebDriver's) closes the window.
  g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
  reopen_on_web_process_end(view, GTK_WINDOW(window), shell.app, *shell.state);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* window, gpointer data) {
                     auto* s = static_cast<Shell*>(data);
                     // The web process would otherwise linger for a second or
                     // more after Velmora, until it noticed we were gone.
                     if (GtkWidget* view = gtk_bin_get_child(GTK_BIN(window)); WEBKIT_IS_WEB_VIEW(view)) {
                       webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(view));
                     }
                     s->window = nullptr;
                     if (s->automation) g_application_release(G_APPLICATION(s->app));
                   }),
                   &shell);
  webkit_web_view_load_uri(view, start_page);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(GTK_WIDGET(view));
  shell.window = window;
  return window;
}

void on_activate(GtkApplication*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  if (shell.window) {
    gtk_window_present(GTK_WINDOW(shell.window));  // a second launch shows the one window
    return;
  }
  // Under WebDriver the window is made when the session asks for it.
  if (!shell.automation) open_window(shell, false);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "velmora");
  webkit_application_info_set_version(info, VELMORA_VERSION_MAJOR, VELMORA_VERSION_MINOR, VELMORA_VERSION_PATCH);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                     auto& shell = *static_cast<Shell*>(data);
                     if (shell.window) {
                       return WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(shell.window)));
                     }
                     GtkWidget* window = open_window(shell, true);
                     return WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
                   }),
                   data);
}

void on_startup(GtkApplication*, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  shell.context = make_web_context(app_data_dir(), shell.automation);
  if (shell.automation) {
    // Keep running until the session has made its window; the driver would
    // otherwise see the application end before it starts.
    g_application_hold(G_APPLICATION(shell.app));
    g_signal_connect(shell.context, "automation-started", G_CALLBACK(on_automation_started), data);
  }
}

// Gives up the application's name on the session bus, so that a launch made
// while this one ends becomes the running instance itself instead of
// handing over to one that is going away. Sent without waiting.
void release_name(Shell& shell) {
  if (shell.automation) return;  // each automated instance is nameless
  GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(shell.app));
  if (!bus) return;
  g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "ReleaseName", g_variant_new("(s)", app_identifier), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  g_dbus_connection_flush(bus, nullptr, nullptr, nullptr);
}

// The exit hook: the engine must not outlive the application. A running
// download is left as it is; its partial file stays for a later resume.
void on_shutdown(GtkApplication* app, gpointer data) {
  auto& shell = *static_cast<Shell*>(data);
  // Off the screen first: after a signal the window is still up, and after a
  // close its removal may still sit in the display connection's buffer.
  GList* windows = g_list_copy(gtk_application_get_windows(app));
  for (GList* w = windows; w; w = w->next) gtk_widget_destroy(GTK_WIDGET(w->data));
  g_list_free(windows);
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
  release_name(shell);
  // Cancels an engine start in progress and stops the server; returns within
  // the server's stop grace at worst.
  shell.state->session.shutdown();
  if (shell.after_exit) shell.after_exit();
}

// A launch that finds another instance asks it for its actions. An instance
// that is just ending never answers (it gave up its name a moment before, or
// does so now), so that question fails; asked again shortly after, the name
// is free and this launch becomes the running instance.
bool register_application(GtkApplication* app, GError** error) {
  for (int attempt = 1;; ++attempt) {
    if (g_application_register(G_APPLICATION(app), nullptr, error)) return true;
    if (attempt == kRegisterAttempts || (*error)->domain != G_DBUS_ERROR) return false;
    g_clear_error(error);
    g_usleep(kRegisterPause);
  }
}

gboolean quit_on_signal(gpointer data) {
  g_application_quit(G_APPLICATION(static_cast<Shell*>(data)->app));
  return G_SOURCE_CONTINUE;
}

// Takes --automation (WebDriver may drive the window) out of the arguments,
// which GTK must not see; says whether it was there.
bool take_automation_flag(int& argc, char** argv) {
  bool automation = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") {
      automation = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  return automation;
}

// Names the program and opens the display; says why on stderr when it cannot.
bool start_gtk(int& argc, char**& argv) {
  g_set_prgname(app_identifier);
  g_set_application_name(app_name);
  GError* error = nullptr;
  if (!gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &error)) {
    std::fprintf(stderr, "could not start Velmora: %s\n",
                 error ? error->message : "cannot open the display");
    if (error) g_error_free(error);
    return false;
  }
  // Installed with the desktop entry; without it the window manager's default.
  gtk_window_set_default_icon_name(app_identifier);
  return true;
}

// Under WebDriver each session is its own instance; otherwise a second
// launch brings the running window forward.
void make_application(Shell& shell) {
  shell.app = gtk_application_new(
      app_identifier, shell.automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(shell.app, "startup", G_CALLBACK(on_startup), &shell);
  g_signal_connect(shell.app, "activate", G_CALLBACK(on_activate), &shell);
  g_signal_connect(shell.app, "shutdown", G_CALLBACK(on_shutdown), &shell);
  // Without these the exit hook never runs on a termination request.
  g_unix_signal_add(SIGTERM, quit_on_signal, &shell);
  g_unix_signal_add(SIGINT, quit_on_signal, &shell);
}

}  // namespace

int run_application(int argc, char** argv, std::function<void()> after_exit) {
  prepare_web_processes();
  std::signal(SIGPIPE, SIG_IGN);
  const bool automation = take_automation_flag(argc, argv);
  if (!start_gtk(argc, argv)) return 1;

  // The records exist before any command can arrive and outlive every call.
  static State state;
  static Bridge bridge;
  install_commands(bridge, state, choose_save_path);

  Shell shell{&state, &bridge, automation, std::move(after_exit)};
  make_application(shell);
  // Registering here rather than inside run lets a failure (a broken session
  // bus, say) end with our message instead of GLib's.
  GError* error = nullptr;
  if (!register_application(shell.app, &error)) {
    std::fprintf(stderr, "could not start Velmora: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  // A second launch only hands over to the running window.
  if (!g_application_get_is_remote(G_APPLICATION(shell.app))) {
    shell.head_start = HeadStart::begin(bridge, "inspect", "progress", kHeadStartFresh);
  }
  // Our own flags are not GApplication's.
  int status = g_application_run(G_APPLICATION(shell.app), 1, argv);
  g_object_unref(shell.app);
  std::fflush(stdout);
  std::fflush(stderr);
  // Task threads may still be running a download; it ends with the process
  // and its partial file stays for a later resume.
  std::_Exit(status);
}

}  // namespace velmora::desktop
