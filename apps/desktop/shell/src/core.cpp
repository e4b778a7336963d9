/*
 * Runs the shell: takes commands from the page, sends events back, drives the window and ends the
 * program. Builder::build settles whether another instance takes the launch and makes one shared
 * Core, to which App, AppHandle and Window forward. A page message passes the key and authority
 * checks in on_page_message before a handler answers it through a Resolver. Work from other
 * threads is posted to the thread that called run(), with a weak pointer, so a queued task does
 * not keep the Core alive. exit_mutex_ guards the exit state that request_exit, take_launch and
 * run() share.
 */
#include "core.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "calmhand/shell/app_data.hpp"
#include "calmhand/shell/bridge.hpp"
#include "calmhand/support/json.hpp"

namespace calmhand::shell {

// ------------------------------------------------------------- Resolver

struct Resolver::State {
  std::string command;
  Sink sink;
  std::atomic<bool> answered{false};

  bool answer(bool ok, std::string json_text) {
    // Testing and setting in one atomic step means that of two threads answering at once, one
    // reaches the sink and the other gets false.
    if (answered.exchange(true)) return false;
    if (sink) sink(ok, std::move(json_text));
    return true;
  }
  bool answer(bool ok, const nlohmann::json& value) { return answer(ok, json::dump(value)); }
  ~State() {
    // A call nobody answered must not leave the page waiting forever.
    if (!answered.load()) answer(false, nlohmann::json("command " + command + " ended without an answer"));
  }
};

// Copies of a Resolver share one State. The fallback answer in its destructor therefore waits for
// the last copy to go, so a handler may keep a copy and answer after it has returned.
Resolver::Resolver(std::string command, Sink sink) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}
bool Resolver::resolve(nlohmann::json value) const { return state_->answer(true, value); }
bool Resolver::resolve_json(std::string json_text) const {
  // The text goes into the reply as it stands, so it is checked first. Bad text is answered with
  // an error and uses up the call's single answer.
  if (!json::parse_value(json_text)) {
    return state_->answer(false, nlohmann::json("command " + state_->command + " answered text that is not JSON"));
  }
  return state_->answer(true, std::move(json_text));
}
bool Resolver::reject(nlohmann::json error) const { return state_->answer(false, error); }
bool Resolver::answered() const { return state_->answered.load(); }

// ------------------------------------------------------------- arguments

std::string args_error(std::string_view command, std::string_view key, std::string_view message) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(message);
}

std::string missing_state_error(std::string_view command, std::string_view argument) {
  return "state not registered for argument `" + std::string(argument) + "` of command `" + std::string(command) +
         "`: it is registered during setup";
}

namespace {

// Points into call.args instead of copying, so the result is valid only while the Invoke lives.
// Arguments that are not an object are reported as a missing key.
Result<const nlohmann::json*> find_arg(const Invoke& call, std::string_view key) {
  if (call.args.is_object()) {
    auto it = call.args.find(std::string(key));
    if (it != call.args.end()) return &*it;
  }
  return fail(Error::invalid_input(
      args_error(call.command, key, "command " + call.command + " missing required key " + std::string(key))));
}

// A missing key, text the strict reader refuses and a value that does not fit T all come back as
// invalid_input, with the command and key named in the message.
template <typename T>
Result<T> decode_arg(const Invoke& call, std::string_view key) {
  auto value = find_arg(call, key);
  if (!value) return fail(value.error());
  // Through the strict reader, so the messages are the project's decoder's.
  auto node = json::parse_strict(json::dump(**value));
  if (!node) return fail(Error::invalid_input(args_error(call.command, key, node.error().message)));
  T out{};
  if (auto ok = json::read_value(*node, out); !ok)
    return fail(Error::invalid_input(args_error(call.command, key, ok.error().message)));
  return out;
}

}  // namespace

Result<bool> arg_bool(const Invoke& call, std::string_view key) { return decode_arg<bool>(call, key); }
Result<std::string> arg_string(const Invoke& call, std::string_view key) { return decode_arg<std::string>(call, key); }
Result<nlohmann::json> arg_value(const Invoke& call, std::string_view key) {
  auto value = find_arg(call, key);
  if (!value) return fail(value.error());
  // Copied, so the caller's value does not depend on the call.
  return **value;
}

