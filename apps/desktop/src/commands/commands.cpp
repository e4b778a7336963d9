/*
 * Answers the commands that the page sends to the shell. The handler refuses unknown names, runs
 * short commands at once on the calling thread and hands five that may block to the pool, where a
 * task decodes the arguments and answers through its own copy of the call. Changes to the running
 * engine are not made here but posted as requests on HostControl. Most other commands need the
 * registered DesktopHost and reject the call when it is absent. Optional dependencies left null
 * fall back to process-wide objects.
 */
#include "calmhand/desktop/commands/commands.hpp"

#include <array>
#include <exception>
#include <utility>

#include "calmhand/desktop/commands/autostart.hpp"
#include "calmhand/desktop/commands/update_check.hpp"
#include "calmhand/desktop/feedback/feedback_submit.hpp"
#include "calmhand/desktop/local_state/app_data.hpp"
#include "calmhand/desktop/local_state/consent.hpp"
#include "calmhand/desktop/local_state/consent_decision.hpp"
#include "calmhand/desktop/outbox/delivery.hpp"
#include "calmhand/desktop/pump/ui_snapshot.hpp"
#include "calmhand/desktop/sessions/session_summary.hpp"
#include "calmhand/engine-host-core/engine.hpp"
#include "calmhand/platform-windows/control.hpp"
#include "calmhand/support/json.hpp"

namespace calmhand::desktop {

namespace {

// The names of each length; a name outside 5 to 16 bytes is never compared.
bool name_of_length(std::string_view name) {
  // A command must be listed here as well as have a branch in the Dispatcher; a name that is not
  // listed is turned away before any branch is reached.
  static constexpr std::array<std::string_view, 18> names = {
      "rearm",         "quit_app",      "set_preset",      "stop_trace",     "get_consent",     "set_enabled",
      "start_trace",   "get_app_info",  "delete_trace",    "set_precision",  "get_autostart",   "set_autostart",
      "list_sessions", "decide_consent", "submit_feedback", "get_trace_status", "check_for_update",
      "open_update_page"};
  for (std::string_view n : names) {
    if (n.size() == name.size() && n == name) return true;
  }
  return false;
}

// Answers with JSON text written by a record's own writer; the page gets
// the text itself, so the record's keys keep their order.
void resolve_text(const shell::Resolver& resolver, std::string json_text) {
  resolver.resolve_json(std::move(json_text));
}

// The registered state, or the missing-state answer.
std::shared_ptr<DesktopHost> host_or_reject(shell::AppHandle& app, const shell::Invoke& call) {
  auto host = app.state().try_get<DesktopHost>();
  if (!host) call.resolver.reject_text(shell::missing_state_error(call.command, "host"));
  return host;
}

// "payload" as the feedback form, with the shell's argument error when it
// is missing or does not decode.
Result<FeedbackPayload> decode_feedback_payload(const shell::Invoke& call) {
  auto value = shell::arg_value(call, "payload");
  if (!value) return fail(value.error());
  // The argument goes through text because read_feedback_payload works on the node that
  // parse_strict yields.
  auto node = json::parse_strict(json::dump(*value));
  Result<FeedbackPayload> form = node ? read_feedback_payload(*node) : Result<FeedbackPayload>(fail(node.error()));
  // Only a decoding failure is wrapped with the command and argument name; the error from
  // arg_value above is passed on as it came.
  if (!form) return fail(Error::invalid_input(shell::args_error(call.command, "payload", form.error().message)));
  return form;
}

// Returns true when the value may be dereferenced. On false the call has already been answered, so
// the caller must return without a second answer.
template <typename T>
bool arg_or_reject(const Result<T>& value, const shell::Invoke& call) {
  if (!value) call.resolver.reject_text(value.error().message);
  return value.has_value();
}

// Must be owned by a shared_ptr, as make_invoke_handler does: run_async calls shared_from_this, so
// that a queued task keeps the dispatcher alive after the handler itself is gone.
class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  explicit Dispatcher(CommandDeps deps) : deps_(std::move(deps)) {}

