// Windows, webviews, the program's URI scheme and the page bridge over WebKitGTK.

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <boost/asio/post.hpp>

#include <cmath>
#include <cstdio>
#include <string>

#include "framework/core.hpp"
#include "framework/js_text.hpp"

namespace vorn::fw::detail {

namespace {

constexpr std::string_view kTarget = "vorn_desktop_lib::framework";
// Must equal the detail after "::" in the script-message signal that create_window connects, or
// page messages reach no handler.
constexpr const char* kHandlerName = "vorn";

// Owns one GObject reference; releases it on the thread that destroys the holder.
struct ObjectRef {
  // Takes over a reference the caller already owns and adds none, which suits JSC getters that
  // return a new reference.
  explicit ObjectRef(gpointer owned) : object(owned) {}
  // The source is emptied so that the reference is released once.
  ObjectRef(ObjectRef&& other) noexcept : object(other.object) { other.object = nullptr; }
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
  ~ObjectRef() {
    if (object != nullptr) g_object_unref(object);
  }
  gpointer object;
};

// Takes ownership of text allocated by GLib. Null gives an empty string, and g_free accepts null.
std::string to_string_and_free(char* text) {
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// ---- the program's scheme ----

std::string request_path(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return "/";
  const auto path_start = uri.find('/', scheme_end + 3);
  if (path_start == std::string_view::npos) return "/";
  auto path = uri.substr(path_start);
  if (const auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  return std::string(path);
}

// Hands the response to WebKit as a stream over its body. The caller keeps its own reference to
// the request and must call this on the main thread.
void finish_request(WebKitURISchemeRequest* request, AssetResponse response) {
  // The body moves to the heap because WebKit may read the stream after this function has
  // returned. GBytes points into this string without copying and deletes it when its last
  // reference goes.
  auto* body = new std::string(std::move(response.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* reply =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    // The content type has a setter of its own on the response, so it is set there as well as
    // being added to the headers. The comparison ignores case, so "content-type" matches too.
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(reply, value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, reply);
  // These drop the references made here; the stream holds the bytes and WebKit holds the response
  // for as long as they need them.
  g_object_unref(reply);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Serves one request in three steps: the path is read on the main thread, the asset is produced on
// the blocking pool, and the answer is finished on the main thread. The assets callback must
// therefore be callable from a pool thread, and from several at once when that pool has more than
// one.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<Core*>(data);
  if (!core->config.assets) {
    finish_request(request, AssetResponse{404, {{"Content-Type", "text/plain"}}, "not found"});
    return;
  }
  // Assets are produced on the blocking pool (decompression can take a while);
  // the answer goes back to WebKit on the main thread.
  std::string path = request_path(webkit_uri_scheme_request_get_uri(request));
  // Keeps the request alive across both thread changes; the matching unref follows finish_request
  // in the posted step.
  g_object_ref(request);
  // A weak handle, so that a queued asset job does not prolong the life of the application's core.
  std::weak_ptr<Core> weak = core->shared_from_this();
  boost::asio::post(core->runtime->blocking(), [weak, path = std::move(path), request] {
    auto core_now = weak.lock();
    if (!core_now) return;  // shutting down: the request object is left to the exiting process
    auto response = std::make_shared<AssetResponse>(core_now->config.assets(path));
    core_now->main_queue.post([request, response]() mutable {
      finish_request(request, std::move(*response));
      g_object_unref(request);
    });
  });
}

// ---- navigation: the page never leaves the program's own scheme ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  // Responses are left to WebKit's default handling. Returning here also keeps the cast below
  // valid, since a response decision is not a navigation decision.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string prefix = state->core->config.scheme + ":";
  const bool own = uri != nullptr && std::string_view(uri).starts_with(prefix);
  // A request for a new window is refused even for the program's own scheme; windows come from
  // create_window.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !own) {
    state->core->log(kTarget, LogLevel::warn, std::string("navigation refused: ") + (uri != nullptr ? uri : ""));
    webkit_policy_decision_ignore(decision);
    // TRUE tells WebKit that the decision has been made here, so its default handling does not run
    // after the ignore.
    return TRUE;
  }
  return FALSE;
}

// Clearing waits for the commit, not the start of the load: a navigation that is refused or fails
// before then leaves the current page in place, and its listeners must go on working.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document has no listeners of the old one.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<WindowState*>(data)->listeners.clear();
}

// The window's caption follows the page's title; a page without one leaves the
// configured title.
void on_title_changed(GObject* view, GParamSpec*, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  // The signal is connected before create_window stores the window, so a title change can find
  // none.
  if (state->window == nullptr) return;
  const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
  const bool has_title = title != nullptr && *title != '\0';
  gtk_window_set_title(state->window, has_title ? title : state->config.title.c_str());
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  static_cast<WindowState*>(data)->core->log(
      kTarget, LogLevel::warn, std::string("page load failed: ") + (uri != nullptr ? uri : "") + ": " +
                                   (error != nullptr ? error->message : ""));
  // The failure is just logged; FALSE lets WebKit go on with its own handling of it.
  return FALSE;
}

// Logs why the page's process ended. Nothing here reloads the page.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  static_cast<WindowState*>(data)->core->log(
      kTarget, LogLevel::error,
      std::string("the web process ended: ") +
          (reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed"
           : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                                                               : "terminated by the program"));
}

// ---- page to host ----

Reply make_reply(Core& core, WebKitScriptMessageReply* reply, JSCContext* context) {
  // WebKit's reply and the context are needed after the signal handler returns, because a command
  // may answer later. Each gets a reference here, which the posted step releases.
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  std::weak_ptr<Core> weak = core.shared_from_this();
  // Copies of the callback share this pair, so they all name the same two references. Destroying
  // the pair does not release them; that is done explicitly after the answer.
  auto target = std::make_shared<std::pair<WebKitScriptMessageReply*, JSCContext*>>(reply, context);
  // May run on any thread, so it builds just the text here and leaves everything that touches JSC
  // or WebKit to the main queue.
  return Reply([weak, target](Reply::Kind kind, std::string answer) {
    auto core_now = weak.lock();
    if (!core_now) return;  // the page is gone with the application
    // The page reads the first character: "1" a JSON value, "0" a JSON error,
    // "2" raw bytes in base64.
    std::string text;
    // Base64 is needed because the value is made from a zero-terminated string, where raw bytes
    // could end the text early or be invalid UTF-8. The bytes "hi" travel as "2aGk=".
    if (kind == Reply::Kind::bytes) {
      gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(answer.data()), answer.size());
      text = std::string("2") + encoded;
      g_free(encoded);
    } else {
      // The JSON text follows its marker directly, so a success with null travels as "1null".
      text = (kind == Reply::Kind::success ? "1" : "0") + valid_utf8(std::move(answer));
    }
    core_now->main_queue.post([target, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(target->second, text.c_str());
      webkit_script_message_reply_return_value(target->first, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(target->first);
      g_object_unref(target->second);
    });
  });
}

// Tells a usable string from everything else: a missing member and one of another type both give
// nothing, and a number is not converted to text.
std::optional<std::string> string_member(JSCValue* object, const char* key) {
  if (!jsc_value_object_has_property(object, key)) return std::nullopt;
  ObjectRef value(jsc_value_object_get_property(object, key));
  if (!jsc_value_is_string(JSC_VALUE(value.object))) return std::nullopt;
  return to_string_and_free(jsc_value_to_string(JSC_VALUE(value.object)));
}

// Reads {cmd, args?, raw?, headers?} as the bridge script sends it.
bool read_message(JSCValue* message, Invocation& invocation) {
  // False means the message is malformed. The invocation may be partly filled by then, so the
  // caller must reject it and not dispatch it.
  if (!jsc_value_is_object(message)) return false;
  auto command = string_member(message, "cmd");
  if (!command || command->empty()) return false;
  invocation.command = std::move(*command);
  // The arguments arrive as JSON text inside a string, not as an object. A missing or non-string
  // value becomes "{}", whereas a non-string raw or header value below refuses the whole message.
  invocation.args_json = string_member(message, "args").value_or("{}");
  // Typed arrays do not survive the message's serialisation: raw bodies come as base64.
  if (jsc_value_object_has_property(message, "raw")) {
    auto raw = string_member(message, "raw");
    if (!raw) return false;
    gsize length = 0;
    guchar* bytes = g_base64_decode(raw->c_str(), &length);
    // Built with the explicit length because the decoded bytes may contain zeros.
    invocation.raw_body = std::string(reinterpret_cast<const char*>(bytes), length);
    g_free(bytes);
  }
  if (jsc_value_object_has_property(message, "headers")) {
    ObjectRef headers(jsc_value_object_get_property(message, "headers"));
    auto* h = JSC_VALUE(headers.object);
    if (!jsc_value_is_object(h)) return false;
    // The result is null for an object without properties, which the loop condition allows for;
    // g_strfreev accepts null as well.
    gchar** names = jsc_value_object_enumerate_properties(h);
    for (gchar** name = names; name != nullptr && *name != nullptr; ++name) {
      auto value = string_member(h, *name);
      if (!value) {
        // The name list is plain C memory with no owner object, so this early return has to free
        // it too.
        g_strfreev(names);
        return false;
      }
      invocation.headers.emplace_back(*name, std::move(*value));
    }
    g_strfreev(names);
  }
  return true;
}

// Turns one page message into an Invocation and dispatches it. The command may be answered during
// dispatch or long after, through the Reply.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  Core& core = *state->core;
  Invocation invocation;
  JSCContext* context = jsc_value_get_context(message);
  // The first message supplies the context that plug-ins later use to parse JSON. It is kept with
  // a reference of its own, as the message does not outlive this call.
  if (core.json_context == nullptr) core.json_context = JSC_CONTEXT(g_object_ref(context));
  // Made before the message is read, so that a malformed one can still be answered with an error.
  invocation.reply = make_reply(core, reply, context);
  if (state->view == nullptr || !read_message(message, invocation)) {
    std::move(invocation.reply).reject(json_quote("invalid invoke message"));
    // TRUE tells WebKit that the message is handled and that its reply object will be used, now or
    // later.
    return TRUE;
  }
  // Label and origin come from the host's own state and not from the message, so a page cannot
  // claim to be another window.
  invocation.window_label = state->config.label;
  const char* uri = webkit_web_view_get_uri(state->view);
  invocation.origin = origin_of(uri != nullptr ? uri : "");
  core.dispatch(invocation);
  return TRUE;
}

