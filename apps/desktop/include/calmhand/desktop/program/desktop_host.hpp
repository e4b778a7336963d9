#pragma once
// The desktop side's application state: fixed texts of the run, the folder
// sessions are written to, and shared handles to the live state that the
// commands, the status pump, the flush passes and the exit work on at the
// same time. A copy shares every handle with the value it was copied from;
// the last holder of a handle releases what it points to.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "calmhand/desktop/local_state/app_diag.hpp"
#include "calmhand/desktop/outbox/flush_starter.hpp"
#include "calmhand/desktop/outbox/outbox.hpp"
#include "calmhand/desktop/sessions/exit_finalisation.hpp"
#include "calmhand/desktop/sessions/session_recorder.hpp"
#include "calmhand/support/clock.hpp"
#include "calmhand/support/files.hpp"
#include "calmhand/support/guarded.hpp"
#include "calmhand/support/https.hpp"
#include "calmhand/support/uuid.hpp"

namespace calmhand::host {
class HostControl;
class HostWriter;
}  // namespace calmhand::host

namespace calmhand::desktop {

// Defined with the cursor traces: the traces' state and their delivery queue.
struct TraceStore;
class TraceOutbox;
class WindowsServices;

// The delivery pass each queue runs on its flush thread. A pass never
// clears the running flag itself: the flush starter does that after it.
struct DeliveryPasses {
  std::function<void(const FlushJob<Outbox>&)> health;
  std::function<void(const FlushJob<TraceOutbox>&)> trace;
  std::function<void(const FlushJob<Outbox>&)> feedback;
  // The trace queue's pending flag (its type is the traces' own).
  std::function<const std::atomic<bool>*(const TraceOutbox&)> trace_pending;
};

// The passes of every queue: health events, cursor traces and feedback.
DeliveryPasses default_delivery_passes(HttpsClient* https, const Clock* clock, DiagSink diag);

// The process's facilities the state's operations use; fixed for the run
// and shared by every copy.
struct DesktopRuntime {
  Files* files = &real_files();
  Clock* clock = &real_clock();
  HttpsClient* https = nullptr;  // null: the process-wide client
  DiagSink diag;                 // empty: append_app_diag
  ThreadSpawner spawn = detached_thread_spawner();
  DeliveryPasses passes;
  std::shared_ptr<SessionSequence> session_sequence = std::make_shared<SessionSequence>();
  host::HostControl* control = nullptr;
  host::HostWriter* host_writer = nullptr;  // null: the process's
  WindowsServices* services = nullptr;
  // The host's data folder with settings.json; empty: the process's.
  std::filesystem::path host_data_dir;
};

struct DesktopHost {
  std::string app_version;
  std::string os_build;
  std::string platform_kind;
  std::shared_ptr<SessionSlot> active_session;
  std::filesystem::path sessions_dir;
  std::shared_ptr<const std::string> telemetry_endpoint;
  std::shared_ptr<Guarded<LiveHealthState>> health_state;
  std::shared_ptr<Outbox> health_queue;
  std::shared_ptr<std::atomic<bool>> health_flush_running;
  std::shared_ptr<std::atomic<bool>> exit_finalized;
  std::shared_ptr<Outbox> feedback_queue;
  std::shared_ptr<const std::string> feedback_endpoint;
  std::shared_ptr<std::atomic<bool>> feedback_flush_running;
  std::shared_ptr<Guarded<TraceStore>> trace_store;
  std::shared_ptr<TraceOutbox> trace_queue;
  std::shared_ptr<std::atomic<bool>> trace_flush_running;
  std::shared_ptr<std::atomic<std::uint8_t>> live_enabled;
  std::shared_ptr<Guarded<std::uint8_t>> live_preset;
  std::shared_ptr<Guarded<std::optional<std::string>>> quit_hotkey_text;
  bool dev_shell = false;
  std::optional<Uuid> crashed_session_id;
  // Not application state: the facilities above, shared by all copies.
  std::shared_ptr<const DesktopRuntime> runtime;
};

// The session operations' view of the state (it shares the session cell).
SessionContext session_context_of(const DesktopHost& host);

// The settings a new session records: settings.json from the host's data
// folder, "enabled" and "preset" from the live values.
nlohmann::json settings_snapshot(const DesktopHost& host);

// The exit finalisation's view of the state. `stop_trace_capture` is the
// traces' own step (empty until they are wired).
ExitContext exit_context_of(const DesktopHost& host, SessionContext& sessions,
                            std::function<void()> stop_trace_capture = {});

// The three flush starters. Each returns whether it started a pass.
bool spawn_health_flush(const DesktopHost& host);
bool spawn_trace_flush(const DesktopHost& host);
bool spawn_feedback_flush(const DesktopHost& host);

}  // namespace calmhand::desktop