  // False means the name is unknown and the resolver was not touched. True means the call is
  // taken, though its answer may come later from a pool thread.
  bool operator()(shell::AppHandle& app, shell::Invoke& call) {
    if (!is_command_name(call.command)) return false;
    const std::string_view name = call.command;
    if (name == "get_autostart" || name == "set_autostart" || name == "submit_feedback" ||
        name == "check_for_update" || name == "open_update_page") {
      run_async(app, call);
    } else {
      run_at_once(app, call);
    }
    return true;
  }

 private:
  host::HostControl& control() const {
    // A null dependency means the process-wide object; the two accessors below follow the same
    // rule.
    return deps_.control != nullptr ? *deps_.control : host::process_host_control();
  }
  BlockingPool& pool() const { return deps_.pool != nullptr ? *deps_.pool : process_blocking_pool(); }
  HttpsClient& https() const { return deps_.https != nullptr ? *deps_.https : process_https_client(); }

  void run_at_once(shell::AppHandle& app, const shell::Invoke& call) {
    const std::string_view name = call.command;
    const shell::Resolver& r = call.resolver;
    if (name == "get_consent") {
      // Consent is read from the files alone, so this answer does not depend on the registered
      // host.
      const auto dir = app_data_dir_or_temp([&app] { return app.app_data_dir(); });
      resolve_text(r, write_consent_compact(load_consent(*deps_.files, dir)));
      return;
    }
    if (name == "decide_consent") {
      auto accepted = shell::arg_bool(call, "accepted");
      if (!arg_or_reject(accepted, call)) return;
      auto host = host_or_reject(app, call);
      if (!host) return;
      SessionContext sessions = session_context_of(*host);
      ConsentDecisionContext ctx;
      ctx.app_data_dir = app_data_dir_or_temp([&app] { return app.app_data_dir(); });
      ctx.files = deps_.files;
      ctx.clock = deps_.clock;
      // This points into the current stack frame and is good only until the command returns,
      // whereas the snapshot callback below holds the host by shared pointer.
      ctx.sessions = &sessions;
      ctx.settings_snapshot = [host] { return settings_snapshot(*host); };
      auto decided = decide_consent(ctx, *accepted);
      if (!decided) {
        r.reject(to_invoke_error(decided.error().message));
        return;
      }
      resolve_text(r, write_consent_compact(*decided));
      return;
    }

    // Every other command here takes the state (decoding its named
    // argument first).
    std::optional<bool> flag;
    std::optional<std::string> text;
    if (name == "set_enabled" || name == "set_precision") {
      // The argument names differ by command: "on" for set_enabled and "held" for set_precision.
      // The flag is filled for these two alone, which is why only their branches dereference it.
      auto value = shell::arg_bool(call, name == "set_enabled" ? "on" : "held");
      if (!arg_or_reject(value, call)) return;
      flag = *value;
    } else if (name == "set_preset" || name == "delete_trace") {
      auto value = shell::arg_string(call, name == "set_preset" ? "preset" : "traceId");
      if (!arg_or_reject(value, call)) return;
      text = std::move(*value);
    }
    auto host = host_or_reject(app, call);
    if (!host) return;

    if (name == "get_app_info") {
      resolve_text(r, app_info_json(*host));
    } else if (name == "list_sessions") {
      resolve_text(r, list_sessions_json(*deps_.files, host->sessions_dir));
    } else if (name == "set_enabled") {
      set_enabled(control(), *flag);
      r.resolve(nullptr);
    } else if (name == "set_precision") {
      set_precision(control(), *flag);
      r.resolve(nullptr);
    } else if (name == "set_preset") {
      auto done = set_preset(control(), *host->live_preset, *text);
      done ? r.resolve(nullptr) : r.reject(to_invoke_error(done.error().message));
    } else if (name == "rearm") {
      rearm(control());
      r.resolve(nullptr);
    } else if (name == "quit_app") {
      quit_app(app, control());
      r.resolve(nullptr);
    } else {
      // What is left are the four trace commands: the pool commands were split off earlier and
      // unknown names never get here. A newly listed name without its own branch would also land
      // here and be rejected with the trace message.
      run_trace_command(*host, call, text);
    }
  }