// ------------------------------------------------------------- Core

bool is_asset_origin_url(std::string_view url) {
  const std::string origin(kAssetOrigin);
  if (url.substr(0, origin.size()) != origin) return false;
  // A shared prefix is not enough: the origin must be the whole URL or be followed by "/".
  // Otherwise a longer host name that begins with the same characters would count as local.
  return url.size() == origin.size() || url[origin.size()] == '/';
}

// The invoke key is made once per Core. Both bridge scripts are built with it, and on_page_message
// refuses a message that carries a different one.
Core::Core(ApplicationContext context, std::unique_ptr<Backend> backend, Handlers handlers)
    : context_(std::move(context)),
      backend_(std::move(backend)),
      handlers_(std::move(handlers)),
      invoke_key_(make_invoke_key()) {}

Core::~Core() = default;

bool Core::on_main_thread() const {
  // The flag is read before the id and pairs with the release store in run(), so a thread that
  // sees it set also sees the id. Before run() this is false on every thread, and work is posted.
  return main_known_.load(std::memory_order_acquire) && std::this_thread::get_id() == main_thread_;
}

AssetResponse Core::serve(std::string_view request_path) {
  // The asset table is dereferenced without a test because Builder::build refuses a context
  // without one.
  return serve_asset(*context_.assets, request_path, context_.config.content_security_policy);
}

std::string Core::bridge_script(std::string_view transport) const {
  return shell::bridge_script(invoke_key_, transport);
}

std::string Core::bridge_relay_script(std::string_view transport) const {
  return shell::bridge_relay_script(invoke_key_, transport);
}

bool Core::allow_navigation(std::string_view url) const { return is_asset_origin_url(url); }

// Listeners refer to callbacks of the page that registered them, so they go when it does. Until
// the page listens again, deliver_event has nothing to send to this webview.
void Core::on_page_reset(std::string_view webview_label) { listeners_.erase(std::string(webview_label)); }

