/*
 * Connects the host's observer to the pump that runs on its own body. A StatusPumpLink owns both
 * ends of a channel at first: make_observer hands out copies of the sender, pump_body takes the
 * receiver away, and release_local_sender drops the link's own sender so that the channel can
 * close. status_pump_parts supplies the pump with closures over the application port and a
 * DesktopHost view, so it needs neither the shell nor the full state.
 */
#include "calmhand/desktop/pump/pump_link.hpp"

#include <mutex>
#include <utility>

#include "calmhand/platform-windows/control.hpp"

namespace calmhand::desktop {

// The flush starters and the trace duties take the application state; the
// pump holds only the handles they read, so it hands them a state made of
// those.
DesktopHost desktop_view_of(const PumpHandles& h) {
  // Fields that are not set here, such as crashed_session_id, os_build and app_version, keep their
  // defaults, so code that is given a view must not rely on them.
  DesktopHost host;
  host.telemetry_endpoint = h.telemetry_endpoint;
  host.health_queue = h.health_queue;
  host.health_flush_running = h.health_flush_running;
  host.feedback_queue = h.feedback_queue;
  host.feedback_endpoint = h.feedback_endpoint;
  host.feedback_flush_running = h.feedback_flush_running;
  host.trace_store = h.trace_store;
  host.trace_queue = h.trace_queue;
  host.trace_flush_running = h.trace_flush_running;
  host.runtime = h.runtime;
  host.active_session = h.active_session;
  host.health_state = h.health_state;
  host.live_enabled = h.live_enabled;
  host.live_preset = h.live_preset;
  host.quit_hotkey_text = h.quit_hotkey_text;
  host.platform_kind = h.platform_kind;
  return host;
}

namespace {

class StatusPumpLink final : public PumpLink {
 public:
  explicit StatusPumpLink(PumpTraceDutiesFactory trace_duties)
      : channel_(make_pump_channel()), trace_duties_(std::move(trace_duties)) {}

  std::unique_ptr<host::HostObserver> make_observer() override {
    // Each observer gets a counted copy of the sender and shares the same statistics. Call this
    // before release_local_sender; afterwards the copy would be empty and its sends would be
    // dropped.
    return std::make_unique<PumpObserver>(channel_.sender, stats_);
  }

  // Meant for one call per link, since it moves the receiver out of channel_. The trace duties are
  // made here, on the calling thread, not when the body runs.
  std::function<void()> pump_body(PumpHandles handles) override {
    PumpTraceDuties traces = trace_duties_ ? trace_duties_(handles) : PumpTraceDuties{};
    auto parts = std::make_shared<StatusPumpParts>(status_pump_parts(handles, stats_, std::move(traces)));
    auto receiver = std::make_shared<PumpReceiver>(std::move(channel_.receiver));
    // std::function needs a copyable closure, so the move-only receiver sits behind a shared
    // pointer. The body moves both objects out and must therefore run just once.
    return [parts, receiver]() mutable { run_status_pump(std::move(*parts), std::move(*receiver)); };
  }

  // Until this is called, the link's own sender keeps the count above 0, and the pump would not
  // see the channel close even with the observers gone.
  void release_local_sender() override { channel_.sender = PumpSender(); }

 private:
  PumpChannel channel_;
  std::shared_ptr<PumpQueueStats> stats_ = std::make_shared<PumpQueueStats>();
  PumpTraceDutiesFactory trace_duties_;
};

}  // namespace

StatusPumpParts status_pump_parts(const PumpHandles& h, std::shared_ptr<PumpQueueStats> stats,
                                  PumpTraceDuties traces) {
  StatusPumpParts p;
  std::shared_ptr<AppPort> app = h.app;
  // The closures share ownership of the port. Without a port they report false or do nothing, so
  // the pump can run with no shell.
  p.shell.emit = [app](std::string_view event, std::string_view payload_json) {
    return app && app->emit_json_text(event, payload_json);
  };
  p.shell.request_exit = [app](int code) { return app && app->request_exit(code); };
  p.shell.cleanup_and_exit = [app](int code) {
    if (app) app->cleanup_and_exit(code);
  };
  p.shell.show_main_window = [app] {
    if (app) app->show_main_window();
  };
  p.stats = std::move(stats);
  p.platform_kind = h.platform_kind;
  p.dev_shell = h.dev_shell;
  p.active_session = h.active_session;
  p.live_enabled = h.live_enabled;
  p.live_preset = h.live_preset;
  p.quit_hotkey_text = h.quit_hotkey_text;
  p.health_state = h.health_state;
  p.health_queue = h.health_queue;
  // One read-only view serves the three flush closures and lives as long as any of them.
  auto view = std::make_shared<const DesktopHost>(desktop_view_of(h));
  p.spawn_health_flush = [view] { (void)spawn_health_flush(*view); };
  p.spawn_trace_flush = [view] { (void)spawn_trace_flush(*view); };
  p.spawn_feedback_flush = [view] { (void)spawn_feedback_flush(*view); };
  p.traces = std::move(traces);
  if (h.runtime) {
    // Points into the control object, which must therefore outlive the pump. Without a control the
    // pointer keeps its default.
    if (h.runtime->control != nullptr) p.sample_trace_enabled = &h.runtime->control->sample_trace_enabled;
    p.clock = h.runtime->clock;
    p.diag = h.runtime->diag;
  }
  return p;
}

// Each call of the returned factory makes a separate link with its own channel and statistics; the
// trace factory is copied into it, so the outer one can be used again.
PumpLinkFactory status_pump_link(PumpTraceDutiesFactory trace_duties) {
  return [trace_duties = std::move(trace_duties)] { return std::make_unique<StatusPumpLink>(trace_duties); };
}

}  // namespace calmhand::desktop