  void run_trace_command(const DesktopHost& host, const shell::Invoke& call, const std::optional<std::string>& id) {
    const std::string_view name = call.command;
    const CommandBodies& b = deps_.bodies;
    // The answer starts as a failure, so a command whose body is not set keeps this message and is
    // rejected with it.
    Result<std::string> answer = fail(Error::other("cursor traces are not available in this build"));
    if (name == "start_trace" && b.start_trace) answer = b.start_trace(host);
    if (name == "stop_trace" && b.stop_trace) answer = b.stop_trace(host);
    if (name == "get_trace_status" && b.get_trace_status) answer = b.get_trace_status(host);
    // The id is present because run_at_once has decoded "traceId" for this command, or has already
    // returned.
    if (name == "delete_trace" && b.delete_trace) answer = b.delete_trace(host, *id);
    if (answer) {
      resolve_text(call.resolver, *answer);
    } else {
      call.resolver.reject(to_invoke_error(answer.error().message));
    }
  }

  // The task owns the call (arguments are decoded there); the event loop
  // does not wait for it.
  void run_async(shell::AppHandle& app, const shell::Invoke& call) {
    // The app and the call are copied into the task because both references end with this
    // function. When submit returns false the task was not kept, so answering below cannot produce
    // a second answer.
    const bool queued =
        pool().submit([self = shared_from_this(), app, call]() mutable { self->run_task(app, call); });
    if (!queued) fail_task(call, "the blocking pool could not start a thread");
  }

  // When the blocking work ends without an answer of its own.
  void fail_task(const shell::Invoke& call, std::string_view why) const {
    // These two queries still give the page a usable result: autostart reads as off, and the
    // update check reports no update along with the current version. Commands that change or send
    // something must show the failure, so they are rejected.
    const std::string_view name = call.command;
    if (name == "get_autostart") {
      call.resolver.resolve(false);
    } else if (name == "check_for_update") {
      resolve_text(call.resolver, update_check_result_json(not_available(deps_.app_version)));
    } else {
      call.resolver.reject(to_invoke_error("task failed: " + std::string(why)));
    }
  }

  // Exceptions have to be turned into an answer here. The pool's worker swallows whatever a task
  // throws, and the page would then wait for a reply that never comes.
  void run_task(shell::AppHandle& app, const shell::Invoke& call) {
    try {
      const std::string_view name = call.command;
      const shell::Resolver& r = call.resolver;
      if (name == "get_autostart") {
        // Without Windows services the answer is plain false, while set_autostart rejects in the
        // same situation.
        r.resolve(deps_.services != nullptr && read_autostart(*deps_.services));
      } else if (name == "set_autostart") {
        auto wanted = shell::arg_bool(call, "enabled");
        if (!arg_or_reject(wanted, call)) return;
        if (deps_.services == nullptr) {
          r.reject(to_invoke_error("autostart is not available"));
          return;
        }
        auto applied = apply_autostart(*deps_.services, *wanted);
        applied ? r.resolve(*applied) : r.reject(to_invoke_error(applied.error().message));
      } else if (name == "check_for_update") {
        // Every handled failure of the fetch comes back as a "not available" result, so this
        // command resolves rather than rejects.
        resolve_text(r, update_check_result_json(fetch_remote_version(
                            https(), deps_.env("CALMHAND_VERSION_URL"), deps_.app_version)));
      } else if (name == "open_update_page") {
        auto url = shell::arg_string(call, "url");
        if (!arg_or_reject(url, call)) return;
        // Capturing the bare pointer is enough, as the callback runs inside open_update_url while
        // the task holds the dispatcher.
        auto opened = open_update_url(*url, [this](std::string_view u) {
          return deps_.services != nullptr && deps_.services->open_url(u);
        });
        opened ? r.resolve(nullptr) : r.reject(to_invoke_error(opened.error().message));
      } else if (name == "submit_feedback") {
        // The form is decoded whole before the state is looked for.
        auto payload = decode_feedback_payload(call);
        if (!arg_or_reject(payload, call)) return;
        auto host = host_or_reject(app, call);
        if (!host) return;
        if (!deps_.bodies.submit_feedback) {
          r.reject(to_invoke_error("server"));
          return;
        }
        // The body receives the resolver and has to answer the call itself; nothing is resolved
        // after it returns.
        deps_.bodies.submit_feedback(*host, *payload, r);
      }
    } catch (const std::exception& e) {
      fail_task(call, e.what());
    } catch (...) {
      fail_task(call, "unknown failure");
    }
  }