namespace {

// Compares without stopping at the first difference, so the time taken
// says nothing about how much of a guessed key was right.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // XOR leaves bits set where two bytes differ and OR collects them, so diff ends at zero only if
  // every byte matched. Only a difference in length returns early.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

void Core::on_page_message(const MessageSource& source, std::string_view message,
                           std::function<void(std::string)> reply) {
  std::weak_ptr<Core> weak = weak_from_this();
  // Shared because the refusal below and the resolver's sink both use it, and the sink may pass it
  // on to a posted task.
  auto shared_reply = std::make_shared<std::function<void(std::string)>>(std::move(reply));
  auto parsed = parse_page_message(message);
  // The key is checked before anything else is looked at.
  if (!parsed || parsed->key.empty() || !same_key(parsed->key, invoke_key_)) {
    (*shared_reply)(reply_envelope(false, nlohmann::json("the call does not carry the shell's invoke key")));
    return;
  }
  // This sink runs on whichever thread answers. On the main thread it replies directly, otherwise
  // it posts the reply there. Once the Core is gone the answer is dropped.
  Resolver resolver(parsed->command, [weak, shared_reply](bool ok, std::string json_text) {
    std::string envelope = reply_envelope_text(ok, json_text);
    auto core = weak.lock();
    if (!core) return;
    if (core->on_main_thread()) {
      (*shared_reply)(std::move(envelope));
    } else {
      core->backend_->post([shared_reply, envelope = std::move(envelope)]() mutable { (*shared_reply)(std::move(envelope)); });
    }
  });
  // The origin is taken from the page URL in source, not from the message, and any page outside
  // the asset origin is checked as remote.
  const Origin origin = is_asset_origin_url(source.page_url) ? Origin::local_page() : Origin::remote(source.page_url);
  CommandRoute route = context_.authority->check(parsed->command, source.window_label, source.webview_label, origin);
  switch (route.kind) {
    case CommandRoute::Kind::refused:
      resolver.reject_text(route.error);
      return;
    case CommandRoute::Kind::plugin:
      dispatch_plugin(source.webview_label, route.plugin, route.command, parsed->args, resolver);
      return;
    case CommandRoute::Kind::app:
      break;
  }
  // The call carries a copy of the resolver, so the command can still be answered after this
  // method returns.
  Invoke call{parsed->command, std::move(parsed->args), resolver, source.window_label};
  // Stays false both when no handler is installed and when the handler does not know the command,
  // so both end as "command not found".
  bool taken = false;
  if (handlers_.invoke) {
    AppHandle handle(shared_from_this());
    try {
      taken = handlers_.invoke(handle, call);
    } catch (const std::exception& e) {
      // If the handler answered before it threw, that answer stands, since State::answer lets only
      // the first one through.
      resolver.reject_text("command " + call.command + " failed: " + e.what());
      return;
    } catch (...) {
      resolver.reject_text("command " + call.command + " failed");
      return;
    }
  }
  if (!taken) resolver.reject_text(command_not_found(call.command));
}

void Core::dispatch_plugin(const std::string& webview, const std::string& plugin, const std::string& command,
                           const nlohmann::json& args, const Resolver& resolver) {
  // Of the granted plug-in commands the page uses only the event pair; every
  // other granted key has no handler and ends "not found".
  if (plugin == "event" && (command == "listen" || command == "unlisten")) {
    // Rebuilt under the full name, such as "plugin:event|listen", so that argument errors name
    // both plug-in and command. The window label is left empty.
    Invoke call{"plugin:event|" + command, args, resolver, {}};
    auto event = arg_string(call, "event");
    if (!event) {
      resolver.reject_text(event.error().message);
      return;
    }
    if (!is_valid_event_name(*event)) {
      resolver.reject_text(args_error(call.command, "event", "invalid event name `" + *event + "`"));
      return;
    }
    if (command == "listen") {
      auto handler = decode_arg<std::uint64_t>(call, "handler");
      if (!handler) {
        resolver.reject_text(handler.error().message);
        return;
      }
      // One counter serves every webview and event, so an id stands for a single listener. The
      // page gets it back as the answer and passes it as "eventId" to unlisten.
      const std::uint64_t id = next_event_id_++;
      listeners_[webview][*event].push_back({id, *handler});
      resolver.resolve(id);
    } else {
      auto id = decode_arg<std::uint64_t>(call, "eventId");
      if (!id) {
        resolver.reject_text(id.error().message);
        return;
      }
      // Indexing creates an empty entry for an unknown webview or event, which deliver_event
      // skips. An unknown id removes nothing and still succeeds, so unlisten can be repeated.
      auto& list = listeners_[webview][*event];
      std::erase_if(list, [&](const Listener& l) { return l.event_id == *id; });
      resolver.resolve(nullptr);
    }
    return;
  }
  resolver.reject_text(command_not_found(command));
}

// Must run on the main thread, as emit arranges, because listeners_ has no lock. Each webview gets
// one script with all its targets: two listeners for the same event give one eval_script call, not
// two. The result of that call is dropped, so one webview's failure does not keep the event from
// the others.
void Core::deliver_event(const std::string& event, const nlohmann::json& payload) {
  for (const auto& [webview, events] : listeners_) {
    auto it = events.find(event);
    if (it == events.end() || it->second.empty()) continue;
    EventDelivery delivery{event, payload, {}};
    for (const auto& l : it->second) delivery.targets.push_back({l.event_id, l.handler});
    (void)backend_->eval_script(webview, event_script(delivery));
  }
}

// On the main thread the event has been handed to the webviews when this returns. From another
// thread success means only that it was queued; the name and payload are copied because the
// caller's may be gone by then.
Result<void> Core::emit(std::string_view event, const nlohmann::json& payload) {
  if (!is_valid_event_name(event)) return fail(Error::invalid_input("invalid event name `" + std::string(event) + "`"));
  if (on_main_thread()) {
    deliver_event(std::string(event), payload);
    return {};
  }
  std::weak_ptr<Core> weak = weak_from_this();
  if (!backend_->post([weak, name = std::string(event), payload] {
        if (auto core = weak.lock()) core->deliver_event(name, payload);
      }))
    return fail(Error::other("the event loop has ended"));
  return {};
}

bool Core::has_window(std::string_view label) const { return backend_->has_window(label); }

// The backend's own result reaches the caller only on the main thread. Elsewhere success means the
// operation was queued, and its later result is dropped.
Result<void> Core::window_op(std::string_view label, WindowOp op) {
  if (on_main_thread()) return backend_->window_op(label, op);
  std::weak_ptr<Core> weak = weak_from_this();
  if (!backend_->post([weak, name = std::string(label), op] {
        if (auto core = weak.lock()) (void)core->backend_->window_op(name, op);
      }))
    return fail(Error::other("the event loop has ended"));
  return {};
}

// Returns true once the window has been destroyed and false if the handler kept it open. A handler
// that throws counts as having kept it.
bool Core::on_close_requested(std::string_view label) {
  Window window(shared_from_this(), std::string(label));
  WindowEvent event(WindowEventKind::close_requested);
  if (handlers_.window_event) {
    try {
      handlers_.window_event(window, event);
    } catch (...) {
      // A failing handler must not take the window with it.
      event.prevent_close();
    }
  }
  if (event.close_prevented()) return false;
  backend_->destroy_window(label);
  // Listeners are stored by webview label, and the window's label is used as that label here.
  on_page_reset(label);
  // The last window gone ends the loop.
  if (!backend_->has_window(context_.config.main_window.label)) request_exit(0);
  return true;
}

// The first request queues the end of the loop; later ones only replace the code. If
// request_exit(0) is followed by request_exit(3) before run() last reads the code, the program
// ends with 3.
ExitRequest Core::request_exit(int code) {
  std::lock_guard lock(exit_mutex_);
  exit_code_ = code;
  // After the loop has ended nothing can be posted, but the code stored above still counts,
  // because run() reads it again after the exit event.
  if (exit_requested_ || loop_ended_) return ExitRequest::accepted;
  std::weak_ptr<Core> weak = weak_from_this();
  // Posted with exit_mutex_ held, so that a launch in take_launch is queued wholly before or after
  // this request. The backend must queue the task and not run it inside post(), since the task
  // takes the same mutex.
  const bool posted = backend_->post([weak] {
    auto core = weak.lock();
    if (!core) return;
    int current = 0;
    {
      // The lock covers only this read. The handler below may call request_exit, which needs the
      // mutex itself.
      std::lock_guard inner(core->exit_mutex_);
      current = core->exit_code_;
    }
    if (core->on_run_event_) {
      AppHandle handle(core);
      try {
        core->on_run_event_(handle, RunEvent{RunEventKind::exit_requested, current});
      } catch (...) {
      }
    }
    // Reached even if the handler threw, so a failing handler cannot keep the program running.
    core->backend_->quit_loop();
  });
  if (!posted) return ExitRequest::not_delivered;
  // Set only after the task was queued, so a request that was not delivered can be made again.
  exit_requested_ = true;
  return ExitRequest::accepted;
}

void Core::cleanup_and_exit(int code) {
  // Done by hand, as is the flush: the process ends below without returning to run(), destroying
  // the Core or running atexit handlers.
  guard.reset();
  std::fflush(nullptr);
#ifdef _WIN32
  // mingw's libstdc++ leaves quick_exit out of std; nothing registers
  // at_quick_exit handlers, so ending at once is the same.
  std::_Exit(code);
#else
  std::quick_exit(code);
#endif
}

// Fails unless Builder::notifications() was called. Off the main thread, success means only that
// the notification was queued.
Result<void> Core::notify(std::string_view title, std::string_view body) {
  if (!handlers_.notifications) return fail(Error::other("notifications are not registered"));
  if (on_main_thread()) return backend_->notify(title, body);
  std::weak_ptr<Core> weak = weak_from_this();
  if (!backend_->post([weak, t = std::string(title), b = std::string(body)] {
        if (auto core = weak.lock()) (void)core->backend_->notify(t, b);
      }))
    return fail(Error::other("the event loop has ended"));
  return {};
}

Result<std::filesystem::path> Core::app_data_dir() { return backend_->app_data_dir(); }

// Gives run() a path even when the app data folder cannot be found: it falls back to the temporary
// folder, and then to "/tmp", which ends as "/tmp/calmhand/webview".
std::filesystem::path Core::website_data_dir() {
  auto dir = backend_->app_data_dir();
  std::filesystem::path base;
  if (dir) {
    base = *dir;
  } else {
    std::error_code ec;
    // The error_code overload reports failure through ec instead of throwing.
    base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    base /= "calmhand";
  }
  return base / "webview";
}

namespace {

// The main thread's verdict on one second launch, which the listener waits
// for; none while it waits.
struct LaunchVerdict {
  std::mutex mutex;
  std::condition_variable cv;
  // Guarded by mutex and set once, by whichever comes first: the task on the main thread or the
  // listener's timeout.
  std::optional<LaunchAnswer> answer;
};

// How long the listener waits for the main thread to take a launch. One it
// has not taken by then is answered "busy" and tried again by the launch,
// so that a busy main thread never holds the listener for long (a named
// pipe has one instance: other launches would find it busy).
constexpr auto kTakeBound = std::chrono::milliseconds(250);

}  // namespace

// A launch is taken on the main thread, and only while no exit has been
// requested: in a program that is ending its handler would run, if at all,
// for nobody to see. Every task posted before the exit request runs before
// the loop ends, so the verdict taken in the task is exact.
LaunchAnswer Core::take_launch(const std::weak_ptr<Core>& weak, SecondLaunch launch) {
  // Shared by the listener and the task, because the task may run after the listener has timed out
  // and returned.
  auto verdict = std::make_shared<LaunchVerdict>();
  {
    auto core = weak.lock();
    if (!core) return LaunchAnswer::ending;
    // Held from the check through the post, so no exit request can slip in between and queue its
    // task first. It is released before the wait below, because the task needs it to reach a
    // verdict.
    std::lock_guard lock(core->exit_mutex_);
    if (core->exit_requested_ || core->loop_ended_) return LaunchAnswer::ending;
    const bool posted = core->backend_->post([weak, verdict, launch = std::move(launch)] {
      auto c = weak.lock();
      if (!c) return;
      bool taken = false;
      {
        // One lock covers the test and the setting of the answer, so a launch cannot be both taken
        // here and reported "busy" by the listener. The exit mutex is taken inside this one; keep
        // that order wherever both are held.
        std::lock_guard verdict_lock(verdict->mutex);
        if (verdict->answer) return;  // answered "busy" already
        {
          std::lock_guard exit_lock(c->exit_mutex_);
          taken = !c->exit_requested_ && !c->loop_ended_;
        }
        verdict->answer = taken ? LaunchAnswer::taken : LaunchAnswer::ending;
      }
      // Wakes the listener before the handler runs, so a slow handler does not delay the answer.
      // Without a handler the launch still counts as taken.
      verdict->cv.notify_all();
      if (!taken || !c->handlers_.second_instance) return;
      AppHandle handle(c);
      c->handlers_.second_instance(handle, launch.argv, launch.cwd);
    });
    if (!posted) return LaunchAnswer::ending;
  }
  std::unique_lock lock(verdict->mutex);
  // The predicate covers an answer set before the wait began as well as wake-ups without one.
  verdict->cv.wait_for(lock, kTakeBound, [&] { return verdict->answer.has_value(); });
  // Still under the lock: a task that runs later finds this answer and drops the launch, which
  // would otherwise be handled here and again on the retry.
  if (!verdict->answer) verdict->answer = LaunchAnswer::busy;
  return *verdict->answer;
}

// Returns 0 for a forwarded launch, kUnansweredExitCode for one that got no answer, 1 if the
// backend does not start, and otherwise the last exit code stored. The first two return before the
// backend is touched.
int Core::run(const RunEventHandler& on_run_event) {
  if (forwarded) return 0;
  if (unanswered) {
    // A second program beside the running one would share its records.
    std::fprintf(stderr, ending ? "calmhand: CalmHand is still ending and did not take this launch; nothing else "
                                  "was started\n"
                         : busy ? "calmhand: CalmHand is running but did not take this launch; nothing else was "
                                  "started\n"
                                : "calmhand: CalmHand is already running but did not answer this launch; nothing "
                                  "else was started\n");
    std::fflush(stderr);
    return kUnansweredExitCode;
  }
  // The id is written before the flag that announces it, and both before the backend starts, so
  // that calls made during start-up already see the right thread.
  main_thread_ = std::this_thread::get_id();
  main_known_.store(true, std::memory_order_release);
  on_run_event_ = on_run_event;
  if (auto started = backend_->start(*this); !started) {
    std::fprintf(stderr, "the window could not be started: %s\n", started.error().message.c_str());
    return 1;
  }
  // Launches are served only once the backend has started, since each is posted to it. The Core
  // owns the guard, so a strong pointer in this callback would make the two keep each other alive.
  if (guard) {
    std::weak_ptr<Core> weak = weak_from_this();
    guard->serve([weak](SecondLaunch launch) { return take_launch(weak, std::move(launch)); });
  }
  // The window exists, hidden, before setup; setup runs before the loop
  // takes any task, so no page command can come before it.
  if (auto made = backend_->create_window(context_.config.main_window, website_data_dir()); !made)
    std::fprintf(stderr, "the window \"main\" could not be created: %s\n", made.error().message.c_str());
  // Runs even if the window could not be created, in which case get_window() can return null to
  // the setup handler.
  if (handlers_.setup) {
    AppHandle handle(shared_from_this());
    handlers_.setup(handle);
  }
  backend_->run_loop();
  {
    std::lock_guard lock(exit_mutex_);
    // From here take_launch answers "ending" instead of posting to a loop that has finished.
    loop_ended_ = true;
  }
  int code = 0;
  {
    std::lock_guard lock(exit_mutex_);
    code = exit_code_;
  }
  // The lock is free while the handler runs, so it may call request_exit to change the code.
  if (on_run_event_) {
    AppHandle handle(shared_from_this());
    on_run_event_(handle, RunEvent{RunEventKind::exit, code});
  }
  // Kept until the exit handler is done, so that this instance holds its claim through the
  // clean-up. exit_mutex_ must not be held here, since a launch being answered in take_launch may
  // be waiting for it.
  guard.reset();
  {
    std::lock_guard lock(exit_mutex_);
    // Read again because the exit handler may have changed it: if the loop ended with 0 and the
    // handler called request_exit(5), run() returns 5.
    code = exit_code_;
  }
  return code;
}

// ------------------------------------------------------------- handles

Window::Window(std::shared_ptr<Core> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}
// The show, hide, unminimize and focus calls come through here, so Core::window_op's main-thread
// rule holds for them all.
Result<void> Window::apply(WindowOp op) { return core_->window_op(label_, op); }
AppHandle Window::app() const { return AppHandle(core_); }
Result<void> Window::show() { return apply(WindowOp::show); }
Result<void> Window::hide() { return apply(WindowOp::hide); }
Result<void> Window::unminimize() { return apply(WindowOp::unminimize); }
Result<void> Window::set_focus() { return apply(WindowOp::set_focus); }

// A handle keeps the Core alive. Posted tasks hold a weak pointer instead and make a handle only
// once they run.
AppHandle::AppHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}
// Returns null if the backend has no such window. The Window is a new object holding only the Core
// and the label, so it can outlast the real window.
std::shared_ptr<Window> AppHandle::get_window(std::string_view label) const {
  if (!core_->has_window(label)) return nullptr;
  return std::make_shared<Window>(core_, std::string(label));
}
StateRegistry& AppHandle::state() const { return core_->state(); }
Result<void> AppHandle::emit(std::string_view event, const nlohmann::json& payload) const {
  return core_->emit(event, payload);
}
ExitRequest AppHandle::request_exit(int code) const { return core_->request_exit(code); }
void AppHandle::cleanup_and_exit(int code) const { core_->cleanup_and_exit(code); }
Result<void> AppHandle::notify(std::string_view title, std::string_view body) const {
  return core_->notify(title, body);
}
Result<std::filesystem::path> AppHandle::app_data_dir() const { return core_->app_data_dir(); }
bool AppHandle::on_main_thread() const { return core_->on_main_thread(); }