// ---- window events ----

gboolean on_configure(GtkWidget* widget, GdkEvent* event, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  Core& core = *state->core;
  // The size the window system gave the window, which may be below what GTK asked.
  const int width = event->configure.width;
  const int height = event->configure.height;
  // GTK sizes are in logical units: 800 by 600 at scale 2 is reported as 1600 by 1200. Widening to
  // 64 bits comes before the multiplication, so the product cannot overflow an int.
  const int scale = gtk_widget_get_scale_factor(widget);
  const PhysicalSize size{std::int64_t{width} * scale, std::int64_t{height} * scale};
  // Configure events also arrive when a window moves, so an unchanged size is dropped. The size is
  // recorded before the callback runs, so a nested event with the same size is not reported again.
  if (size != state->last_size) {
    state->last_size = size;
    if (core.config.window_events) {
      AppHandle app = core.handle();
      core.config.window_events(app, state->facade, WindowEvent{WindowEvent::Kind::resized, size, double(scale)});
    }
  }
  // FALSE lets GTK's own configure handling run, which the window's layout depends on.
  return FALSE;
}

void on_scale_changed(GObject* widget, GParamSpec*, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  Core& core = *state->core;
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(widget));
  // Reports real changes only. The starting value is stored at the end of create_window, and the
  // event carries no size.
  if (scale == state->last_scale) return;
  state->last_scale = scale;
  if (core.config.window_events) {
    AppHandle app = core.handle();
    core.config.window_events(app, state->facade,
                              WindowEvent{WindowEvent::Kind::scale_factor_changed, {}, double(scale)});
  }
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  // The last use of the state here: window_closed decides what becomes of it.
  state->core->window_closed(*state);
}