  // Filled by the constructor and then read from the event loop and from pool threads without a
  // lock, so it must not be changed later.
  CommandDeps deps_;
};

}  // namespace

bool is_command_name(std::string_view name) {
  // The bounds are the lengths of "rearm" (5) and "check_for_update" (16). A shorter or longer new
  // name needs them moved too, or it stays unknown despite being listed.
  if (name.size() < 5 || name.size() > 16) return false;
  return name_of_length(name);
}

// The error reaches the page as a bare JSON string, not as an object with fields.
nlohmann::json to_invoke_error(std::string_view text) { return nlohmann::json(std::string(text)); }

shell::CommandHandler make_invoke_handler(CommandDeps deps) {
  auto dispatcher = std::make_shared<Dispatcher>(std::move(deps));
  // Copies of the handler share one dispatcher through the captured pointer.
  return [dispatcher](shell::AppHandle& app, shell::Invoke& call) { return (*dispatcher)(app, call); };
}

void set_enabled(host::HostControl& control, bool on) {
  control.request(control.enabled_request, on ? 1 : 0);
  // Switching on also asks for a rearm, posted after the enabled request; switching off posts only
  // the one request.
  if (on) control.request(control.rearm_request, 1);
}

void set_precision(host::HostControl& control, bool held) { control.request(control.precision_request, held ? 1 : 0); }

// The name is checked before anything changes, so an invalid preset leaves both the cell and the
// engine as they were. The cell's lock is released before the request is posted. A poisoned cell
// is skipped, and the engine still gets the new preset.
Result<void> set_preset(host::HostControl& control, Guarded<std::uint8_t>& live_preset, std::string_view name) {
  const auto preset = engine::preset_from_name(name);
  if (!preset) return fail(Error::invalid_input("invalid_preset"));
  const auto index = static_cast<std::uint8_t>(*preset);
  {
    auto cell = live_preset.lock();
    if (!cell.poisoned()) *cell = index;
  }
  control.request(control.preset_request, index);
  return {};
}

void rearm(host::HostControl& control) { control.request(control.rearm_request, 1); }

// The window is hidden first, so it is gone from the screen while the rest shuts down. The stop
// request comes before the exit request, and the direct exit is used only when the exit request
// could not be delivered.
void quit_app(const shell::AppHandle& app, host::HostControl& control) {
  if (auto window = app.get_window("main")) (void)window->hide();
  control.request(control.stop_requested, 1);
  if (app.request_exit(0) == shell::ExitRequest::not_delivered) app.cleanup_and_exit(0);
}

std::string app_info_json(const DesktopHost& host) {
  std::string out;
  {
    json::ObjectWriter w(out);
    w.field("version", host.app_version);
    w.field("os", host.os_build);
    w.field("platform_kind", host.platform_kind);
    w.field("dev_shell", host.dev_shell);
    w.field("consent_copy_version", current_consent_copy_version);
    w.array_field("verdict_keys", [](json::ArrayWriter& a) {
      for (std::string_view k : kVerdictKeys) a.value(k);
    });
    w.array_field("captured_fields", [](json::ArrayWriter& a) {
      for (std::string_view f : session_captured_fields()) a.value(f);
    });
    // The page learns only whether an endpoint is set, not its address.
    w.field("telemetry_configured", host.telemetry_endpoint != nullptr);
  }
  return out;
}

std::string list_sessions_json(Files& files, const std::filesystem::path& sessions_dir) {
  return write_session_list(read_session_index(files, sessions_dir));
}

}  // namespace calmhand::desktop
