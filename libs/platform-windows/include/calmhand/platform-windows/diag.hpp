#pragma once
// The host's rolling diagnostic log, diag.jsonl in the data folder: one
// compact line per noteworthy host event, {"ts":<unix ms>,"event":"<text>"},
// the file trimmed to its last 256 lines after every host write. The desktop
// side appends lines of its own form to the same file.
//
// Writers inside the process are serialised by one process-wide lock, so a
// desktop append can never fall between the host's read and its rewrite and
// be lost. The rewrite is an atomic replace: an exit or a crash in the
// middle leaves the old lines, never an empty file. The host thread never writes here itself: it hands its lines to
// the host's writer thread (host_writer.hpp), so the mouse hook that runs on
// it never waits for the lock or for file I/O.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "calmhand/platform-windows/geometry.hpp"
#include "calmhand/support/files.hpp"
#include "calmhand/support/result.hpp"

namespace calmhand::host {

class HostWriter;

// Lines kept after a host write.
inline constexpr std::size_t kDiagMaxLines = 256;

// One host event; the factory decides the fixed text and its detail.
class DiagEvent {
 public:
  enum class Kind : std::uint8_t {
    HostStarted,
    HostStopped,
    TrayBuilt,
    TrayFailed,
    HotkeyRegistered,
    HotkeyUnavailable,
    TimerFailed,
    DpiAwarenessOk,
    DpiAwarenessFailed,
    HookInstalled,
    HookRemoved,
    EventsFlowing,
    HookRehooked,
    HookReinstallFailed,
    EchoMismatch,
    Armed,
    Disarmed,
    SelfTestRestarted,
    Suspended,
    VerdictChanged,
    VirtualScreen,
    Monitor,
    GeometryVirtualized,
    InjectsIssued,
    EchoesSeen,
    SendInputFailures,
  };

  static DiagEvent host_started() { return {Kind::HostStarted, "host-started"}; }
  static DiagEvent host_stopped() { return {Kind::HostStopped, "host-stopped"}; }
  static DiagEvent tray_built() { return {Kind::TrayBuilt, "tray-built"}; }
  static DiagEvent tray_failed() { return {Kind::TrayFailed, "tray-failed"}; }
  static DiagEvent hotkey_registered() { return {Kind::HotkeyRegistered, "hotkey-registered"}; }
  static DiagEvent hotkey_unavailable() { return {Kind::HotkeyUnavailable, "hotkey-unavailable"}; }
  static DiagEvent timer_failed() { return {Kind::TimerFailed, "timer-failed"}; }
  static DiagEvent dpi_awareness_ok() { return {Kind::DpiAwarenessOk, "dpi-awareness-ok"}; }
  static DiagEvent dpi_awareness_failed() { return {Kind::DpiAwarenessFailed, "dpi-awareness-failed"}; }
  static DiagEvent hook_installed() { return {Kind::HookInstalled, "hook-installed"}; }
  static DiagEvent hook_removed() { return {Kind::HookRemoved, "hook-removed"}; }
  static DiagEvent events_flowing() { return {Kind::EventsFlowing, "events-flowing"}; }
  static DiagEvent hook_rehooked() { return {Kind::HookRehooked, "hook-rehooked"}; }
  // cause: "user", "rehook" or "auto".
  static DiagEvent hook_reinstall_failed(std::string_view cause);
  static DiagEvent echo_mismatch(std::uint64_t total);
  static DiagEvent armed() { return {Kind::Armed, "armed"}; }
  // reason: a disarm reason name, or "panic".
  static DiagEvent disarmed(std::string_view reason);
  // cause: "user", "displaychange", "rehook" or "auto".
  static DiagEvent self_test_restarted(std::string_view cause);
  static DiagEvent suspended(std::uint64_t restarts);
  // name: a tray state name ("Helping", ..., "Can't confirm").
  static DiagEvent verdict_changed(std::string_view name);
  static DiagEvent virtual_screen(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height);
  // Origin and size of the geometry in whole pixels.
  static DiagEvent virtual_screen(const DesktopGeometry& geometry);
  static DiagEvent monitor(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height);
  static DiagEvent geometry_virtualized(std::int32_t reported_width, std::int32_t reported_height,
                                        std::int32_t true_width, std::int32_t true_height);
  static DiagEvent injects_issued(std::uint64_t count);
  static DiagEvent echoes_seen(std::uint64_t count);
  static DiagEvent send_input_failures(std::uint32_t last_error, std::uint64_t total);