// ---- the ground shown before the page's first frame ----

GdkRGBA gdk_ground(const Rgb& colour) {
  // Maps 0 to 255 onto GDK's 0.0 to 1.0, so 51 becomes 0.2. Alpha is fixed at opaque.
  return GdkRGBA{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0, 1.0};
}

// Colours the window itself; create_window gives the webview the same colour, so neither shows a
// default ground before the page draws.
void paint_window_ground(GtkWindow* window, const Rgb& colour) {
  char css[64];
  // With two hex digits for each component the rule is 37 characters and a terminator, well inside
  // the buffer.
  std::snprintf(css, sizeof css, "window { background-color: #%02x%02x%02x; }", colour.red, colour.green,
                colour.blue);
  GtkCssProvider* provider = gtk_css_provider_new();
  // The length -1 means zero-terminated text. If the rule fails to load, the window keeps its
  // theme's ground.
  if (gtk_css_provider_load_from_data(provider, css, -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(provider);  // the style context keeps its own reference
}

#ifdef VORN_TEST_HOOKS
// A WebDriver session drives the first open window's webview.
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* core = static_cast<Core*>(data);
  // Windows are tried in creation order. Null tells the automation session that there is no view
  // to drive.
  for (auto& w : core->windows) {
    if (w->view != nullptr) return w->view;
  }
  return nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* core = static_cast<Core*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, core->config.name.empty() ? "vorn" : core->config.name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The session gets its view through this signal; without a handler it would have none to drive.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), core);
}
#endif

}  // namespace

