/*
 * Shows a web page in GTK windows through WebKitGTK: it answers the page's asset requests, passes
 * its messages to a host object and performs window commands for the program. start must come
 * first, because windows and signal handlers call the host it stores. The first window creates a
 * web context that later ones share; each window then gets its own content manager and view.
 * Engine signals carry the backend pointer and find their window again by a label stored on the
 * widget. Scripts and snapshots finish in callbacks that own a heap request. Window state belongs
 * to the main thread, while the label set and the end flag sit behind a mutex.
 */
#include "calmhand/shell/gtk.hpp"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "calmhand/shell/app_data.hpp"
#include "calmhand/shell/bridge.hpp"
#include "calmhand/shell/failure_budget.hpp"

namespace calmhand::shell {

namespace {

// The same word is spelled out in kWorldTransport (messageHandlers.calmhand) and in the signal
// detail that create_window connects. All three must change together, or messages from the relay
// no longer reach on_message.
constexpr const char* kHandlerName = "calmhand";
// The message handler exists only in this script world, and the one script
// that runs there is the relay in the top document of the asset origin: no
// script of the page, and nothing in a child frame, can post to it.
constexpr const char* kBridgeWorld = "calmhand-bridge";

// Posts one message and answers the reply envelope's text; taken at
// document start in the bridge's own world.
constexpr std::string_view kWorldTransport =
    "(function () { const h = window.webkit.messageHandlers.calmhand;"
    " const post = h.postMessage.bind(h);"
    " return function (text) { return post(text); }; })()";

class GtkBackend;

// What comes after a page's web process ended.
enum class AfterEnd {
  stays_blank,  // it was ended on request: nothing loads the page again
  loads_again,  // the start page is loaded again
  given_up,     // too many failures: the window shows no page for the rest of the run
};

// State of one window, kept in windows_ under its label. Both pointers are borrowed from GTK: the
// view is a child of the window, so destroying the window takes the view with it.
struct WindowParts {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // The address the window first loaded, and loads again after its page's
  // web process ended.
  std::string start_url;
  // Cleared when a load starts and set when one finishes. Together with shown it decides when the
  // picture asked for in the options may be taken.
  bool loaded = false;
  bool shown = false;
  // Set when the timer is armed, not when the picture is written, so a failed attempt is not
  // repeated.
  bool screenshot_taken = false;
  // Why the page's web process ended, until a load starts a new one; empty
  // while it runs. The view shows no page meanwhile and runs no script.
  std::string process_ended;
  // Has meaning while process_ended is not empty; a new load clears that text but leaves this
  // value as it was.
  AfterEnd after_end = AfterEnd::stays_blank;
};

// The engine's word for why a page's web process ended.
std::string termination_text(WebKitWebProcessTerminationReason reason) {
  // There is no default case, so a reason outside these three leaves the switch and gets the text
  // below it.
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "it exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "it was ended on request";
  }
  return "an unknown reason";
}

// Heap box that lets a std::function travel through GLib's untyped data pointer. post creates it,
// run_task runs it and free_task deletes it.
struct Task {
  std::function<void()> run;
};

// Returning G_SOURCE_REMOVE makes the source run once. The task is not deleted here, because GLib
// calls free_task when it drops the source; deleting it in both places would free it twice.
gboolean run_task(gpointer data) {
  auto* task = static_cast<Task*>(data);
  task->run();
  return G_SOURCE_REMOVE;
}

// Being the source's destroy notification, this also frees a task whose source is removed before
// it ran.
void free_task(gpointer data) { delete static_cast<Task*>(data); }

// has_window and post touch just the mutex-guarded members, so other threads may call them. The
// other methods use GTK or windows_ without a lock and belong on the main thread, which other
// threads reach through post.
class GtkBackend final : public Backend, public GtkWindowProbe {
 public:
  explicit GtkBackend(GtkOptions options) : options_(std::move(options)) {}