// ------------------------------------------------------------- Builder, App

Builder& Builder::single_instance(SecondInstanceHandler handler) {
  second_instance_ = std::move(handler);
  // Separate from the handler, so an empty handler still turns the single-instance check on.
  single_instance_ = true;
  return *this;
}
Builder& Builder::notifications() {
  notifications_ = true;
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  // Like the other setters, this replaces what an earlier call set; handlers do not add up.
  invoke_ = std::move(handler);
  return *this;
}
Builder& Builder::setup(SetupHandler handler) {
  setup_ = std::move(handler);
  return *this;
}
Builder& Builder::on_window_event(WindowEventHandler handler) {
  window_event_ = std::move(handler);
  return *this;
}

// Fails only for a missing asset table, authority or backend. A launch that was forwarded or got
// no answer still yields an App, whose run() returns without opening a window; forwarded() and
// unanswered() tell the caller beforehand.
Result<App> Builder::build(ApplicationContext context, std::unique_ptr<Backend> backend, LaunchInfo launch) {
  if (!context.assets || !context.authority) return fail(Error::invalid_input("the application context is incomplete"));
  if (!backend) return fail(Error::invalid_input("no window backend"));
  std::unique_ptr<InstanceGuard> guard;
  bool forwarded = false;
  bool unanswered = false;
  bool ending = false;
  bool busy = false;
  if (single_instance_) {
    std::filesystem::path folder = launch.instance_folder;
    // An empty folder asks for the default one. If that cannot be found either, the check is
    // skipped and the launch goes on as an ordinary start.
    if (folder.empty()) {
      if (auto found = default_instance_folder(context.config.identifier)) folder = *found;
    }
    if (!folder.empty()) {
      ForwardOptions options;
      if (launch.ending_bound) options.ending_bound = *launch.ending_bound;
      auto attempt = acquire_instance(folder, SecondLaunch{launch.argv, launch.cwd}, options);
      if (attempt) {
        forwarded = attempt->forwarded;
        unanswered = attempt->unanswered;
        ending = attempt->ending;
        busy = attempt->busy;
        // Moved into the Core below, which holds it until run() ends or cleanup_and_exit is
        // called. Without a guard run() serves no further launches.
        guard = std::move(attempt->guard);
      } else {
        // Without a usable guard the launch is an ordinary start.
        std::fprintf(stderr, "single instance: %s\n", attempt.error().message.c_str());
      }
    }
  }
  // Filled by position, so the order must match the fields of Handlers. The members are copied,
  // which leaves the Builder's own handlers in place.
  Handlers handlers{second_instance_, notifications_, invoke_, setup_, window_event_};
  // Has to be owned by a shared pointer, because Core calls shared_from_this() and
  // weak_from_this() on itself.
  auto core = std::make_shared<Core>(std::move(context), std::move(backend), std::move(handlers));
  core->forwarded = forwarded;
  core->unanswered = unanswered;
  core->ending = ending;
  core->busy = busy;
  core->guard = std::move(guard);
  return App(std::move(core));
}

App::App(std::shared_ptr<Core> core) : core_(std::move(core)) {}
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;
App::~App() = default;
AppHandle App::handle() const { return AppHandle(core_); }
bool App::forwarded() const { return core_->forwarded; }
bool App::unanswered() const { return core_->unanswered; }
int App::run(const RunEventHandler& on_run_event) { return core_->run(on_run_event); }

}  // namespace calmhand::shell