std::string origin_of(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return {};
  const auto host_end = uri.find_first_of("/?#", scheme_end + 3);
  return std::string(uri.substr(0, host_end));
}

// Must succeed before the first create_window, which builds its view on this context.
Result<void, std::string> create_web_context(Core& core) {
  WebKitWebsiteDataManager* data = nullptr;
  // Without an identifier there is no folder name to use, so website data is kept in memory and is
  // gone when the program ends.
  if (core.config.identifier.empty()) {
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    const std::string data_dir = std::string(g_get_user_data_dir()) + "/" + core.config.identifier;
    const std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + core.config.identifier;
    data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                           cache_dir.c_str(), nullptr);
  }
  core.web_context = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference to the data manager.
  g_object_unref(data);
  if (core.web_context == nullptr) return std::unexpected(std::string("cannot create the web context"));
  // The handler gets a plain pointer to core, so core must outlive the context. The scheme has to
  // be registered before a window loads its first page, which uses it.
  webkit_web_context_register_uri_scheme(core.web_context, core.config.scheme.c_str(), &on_scheme_request, &core,
                                         nullptr);
  // Secure: the page gets the secure-context facilities (crypto, clipboard).
  // CORS-enabled: module scripts with crossorigin load from it.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, core.config.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, core.config.scheme.c_str());
#ifdef VORN_TEST_HOOKS
  // In builds with test hooks, automation also needs the configuration to ask for it.
  if (core.config.automation) {
    webkit_web_context_set_automation_allowed(core.web_context, TRUE);
    g_signal_connect(core.web_context, "automation-started", G_CALLBACK(on_automation_started), &core);
  }
#endif
  return {};
}