  Kind kind() const { return kind_; }
  // The event text as written, e.g. "echo-mismatch:3".
  const std::string& text() const { return text_; }

  friend bool operator==(const DiagEvent&, const DiagEvent&) = default;

 private:
  DiagEvent(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// The host line without its line feed: {"ts":<ts>,"event":"<text>"}, the
// text inserted verbatim (host texts never need escaping).
std::string diag_line(std::uint64_t unix_ms, const DiagEvent& event);

// Splits a file's text into lines: at each LF, a CR right before it dropped,
// a last piece without LF kept as a line, no line after a final LF.
std::vector<std::string_view> split_diag_lines(std::string_view text);

// Reads the file (a missing one is empty; unreadable or non-UTF-8 content
// stops here, nothing written), appends the host line, creates the folder,
// keeps the last 256 lines and replaces the file atomically. Serialised
// with every other writer of the process.
//
// The file keeps the order in which lines were written, not their stamps:
// a host line stamped before desktop lines that were appended while it
// waited for the writer still goes last, so the trim, which drops the
// oldest lines, always keeps it.
Result<void> append_diag_line(Files& files, const std::filesystem::path& path, std::uint64_t unix_ms,
                              const DiagEvent& event);
Result<void> append_diag_line(const std::filesystem::path& path, std::uint64_t unix_ms, const DiagEvent& event);

// The same for several host lines (each built by diag_line) in one read and
// one rewrite, as the host's writer thread hands them over.
Result<void> append_diag_lines(Files& files, const std::filesystem::path& path,
                               std::span<const std::string> host_lines);

// Stamps the event with the system clock (Unix ms, 0 before 1970) and
// appends it; a failure loses the line and is not reported.
void write_diag_event(const std::filesystem::path& path, const DiagEvent& event) noexcept;

// The desktop side's append: `text` (its line feed included) is added to
// the end of the file in one write, without trimming, serialised with the
// host's read-and-rewrite so neither loses the other's line. The file is
// created when missing, its folder is not.
Result<void> append_to_diag_file(Files& files, const std::filesystem::path& path, std::string_view text);

// Installs, once per process, the handler for fatal internal errors (the
// terminate handler): it writes "disarmed:panic" to `diag_path` and then
// hands over to the handler that was installed before. Later calls keep
// the first path. `writer`, when given, is the host's writer whose waiting
// lines the panic writes first (each call names the current one; a writer
// being destroyed takes itself back with release_panic_writer).
void install_host_panic_hook(const std::filesystem::path& diag_path, HostWriter* writer = nullptr);
void release_panic_writer(const HostWriter* writer) noexcept;

// How long a panic waits, in all, for writes in progress (its own write
// included) before it goes on without them: the process is ending, and a
// write that does not end soon may never end.
inline constexpr std::uint64_t kPanicWaitMs = 200;

// The one deadline of a panic's waits, kPanicWaitMs from when it is made.
class PanicDeadline {
 public:
  // `now_ms`: a monotonic millisecond clock (none: the steady clock).
  explicit PanicDeadline(std::function<std::uint64_t()> now_ms = {});
  bool passed() const;
  // Takes `lock`, trying again every millisecond until the deadline; false
  // when the deadline passed first.
  template <class Lock>
  bool take(Lock& lock) const {
    while (!lock.try_lock()) {
      if (passed()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  std::function<std::uint64_t()> now_ms_;
  std::uint64_t until_ms_ = 0;
};

// The panic handler's line, without the hand-over: for tests.
void write_panic_line(const std::filesystem::path& diag_path) noexcept;
// The same after `waiting` host lines (each built by diag_line), in one
// rewrite. A panic inside this thread's own write of the file writes over
// it at once (that write never goes on); another thread's is waited for
// until `deadline`, then the line is given up.
void write_panic_line(Files& files, const std::filesystem::path& diag_path, std::span<const std::string> waiting,
                      const PanicDeadline& deadline = PanicDeadline()) noexcept;

// Current Unix milliseconds of the system clock, 0 before 1970.
std::uint64_t diag_now_unix_ms() noexcept;

}  // namespace calmhand::host