  // Sources still pending on the main context hold this backend (posted
  // tasks, an evaluation's answer waiting a turn, a screenshot's timer).
  // None runs after it: it is destroyed only once its loop has returned,
  // and no program turns the main context again after that.
  ~GtkBackend() override {
    // Destroying the widget directly sends no delete-event, so the host is not asked about closing
    // here.
    for (auto& [label, parts] : windows_)
      if (parts.window) gtk_widget_destroy(parts.window);
    if (context_) g_object_unref(context_);
  }

  Result<void> start(PageHost& host) override {
    // Borrowed: the host must outlive the loop, since the signal handlers call it for assets,
    // messages, navigation and closing.
    host_ = &host;
    return {};
  }

  Result<void> create_window(const WindowConfig& config, const std::filesystem::path& data_dir) override {
    // One context serves all windows and is built from the first call's data_dir; the argument has
    // no effect in later calls.
    if (!context_) {
      std::error_code ec;
      std::filesystem::create_directories(data_dir, ec);
      const std::string data = (data_dir / "data").string();
      const std::string cache = (data_dir / "cache").string();
      WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
          "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
      // The threshold is a fraction of the limit, so 1.0 ends a web process at the limit itself:
      // with a limit of 512 that is 512 MiB. The poll interval is in seconds, so use is checked
      // four times a second. The context takes these settings only at construction, hence
      // g_object_new instead of the plain constructor.
      if (options_.web_process_memory_limit_mib) {
        WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
        webkit_memory_pressure_settings_set_memory_limit(memory, *options_.web_process_memory_limit_mib);
        webkit_memory_pressure_settings_set_kill_threshold(memory, 1.0);
        webkit_memory_pressure_settings_set_poll_interval(memory, 0.25);
        context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                                   "memory-pressure-settings", memory, nullptr));
        webkit_memory_pressure_settings_free(memory);
      } else {
        context_ = webkit_web_context_new_with_website_data_manager(manager);
      }
      g_object_unref(manager);
      // The scheme has to be known to the context before the first view loads its start address,
      // which uses it.
      webkit_web_context_register_uri_scheme(context_, std::string(kAssetScheme).c_str(), &GtkBackend::on_scheme_request,
                                             this, nullptr);
      WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
      // Marking the scheme secure makes the engine treat its pages like https ones, and marking it
      // CORS-enabled lets cross-origin rules apply to its requests instead of refusing them
      // outright.
      webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAssetScheme).c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAssetScheme).c_str());
    }

    // Each window needs a manager of its own: on_message recognises the sending window by
    // comparing managers, so a shared one would make senders indistinguishable.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The page's bridge carries no key: it hands each message to the relay
    // of the bridge's world, which adds the key and posts it.
    const std::string allow = std::string(kAssetOrigin) + "/*";
    // The null entry ends the list. Both scripts get it, so neither is injected into a page
    // outside the asset origin.
    const gchar* allow_list[] = {allow.c_str(), nullptr};
    const std::string relay = host_->bridge_relay_script(kWorldTransport);
    WebKitUserScript* relay_script =
        webkit_user_script_new_for_world(relay.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, relay_script);
    webkit_user_script_unref(relay_script);
    const std::string script = shell::bridge_script("", relay_transport());
    // This constructor names no script world, so the script runs in the page's own world, unlike
    // the relay above.
    WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    // Connected before the handler is registered, so that no message can arrive while nobody
    // listens.
    g_signal_connect(content, "script-message-with-reply-received::calmhand", G_CALLBACK(&GtkBackend::on_message),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, kBridgeWorld);

    // Context and content manager can be given only while the view is constructed. The view keeps
    // its own reference to the manager, which is why ours is dropped right after.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                              content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable ? TRUE : FALSE);
    GdkGeometry geometry{};
    geometry.min_width = config.min_width;
    geometry.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    // The container takes over the view's floating reference; from here on the window owns the
    // view.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Drops never navigate: the view takes no drops at all.
    gtk_drag_dest_unset(GTK_WIDGET(view));
    // The view is marked visible now but appears on screen only once its window is shown.
    gtk_widget_show(GTK_WIDGET(view));

    {
      // labels_ repeats the keys of windows_ so that has_window can answer without reading the
      // main thread's map.
      std::lock_guard lock(mutex_);
      labels_.insert(config.label);
    }
    WindowParts& parts = windows_[config.label];
    parts.label = config.label;
    parts.window = window;
    parts.view = view;
    // Window and view each own a copy of the label, freed with the object. Handlers look the label
    // up in windows_ instead of holding a WindowParts pointer, so a signal that arrives after the
    // entry is erased finds nothing and does no harm.
    g_object_set_data_full(G_OBJECT(window), "calmhand-label", g_strdup(config.label.c_str()), g_free);
    g_object_set_data_full(G_OBJECT(view), "calmhand-label", g_strdup(config.label.c_str()), g_free);
    // All handlers are connected before the load below, so the first navigation already passes
    // on_decide_policy and the first load start reaches on_load_changed.
    g_signal_connect(window, "delete-event", G_CALLBACK(&GtkBackend::on_delete), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkBackend::on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(&GtkBackend::on_create), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(&GtkBackend::on_load_changed), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&GtkBackend::on_process_ended), this);

    // The configured url is a path appended to the origin, so it has to begin with a slash:
    // "/a.html" gives the origin followed by "/a.html", and an empty one gives the origin followed
    // by "/".
    parts.start_url = std::string(kAssetOrigin) + (config.url.empty() ? std::string("/") : config.url);
    webkit_web_view_load_uri(view, parts.start_url.c_str());
    // Goes through window_op instead of showing the widget directly, so that shown is set and the
    // screenshot check runs.
    if (config.visible) return window_op(config.label, WindowOp::show);
    return {};
  }

  bool has_window(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    return labels_.count(std::string(label)) != 0;
  }

  // Fails with not_found for an unknown label. Showing and hiding also record the state in shown,
  // so code that changes visibility should come through here.
  Result<void> window_op(std::string_view label, WindowOp op) override {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end() || !it->second.window) return fail(Error::not_found("no window " + std::string(label)));
    GtkWindow* window = GTK_WINDOW(it->second.window);
    switch (op) {
      case WindowOp::show:
        gtk_widget_show(it->second.window);
        it->second.shown = true;
        // Showing and loading can finish in either order. Both places call maybe_screenshot, and
        // whichever comes second arms the timer.
        maybe_screenshot(it->second);
        break;
      case WindowOp::hide:
        gtk_widget_hide(it->second.window);
        it->second.shown = false;
        break;
      case WindowOp::unminimize: gtk_window_deiconify(window); break;
      case WindowOp::set_focus:
        // gtk_window_present would make a hidden window visible without setting shown, so focusing
        // one is refused instead.
        if (!gtk_widget_get_visible(it->second.window)) return fail(Error::other("the window is hidden"));
        gtk_window_present(window);
        break;
    }
    return {};
  }

  // The label goes first, so has_window already denies the window while it is torn down. The
  // widget is destroyed outside the lock, because destruction can run signal handlers and the
  // mutex is not recursive. An unknown label is ignored.
  void destroy_window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return;
    {
      std::lock_guard lock(mutex_);
      labels_.erase(std::string(label));
    }
    if (it->second.window) gtk_widget_destroy(it->second.window);
    windows_.erase(it);
  }

  // Sends the script and forgets it: with no callback given, success means that the engine was
  // handed the script, not that it ran. Use evaluate when the outcome matters.
  Result<void> eval_script(std::string_view label, const std::string& script) override {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return fail(Error::not_found("no window " + std::string(label)));
    webkit_web_view_evaluate_javascript(it->second.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return {};
  }

  // True means queued, not yet run; a task posted before run_loop waits for the loop to turn.
  // Checking ended_ and queuing happen under one lock, so no task can be accepted after the loop's
  // end has been recorded.
  bool post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    // Default priority is higher than GLib's usual idle priority, so posted tasks do not wait
    // behind redrawing.
    g_idle_add_full(G_PRIORITY_DEFAULT, &run_task, new Task{std::move(task)}, &free_task);
    return true;
  }

  void run_loop() override {
    gtk_main();
    std::lock_guard lock(mutex_);
    // Nothing resets this flag, so from here on post returns false and the backend cannot be used
    // for a second loop.
    ended_ = true;
  }

  void quit_loop() override { gtk_main_quit(); }

  Result<void> notify(std::string_view title, std::string_view body) override {
    // The desktop's notification service, over the session bus. Without a
    // bus to find, nothing is started on the user's behalf to make one.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // An empty variable counts as unset. If XDG_RUNTIME_DIR is /run/user/1000 and no address is
    // given, the socket looked for is /run/user/1000/bus.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    if ((!address || !*address) &&
        (!runtime || !*runtime || !std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec)))
      return fail(Error::other("notifications are unavailable: no session bus"));
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
      std::string message = error ? error->message : "no session bus";
      if (error) g_error_free(error);
      return fail(Error::other("notifications are unavailable: " + message));
    }
    const std::string t(title), b(body);
    // Both builders stay empty but must have the right types. g_variant_new consumes them, so they
    // need no clearing afterwards.
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // The 0 asks for a new notification instead of replacing one, and -1 leaves the display time
    // to the service. No callback is given, so the method reports success once the call is on its
    // way, even if the service later refuses it.
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify",
                           g_variant_new("(susssasa{sv}i)", "CalmHand", 0u, "", t.c_str(), b.c_str(), &actions, &hints,
                                         -1),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr, nullptr);
    // Drops just our reference; the call in flight keeps the connection alive by itself.
    g_object_unref(bus);
    return {};
  }

  Result<std::filesystem::path> app_data_dir() override {
    if (options_.app_data) return *options_.app_data;
    return resolve_app_data_dir(kIdentifier);
  }

  // Runs body as the inside of an async function, so it may use await and must return its value:
  // "return 1 + 1" answers "2", and a body without a return answers "null". The line breaks around
  // body keep a trailing // comment from swallowing the closing brackets. done is called on the
  // main thread, and before this method returns if the window is unknown or its process has ended.
  void evaluate(std::string_view label, const std::string& body,
                std::function<void(Result<std::string>)> done) override {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end() || !it->second.view) {
      done(fail(Error::not_found("no window " + std::string(label))));
      return;
    }
    // No script can run until a new load starts a process, so the caller is told at once why the
    // page is gone.
    if (!it->second.process_ended.empty()) {
      done(fail(Error::other(ended_text(it->second))));
      return;
    }
    // The page answers a string of JSON, so any value it builds comes back
    // exactly as the page's own JSON.stringify writes it.
    const std::string wrapped = "const result = await (async () => {\n" + body +
                                "\n})();\nreturn JSON.stringify(result === undefined ? null : result);";
    // Ownership passes to on_evaluated with the call below.
    auto* pending = new Evaluation{this, std::string(label), std::move(done), {}};
    webkit_web_view_call_async_javascript_function(it->second.view, wrapped.c_str(),
                                                   static_cast<gssize>(wrapped.size()), nullptr, nullptr, nullptr,
                                                   nullptr, &GtkBackend::on_evaluated, pending);
  }

  // Reports whether GTK has the window mapped at this moment, not the last request kept in shown.
  bool is_visible(std::string_view label) const override {
    auto it = windows_.find(std::string(label));
    return it != windows_.end() && it->second.window && gtk_widget_get_mapped(it->second.window);
  }

  // Takes the same way as a user's click on the close button: GTK sends a delete-event on a later
  // turn of the loop, and on_delete lets the host decide. Success therefore does not mean that the
  // window is closed.
  Result<void> request_close(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end() || !it->second.window) return fail(Error::not_found("no window " + std::string(label)));
    gtk_window_close(GTK_WINDOW(it->second.window));
    return {};
  }

  // Builds a press and a release of the left button and feeds them straight to GTK, without moving
  // the real pointer. x and y count from the view's top left corner.
  Result<void> click_at(std::string_view label, double x, double y) override {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end() || !it->second.view) return fail(Error::not_found("no window " + std::string(label)));
    GtkWidget* view = GTK_WIDGET(it->second.view);
    GdkWindow* target = gtk_widget_get_window(view);
    // Before the view is realized it has no GdkWindow to which an event could be addressed.
    if (!target || !gtk_widget_get_mapped(view)) return fail(Error::other("the window is hidden"));
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(view));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return fail(Error::other("no pointer device"));
    // The view fills its window, so page points are the window's points.
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      // gdk_event_free releases the event's window, so the event needs a reference of its own;
      // without it each click would take one away from the view.
      event->button.window = GDK_WINDOW(g_object_ref(target));
      event->button.send_event = TRUE;
      event->button.time = GDK_CURRENT_TIME;
      event->button.x = x;
      event->button.y = y;
      event->button.button = 1;
      // The state describes the buttons held just before the event: none at the press, button 1 at
      // the release.
      event->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
      gdk_event_set_device(event, pointer);
      // Dispatches the event immediately, so GTK's handlers have run when this returns; the page
      // itself handles the click later, in its own process.
      gtk_main_do_event(event);
      gdk_event_free(event);
    }
    return {};
  }

  Result<void> resize(std::string_view label, int width, int height) override {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end() || !it->second.window) return fail(Error::not_found("no window " + std::string(label)));
    gtk_window_resize(GTK_WINDOW(it->second.window), width, height);
    return {};
  }

  // Takes the visible part of the page whenever asked, independently of the single picture
  // configured in the options. done is called from on_snapshot, or immediately if the window is
  // unknown.
  void snapshot(std::string_view label, std::filesystem::path png,
                std::function<void(Result<std::filesystem::path>)> done) override {
    auto it = windows_.find(std::string(label));
    if (it == windows_.end() || !it->second.view) {
      done(fail(Error::not_found("no window " + std::string(label))));
      return;
    }
    auto* request = new SnapshotRequest{this, std::move(png), std::string(label), std::move(done)};
    webkit_web_view_get_snapshot(it->second.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 &GtkBackend::on_snapshot, request);
  }

 private:
  // Returns a copy, which stays valid when the widget and its stored label are destroyed; an
  // object without a label gives an empty string.
  static std::string label_of(gpointer object) {
    const char* label = static_cast<const char*>(g_object_get_data(G_OBJECT(object), "calmhand-label"));
    return label ? std::string(label) : std::string();
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // The handler is registered for the whole scheme, so an address with the right scheme but
    // another origin also arrives here and is turned away.
    if (!is_asset_origin_url(uri ? uri : "")) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not on the asset origin");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    AssetResponse answer = self->host_->serve(path ? path : "/");
    // Copies the body, because the engine may read the stream after answer has gone out of scope.
    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, answer.media_type.c_str());
    // The engine reads the type from the header map as well (a style sheet
    // is refused under nosniff without it).
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", answer.media_type.c_str());
    if (answer.content_security_policy)
      soup_message_headers_append(headers, "Content-Security-Policy", answer.content_security_policy->c_str());
    // The response takes ownership of the headers, so they are not released here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  // Identifies the sending window, hands the text to the host and keeps the reply open, so that
  // the host may answer after this handler has returned.
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    // The sending view, and the engine's address of its page.
    std::string label;
    std::string page_url;
    for (auto& [name, parts] : self->windows_) {
      if (webkit_web_view_get_user_content_manager(parts.view) != manager) continue;
      label = name;
      const char* uri = webkit_web_view_get_uri(parts.view);
      page_url = uri ? uri : "";
    }
    std::string text;
    // A message that is not a string reaches the host as empty text instead of being dropped, so
    // the host still gets the chance to answer it.
    if (jsc_value_is_string(value)) {
      char* raw = jsc_value_to_string(value);
      text = raw ? raw : "";
      g_free(raw);
    }
    JSCContext* js = jsc_value_get_context(value);
    // The context is borrowed from the value and the reply belongs to the engine; both need a
    // reference to survive until the host answers. The callback below releases them, so the host
    // must call it exactly once: a second call would use released objects, and a missing one would
    // leak them.
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
    MessageSource source{label, label, page_url};
    self->host_->on_page_message(source, text, [js, reply](std::string envelope) {
      JSCValue* answer = jsc_value_new_string(js, envelope.c_str());
      webkit_script_message_reply_return_value(reply, answer);
      g_object_unref(answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
    // Tells the engine that the reply is being handled here, even if it has not been given yet.
    return TRUE;
  }

  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer data) {
    (void)event;
    auto* self = static_cast<GtkBackend*>(data);
    // Copied before the host is called, because the host may destroy the window, and the stored
    // label with it, during that call.
    const std::string label = label_of(widget);
    // True from the host means it closed (and destroyed) the window itself.
    self->host_->on_close_requested(label);
    // Stops GTK's default handling, which would destroy the window and leave windows_ with
    // dangling pointers. Removal goes through destroy_window.
    return TRUE;
  }

  // Returning TRUE means that the decision has been made here; FALSE leaves it to the engine's
  // default, which covers allowed navigations and the checks on responses.
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    (void)view;
    auto* self = static_cast<GtkBackend*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* uri = webkit_uri_request_get_uri(request);
      // An action without an address is put to the host as an empty string. A refusal leaves the
      // current page in place.
      if (!self->host_->allow_navigation(uri ? uri : "")) {
        std::fprintf(stderr, "shell: navigation to %s refused\n", uri ? uri : "(none)");
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    return FALSE;
  }

  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
    (void)view;
    (void)action;
    (void)data;
    return nullptr;  // no new windows
  }

  // A page whose web process crashed or ran out of memory is loaded again
  // from the start page: its state lives in the program, which answers the
  // new page's commands with it. Each such end is a failure of the
  // window's budget; the one that would exceed it leaves the window blank.
  // A process ended on request is left ended.
  static void on_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    const std::string label = label_of(view);
    auto it = self->windows_.find(label);
    if (it == self->windows_.end()) return;
    WindowParts& parts = it->second;
    // Set before anything else, because ended_text, evaluate and load_again all read it.
    parts.process_ended = termination_text(reason);
    std::string budget;
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
      parts.after_end = AfterEnd::stays_blank;
    } else if (self->failures_.take()) {
      // The budget belongs to the backend, not to one window, so crashes in two windows count
      // together.
      parts.after_end = AfterEnd::loads_again;
      budget = " (failure " + std::to_string(self->failures_.recent()) + " in ten minutes; failure " +
               std::to_string(kViewFailureLimit) + " ends the window)";
      // On a turn of its own, not inside the engine's report.
      self->post([self, label] { self->load_again(label); });
    } else {
      // Nothing is posted in this case, so the backend does not load the page again by itself.
      parts.after_end = AfterEnd::given_up;
      budget = " (" + std::to_string(kViewFailureLimit) + " failures in ten minutes)";
    }
    std::fprintf(stderr, "shell: %s%s\n", ended_text(parts).c_str(), budget.c_str());
  }

  // Checks everything again, since things may have changed in the turn since it was posted: the
  // window may be gone, another load may have cleared process_ended, or a later end on request may
  // have changed after_end.
  void load_again(const std::string& label) {
    auto it = windows_.find(label);
    if (it == windows_.end() || it->second.after_end != AfterEnd::loads_again || it->second.process_ended.empty())
      return;
    webkit_web_view_load_uri(it->second.view, it->second.start_url.c_str());
  }

  // Expects process_ended and after_end to be set already. A crash in a window labelled main
  // gives: the page's web process ended (it crashed): window "main" loads its page again.
  static std::string ended_text(const WindowParts& parts) {
    std::string text = "the page's web process ended (" + parts.process_ended + "): window \"" + parts.label + "\" ";
    switch (parts.after_end) {
      case AfterEnd::stays_blank: return text + "shows no page until it is loaded again";
      case AfterEnd::loads_again: return text + "loads its page again";
      case AfterEnd::given_up: return text + "is given up and shows no page for the rest of the run";
    }
    return text;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    const std::string label = label_of(view);
    auto it = self->windows_.find(label);
    if (it == self->windows_.end()) return;
    if (event == WEBKIT_LOAD_STARTED) {
      // A new document replaces the old one, so the picture has to wait for this load, the
      // recorded end no longer applies, and the host is told to forget what it held for the
      // previous page.
      it->second.loaded = false;
      it->second.process_ended.clear();
      self->host_->on_page_reset(label);
    } else if (event == WEBKIT_LOAD_FINISHED) {
      // The engine also reports a load as finished after it failed, so loaded means that loading
      // is over, not that it succeeded.
      it->second.loaded = true;
      self->maybe_screenshot(it->second);
    }
  }

  // State of one evaluate call. It is owned by whichever callback is due next: on_evaluated, and
  // after it finish_unanswered if the answer has to wait.
  struct Evaluation {
    GtkBackend* self;
    std::string label;
    std::function<void(Result<std::string>)> done;
    std::string error;  // the engine's text, once it failed
  };

  // State of one picture. It names the window by label, because the window can disappear while the
  // timer or the engine is still busy.
  struct SnapshotRequest {
    GtkBackend* self;
    std::filesystem::path path;
    std::string label;
    // Set for a probe's snapshot; empty for the one of the options.
    std::function<void(Result<std::filesystem::path>)> done;
  };

  static void on_evaluated(GObject* object, GAsyncResult* result, gpointer data) {
    // Takes ownership at once, so each return below frees the request, except where release hands
    // it on.
    std::unique_ptr<Evaluation> pending(static_cast<Evaluation*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
    if (!value) {
      pending->error = error && error->message ? error->message : "the script failed";
      // The wrapper hands back a string (or undefined), which the engine
      // always carries: a result it calls unsupported means no page
      // answered, because its web process is gone. The engine drops the
      // pending scripts just before it reports that end, so the answer
      // waits one turn of the loop for the report.
      const bool no_answer = error && error->domain == WEBKIT_JAVASCRIPT_ERROR &&
                             error->code == WEBKIT_JAVASCRIPT_ERROR_INVALID_RESULT;
      if (error) g_error_free(error);
      if (no_answer) {
        // Given no destroy function, because finish_unanswered deletes the request itself.
        g_idle_add_full(G_PRIORITY_DEFAULT, &GtkBackend::finish_unanswered, pending.release(), nullptr);
        return;
      }
      pending->done(fail(Error::other(pending->error)));
      return;
    }
    // Some values have no JSON form: for a function JSON.stringify gives undefined, which is not a
    // string, and the caller gets "null".
    std::string text = "null";
    if (jsc_value_is_string(value)) {
      char* raw = jsc_value_to_string(value);
      text = raw ? raw : "null";
      g_free(raw);
    }
    g_object_unref(value);
    pending->done(text);
  }

  // Runs on the loop, so the backend is still there (see the destructor).
  static gboolean finish_unanswered(gpointer data) {
    std::unique_ptr<Evaluation> pending(static_cast<Evaluation*>(data));
    auto it = pending->self->windows_.find(pending->label);
    // If the end has been reported by now, its reason is the answer. If the window is gone or no
    // end was recorded, the engine's own error text is used.
    if (it != pending->self->windows_.end() && !it->second.process_ended.empty())
      pending->done(fail(Error::other(ended_text(it->second))));
    else
      pending->done(fail(Error::other(pending->error)));
    return G_SOURCE_REMOVE;
  }

  // Called after each show and each finished load; it acts the first time that both conditions
  // hold and a path is configured.
  void maybe_screenshot(WindowParts& parts) {
    if (options_.screenshot.empty() || parts.screenshot_taken || !parts.loaded || !parts.shown) return;
    // Set before the delay begins, so that a reload or another show during the wait does not arm a
    // second timer.
    parts.screenshot_taken = true;
    auto* request = new SnapshotRequest{this, options_.screenshot, parts.label, {}};
    g_timeout_add(options_.screenshot_delay_ms, &GtkBackend::on_snapshot_due, request);
  }

  // The window may have been destroyed during the delay, so it is looked up again by label.
  static gboolean on_snapshot_due(gpointer data) {
    auto* request = static_cast<SnapshotRequest*>(data);
    auto it = request->self->windows_.find(request->label);
    if (it == request->self->windows_.end()) {
      if (request->self->options_.on_screenshot)
        request->self->options_.on_screenshot(fail(Error::not_found("the window is gone")));
      // on_snapshot will not run for this request, so it has to be freed here.
      delete request;
      return G_SOURCE_REMOVE;
    }
    webkit_web_view_get_snapshot(it->second.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 &GtkBackend::on_snapshot, request);
    return G_SOURCE_REMOVE;
  }

  // Common end of both kinds of snapshot; it owns the request from here on.
  static void on_snapshot(GObject* object, GAsyncResult* result, gpointer data) {
    std::unique_ptr<SnapshotRequest> request(static_cast<SnapshotRequest*>(data));
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), result, &error);
    // Starts as success with the requested path, and each failure below replaces it.
    Result<std::filesystem::path> outcome = request->path;
    if (!surface) {
      outcome = fail(Error::other(std::string("snapshot failed: ") + (error ? error->message : "unknown")));
      if (error) g_error_free(error);
    } else {
      std::error_code ec;
      // The error code is not examined: if the folder cannot be made, writing the picture fails
      // and reports it.
      std::filesystem::create_directories(request->path.parent_path(), ec);
      if (cairo_surface_write_to_png(surface, request->path.c_str()) != CAIRO_STATUS_SUCCESS)
        outcome = fail(Error::other("cannot write " + request->path.string()));
      cairo_surface_destroy(surface);
    }
    // A probe's request answers its own caller and does not reach the callback in the options.
    if (request->done) {
      request->done(outcome);
      return;
    }
    if (request->self->options_.on_screenshot) request->self->options_.on_screenshot(outcome);
  }

  GtkOptions options_;
  PageHost* host_ = nullptr;
  // Created with the first window and released by the destructor.
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, WindowParts> windows_;  // main thread
  // Of every window's web process that crashed or ran out of memory.
  FailureBudget failures_{real_clock(), kViewFailureLimit, kViewRecoveryPeriodUs};  // main thread
  // Guards labels_ and ended_, and nothing else. It is mutable because has_window is const.
  mutable std::mutex mutex_;
  std::set<std::string> labels_;
  bool ended_ = false;
};

}  // namespace

// The checking form of GTK's start-up returns false when there is no display, where gtk_init would
// end the program. It runs before the backend is built, so no GTK call of the backend comes
// earlier.
Result<std::unique_ptr<Backend>> make_gtk_backend(GtkOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) return fail(Error::other("no display: GTK cannot start"));
  return std::unique_ptr<Backend>(new GtkBackend(std::move(options)));
}

// Gives null when the backend is of another kind, so callers must check. The result points into
// the backend and is not owned by the caller.
GtkWindowProbe* gtk_window_probe(Backend& backend) { return dynamic_cast<GtkBackend*>(&backend); }

}  // namespace calmhand::shell