// Builds one window around a webview, connects the handlers and then starts the page. The order
// matters: handlers come before whatever can raise their signals, and the load comes last.
Result<void, std::string> create_window(Core& core, const WindowConfig& config) {
  if (config.label.empty()) return std::unexpected(std::string("a window needs a label"));
  // Labels must be unique, because windows are looked up and events are addressed by them.
  if (core.find_window(config.label) != nullptr) {
    return std::unexpected("a window with the label " + config.label + " exists already");
  }
  auto state = std::make_unique<WindowState>();
  state->core = &core;
  state->config = config;
  // The signal handlers keep this pointer. It stays valid when the unique_ptr moves into
  // core.windows, since the object itself does not move, but the state must live as long as the
  // handlers can fire.
  auto* raw = state.get();

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injected at document start so that the bridge exists before the page's own scripts run, and in
  // the top frame alone, so embedded frames do not get it.
  WebKitUserScript* script =
      webkit_user_script_new(std::string(bridge_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Connected before the handler is registered, so that no message can arrive without a receiver.
  g_signal_connect(content, "script-message-with-reply-received::vorn", G_CALLBACK(on_script_message), raw);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);

  bool automated = false;
#ifdef VORN_TEST_HOOKS
  automated = core.config.automation;
#endif
  // These three properties can be set only while the view is being constructed, hence g_object_new
  // with all of them.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core.web_context,
                                            "user-content-manager", content, "is-controlled-by-automation",
                                            automated, nullptr));
  // The view now holds the content manager, so the reference made here can go.
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  if (core.config.acceleration == Acceleration::never) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
#ifdef VORN_TEST_HOOKS
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
  if (config.background) {
    const GdkRGBA ground = gdk_ground(*config.background);
    webkit_web_view_set_background_color(view, &ground);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), raw);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), raw);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title_changed), raw);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), raw);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  // Sizes are configured as fractions and GTK takes whole units: 800.5 becomes 801.
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(std::lround(config.width)),
                              static_cast<int>(std::lround(config.height)));
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
  if (config.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  // The container takes over the view's floating reference, so the view is destroyed together with
  // the window.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  if (config.background) paint_window_ground(GTK_WINDOW(window), *config.background);
  // Stored before the calls below, which are given just the state or its facade and have no other
  // way to the window.
  raw->window = GTK_WINDOW(window);
  raw->view = view;
  if (config.drag_drop) take_file_drops(*raw);
  // A limit on one side passes 0 for the other: a minimum width of 400 alone becomes 400 by 0.
  if (config.min_width || config.min_height) {
    (void)raw->facade.set_min_size(config.min_width.value_or(0), config.min_height.value_or(0));
  }
  // Connected before the window is shown, so its first real size is reported as a resize.
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), raw);
  g_signal_connect(window, "notify::scale-factor", G_CALLBACK(on_scale_changed), raw);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), raw);
  gtk_widget_show_all(window);
  (void)raw->facade.set_theme(config.theme);
  if (!core.config.icons.empty()) (void)raw->facade.set_icons(core.config.icons);
  // The baseline for on_scale_changed, which reports later differences from this value.
  raw->last_scale = gtk_widget_get_scale_factor(window);

  const std::string uri = core.config.scheme + "://localhost" + config.path;
  webkit_web_view_load_uri(view, uri.c_str());
  // From here core owns the state, and event delivery and later label checks can find the window.
  core.windows.push_back(std::move(state));
  return {};
}

// Sends an event to the page listeners of one window, or of every window when no label is given.
// Pages without a matching listener get no script at all. It calls into WebKit directly, so it
// belongs on the main thread.
void Core::deliver_event(std::string_view event, const std::string& payload,
                         const std::optional<std::string>& label) {
  std::string quoted_event;
  std::string quoted_payload;
  for (auto& w : windows) {
    if (w->view == nullptr) continue;
    if (label && w->config.label != *label) continue;
    const auto ids = w->listeners.matching(event);
    if (ids.empty()) continue;
    // Quoting waits until some window has a listener, and the result is reused for the rest. A
    // quoted text holds at least its quotes, so empty means not yet done.
    if (quoted_event.empty()) {
      quoted_event = json_quote(event);
      // Parsed by the page: a payload can never run as script, and one that is not
      // UTF-8 would turn the whole script into nothing.
      quoted_payload = json_quote(valid_utf8(payload));
    }
    // The "&&" makes the script do nothing in a document without the bridge. Event "saved" with
    // payload 5 for listeners 3 and 7 ends in __event("saved","5",[3,7]).
    std::string script = "window.__VORN_IPC__&&window.__VORN_IPC__.__event(";
    script += quoted_event;
    script += ',';
    script += quoted_payload;
    script += ",[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i > 0) script += ',';
      script += std::to_string(ids[i]);
    }
    script += "])";
    // No callback is passed, so delivery is not confirmed and a script error in the page is not
    // reported here.
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

}  // namespace vorn::fw::detail
