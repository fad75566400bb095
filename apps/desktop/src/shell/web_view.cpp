#include "web_view.h"

#include <libsoup/soup.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "call_message.h"
#include "content_policy.h"
#include "pages.h"
#include "shell/acceleration.h"
#include "shell/page_bridge.h"
#include "shell/page_link.h"

namespace velmora::desktop {

namespace {

constexpr std::string_view page_origin = "velmora://app/";

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Page* found = find_page(path);
  if (!found) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page: %s", path);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const Page& page = *found;
  // The bytes stay cached for the whole run, so the stream may borrow them.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(page.bytes.data(), page.bytes.size(), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.bytes.size()));
  // Once headers are set, the content type must be among them, or WebKit
  // drops it and refuses the style sheets.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", std::string(page.content_type).c_str());
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(content_policy()).c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(page.content_type).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

struct ViewLink {
  Bridge* bridge;
  WebKitWebView* view;
  std::shared_ptr<PageLink> link;
  std::shared_ptr<HeadStart> head_start;
};

bool from_our_pages(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && std::string_view(uri).starts_with(page_origin);
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* view_link = static_cast<ViewLink*>(data);
  if (!from_our_pages(view_link->view)) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  g_autofree char* raw = jsc_value_to_string(value);
  auto call = read_call(raw);
  if (!call) return;  // nothing to address an answer to
  const std::uint64_t id = call->id;

  auto link = view_link->link;
  const std::uint64_t page = link->page();
  ChannelResolver channels = [link](std::uint64_t handle) { return link->channel(handle); };
  Settle settle = [link, page, id](Outcome outcome) {
    const bool ok = outcome.has_value();
    Value answer = ok ? std::move(*outcome) : Value(outcome.error());
    std::string text;
    try {
      text = answer.dump();
    } catch (const nlohmann::json::exception&) {
      text = nlohmann::json(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
                 .dump();
    }
    link->post(page, PageLink::answer(id, ok, text));
  };
  // A call is never left unsettled: an unreadable name is refused.
  if (!call->name) {
    settle(std::unexpected(std::move(call->name.error())));
    return;
  }
  const auto command = std::move(*call->name);
  const auto args = call->args;
  if (view_link->head_start && view_link->head_start->claim(command, args, channels, settle)) return;
  view_link->bridge->invoke(command, args, std::move(channels), std::move(settle));
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // The window shows Velmora's pages only; a link elsewhere, or an empty
  // page, must not replace them (there is no way back from either).
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri ||
      !std::string_view(uri).starts_with(page_origin)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document has its own calls and channels; answers meant for the
  // previous one are dropped.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<ViewLink*>(data)->link->next_page();
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  // The document is gone with its process: nothing still queued or still to
  // come for it (a reply's pieces, a call's answer) may reach the next one.
  static_cast<ViewLink*>(data)->link->next_page();
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  // Going back or reloading would throw away the chats of this run.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* it = items; it; it = it->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(it->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
      case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
      case WEBKIT_CONTEXT_MENU_ACTION_STOP:
      case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
        webkit_context_menu_remove(menu, item);
        break;
      default:
        break;
    }
  }
  g_list_free(items);
  return webkit_context_menu_get_n_items(menu) == 0;
}

}  // namespace

void prepare_web_processes() {
  // JavaScriptCore lets a heap reach 32 MiB before its first full collection,
  // and nothing collects an idle heap: after a few replies the web process
  // would sit 25 to 40 MiB above its fresh size for as long as the window
  // stays idle. Collections of a heap this small take about a millisecond.
  // A value the user set is kept.
  g_setenv("JSC_largeHeapSize", "8388608", FALSE);
}

WebKitSettings* make_view_settings() {
  const auto policy = choose_acceleration() == Acceleration::never
                          ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                          : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  return webkit_settings_new_with_settings("hardware-acceleration-policy", policy,
                                           // One document for the whole run: nothing
                                           // to go back to, so keep no page in reserve.
                                           "enable-page-cache", FALSE, nullptr);
}

WebKitWebContext* make_web_context(const std::optional<std::filesystem::path>& data_dir,
                                   bool allow_automation) {
  // Web storage lives in the data folder; WebKit's caches (and its HSTS
  // list, which it would otherwise drop beside our files) in the cache folder.
  const auto cache_dir = std::filesystem::path(g_get_user_cache_dir()) / "app.velmora.desktop";
  WebKitWebsiteDataManager* data =
      data_dir ? webkit_website_data_manager_new(
                     "base-data-directory", (*data_dir / "webkit").c_str(),
                     "base-cache-directory", (cache_dir / "webkit").c_str(), nullptr)
               : webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, page_scheme, serve_page, nullptr, nullptr);
  // Secure and CORS-enabled, never local: local breaks module scripts and
  // the pages need a secure context for storage and dialogs.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, page_scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, page_scheme);
  // Not the document viewer's model: it keeps no resource that nothing uses
  // at this moment, so the fonts the page fetches ahead of its first layout
  // were dropped and fetched again when the layout asked for them.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_WEB_BROWSER);
  if (allow_automation) webkit_web_context_set_automation_allowed(context, TRUE);
  return context;
}

WebKitWebView* make_web_view(WebKitWebContext* context, Bridge& bridge, bool automation,
                             std::shared_ptr<HeadStart> head_start) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(
      page_bridge_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = make_view_settings();
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "settings", settings, "user-content-manager", content,
                                            "is-controlled-by-automation", automation, nullptr));
  g_object_unref(settings);
  g_object_unref(content);

  auto* view_link = new ViewLink{&bridge, view, nullptr, std::move(head_start)};
  view_link->link = PageLink::create([view](const std::string& messages) {
    // The values travel as an argument of a script whose text never changes.
    // A script text of its own for each value (the value written into it)
    // would be compiled anew every time, and the web process kept about
    // 1.5 MiB per streamed reply of those compilations for good.
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert_value(&dict, "messages", g_variant_new_string(messages.c_str()));
    // WebKit only borrows the arguments: a floating reference handed to it
    // would never be released, and with it a copy of every batch.
    GVariant* args = g_variant_ref_sink(g_variant_dict_end(&dict));
    webkit_web_view_call_async_javascript_function(view, page_receive_script, -1, args, nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
    g_variant_unref(args);
  });
  g_object_set_data_full(G_OBJECT(view), "velmora-link", view_link, [](gpointer data) {
    auto* vl = static_cast<ViewLink*>(data);
    vl->link->close();
    delete vl;
  });
  g_signal_connect(content, "script-message-received::velmora", G_CALLBACK(on_message), view_link);
  webkit_user_content_manager_register_script_message_handler(content, "velmora");
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), view_link);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), view_link);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  return view;
}

}  // namespace velmora::desktop
