/*
 * Joins the trace, feedback and window parts to the program's start-up and handlers. program_deps
 * fills in the services and the control, and join_program_parts then sets the factories and
 * handlers that run_app will use. At run time the command bodies and the pump duties turn a
 * DesktopHost into a narrower context, through trace_context_of or feedback_context_of, and pass
 * it to the trace or feedback function. Those contexts copy handles out of the host, so they can
 * be used after the host object they came from is gone.
 */
#include "calmhand/desktop/program/program_parts.hpp"

#include <memory>
#include <utility>

#include "calmhand/desktop/feedback/feedback_outbox.hpp"
#include "calmhand/desktop/program/window_rules.hpp"
#include "calmhand/desktop/pump/pump_link.hpp"
#include "calmhand/desktop/traces/trace_startup.hpp"
#include "calmhand/support/json.hpp"

namespace calmhand::desktop {

namespace {

// Gives a non-null pointer in each case: the runtime's own control if there is one, else the
// process-wide one.
host::HostControl* control_of(const DesktopHost& host) {
  return host.runtime && host.runtime->control != nullptr ? host.runtime->control : &host::process_host_control();
}

// Turns both outcomes of a trace call into the text result of a command: the status as JSON, or
// the trace error carried inside an Error.
Result<std::string> answer_text(const TraceAnswer& answer) {
  if (!answer) return fail(Error::other(answer.error()));
  return trace_status_json(*answer);
}

// Every trace command needs the store; without one the storage is simply
// not there.
template <typename F>
Result<std::string> with_store(const DesktopHost& host, F&& run) {
  // The check comes before the context is built, so run can rely on c.store being set.
  if (!host.trace_store) return fail(Error::other("trace_storage_unavailable"));
  return answer_text(run(trace_context_of(host)));
}

CommandBodies program_command_bodies() {
  CommandBodies b;
  b.start_trace = [](const DesktopHost& h) { return with_store(h, [](const auto& c) { return start_trace(c); }); };
  b.stop_trace = [](const DesktopHost& h) { return with_store(h, [](const auto& c) { return stop_trace(c); }); };
  b.get_trace_status = [](const DesktopHost& h) {
    return with_store(h, [](const auto& c) { return get_trace_status(c); });
  };
  b.delete_trace = [](const DesktopHost& h, std::string_view id) {
    return with_store(h, [id](const auto& c) { return delete_trace(c, id); });
  };
  // The resolver is answered exactly once, on one of the two branches: null for success, the JSON
  // form of the answer for a refusal.
  b.submit_feedback = [](const DesktopHost& h, const FeedbackPayload& form, shell::Resolver r) {
    const FeedbackAnswer answer = submit_feedback(form, feedback_context_of(h));
    if (answer) {
      r.resolve(nullptr);
    } else {
      r.reject(answer_json(answer));
    }
  };
  return b;
}

}  // namespace

// Cheap to build for each command: it copies handles and defers the read of the run context until
// copy_run_context is called.
TraceCommandContext trace_context_of(const DesktopHost& host) {
  TraceCommandContext c;
  c.store = host.trace_store;
  c.queue = host.trace_queue;
  // Captures the health handle alone. The context is copied while the lock is held, so the caller
  // gets its own value; a missing or poisoned state gives nullopt.
  c.copy_run_context = [health = host.health_state]() -> std::optional<HealthEventContext> {
    if (!health) return std::nullopt;
    auto state = health->lock();
    if (state.poisoned()) return std::nullopt;
    return state->context;
  };
  c.control = control_of(host);
  if (host.runtime) {
    c.clock = host.runtime->clock;
    c.diag = host.runtime->diag;
  }
  // Captures the whole host by value, because the flush may be started after the caller's
  // reference has ended.
  c.start_trace_flush = [host] { (void)spawn_trace_flush(host); };
  return c;
}

// Unlike the trace context, this one reads the session id at once, so it describes the moment of
// the call. Build a new one for each submission, as the command body does.
FeedbackSubmitContext feedback_context_of(const DesktopHost& host) {
  FeedbackSubmitContext c;
  c.queue = host.feedback_queue;
  c.endpoint = host.feedback_endpoint;
  c.flush_running = host.feedback_flush_running;
  if (host.health_state) {
    // The lock ends with this block. If it is poisoned, current_session_id keeps its default.
    auto state = host.health_state->lock();
    if (!state.poisoned()) c.current_session_id = state->context.client_session_id;
  }
  c.crashed_session_id = host.crashed_session_id;
  c.os_build = host.os_build;
  c.app_version = host.app_version;
  if (host.runtime) {
    c.clock = host.runtime->clock;
    c.diag = host.runtime->diag;
  }
  // The job passed in is not used: the flush takes what it needs from the captured host.
  c.start_delivery = [host](FeedbackFlushJob) { (void)spawn_feedback_flush(host); };
  return c;
}

// deps.startup.runtime must already hold its services, control, files, clock and https, because
// the pointers are copied from it here and later changes to it do not reach the handlers.
void join_program_parts(ProgramDeps& deps, CommandDeps commands) {
  DesktopRuntime& rt = deps.startup.runtime;

  // The closure below keeps this raw pointer, so the Files object must outlive the start-up.
  Files* files = rt.files;
  deps.startup.traces = [files](const std::filesystem::path& traces_dir, const DiagSink& diag) {
    TraceStorage storage = open_trace_storage_at(*files, traces_dir, diag);
    return TraceStartup{std::move(storage.store), std::move(storage.queue)};
  };
  deps.startup.pump = status_pump_link([](const PumpHandles& handles) {
    // Runs when a pump is put together, with that pump's handles. Without a trace store both
    // duties stay empty.
    const DesktopHost view = desktop_view_of(handles);
    PumpTraceDuties duties;
    if (!view.trace_store) return duties;
    // One immutable context serves both closures, which share its ownership.
    auto context = std::make_shared<const TraceCommandContext>(trace_context_of(view));
    duties.offer_sample = [context](const host::TraceSample& sample) { pump_trace_sample(*context, sample); };
    duties.end_expired_capture = [context](std::uint64_t now_ms) {
      (void)end_expired_trace_capture(*context, now_ms);
    };
    return duties;
  });

  // Only services, control and https may be chosen by the caller, with the runtime as the
  // fallback. The files, clock and bodies set below replace whatever was in commands.
  if (commands.services == nullptr) commands.services = rt.services;
  if (commands.control == nullptr) commands.control = rt.control;
  if (commands.https == nullptr) commands.https = rt.https;
  commands.files = rt.files;
  commands.clock = rt.clock;
  commands.bodies = program_command_bodies();
  deps.handlers.invoke_handler = make_invoke_handler(std::move(commands));
  // A new flag starting at 0 belongs to this handler, so its close notice can still be shown once.
  deps.handlers.on_window_event = make_window_event_handler(std::make_shared<std::atomic<std::uint8_t>>(0));
  deps.handlers.on_second_instance = on_second_instance;
  deps.handlers.stop_trace_capture = [](const DesktopHost& host) {
    if (host.trace_store) (void)stop_trace_capture(trace_context_of(host));
  };
}

// Both references are stored as plain pointers, so services and control must outlive the returned
// deps and whatever is built from them.
ProgramDeps program_deps(std::vector<std::string> argv, std::string cwd, WindowsServices& services,
                         host::HostControl& control, ProgramLog log) {
  ProgramDeps deps;
  deps.argv = std::move(argv);
  deps.cwd = std::move(cwd);
  deps.log = std::move(log);
  deps.startup.runtime.services = &services;
  deps.startup.runtime.control = &control;
  CommandDeps commands;
  commands.services = &services;
  commands.control = &control;
  // Comes after the runtime fields are set, since this call reads them.
  join_program_parts(deps, std::move(commands));
  return deps;
}

}  // namespace calmhand::desktop
