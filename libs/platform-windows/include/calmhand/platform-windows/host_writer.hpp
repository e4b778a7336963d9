#pragma once
// The host's file writes, done away from the host thread.
//
// The low-level mouse hook runs on the host thread, so every mouse event of
// the whole system waits while that thread works, and Windows silently
// removes a hook that keeps it waiting past its time-out. Saving
// settings.json (an atomic replace with a flush) and rewriting diag.jsonl
// (read, trim, rewrite, under the lock shared with the desktop's appends)
// therefore never happen there: the host hands them to this writer and goes
// on at once.
//
// - Settings coalesce: only the newest record waits to be written. A refused
//   save (a virus scanner holding the file makes the replace a sharing
//   violation) is tried again after a growing pause, so the change is not
//   lost; a newer record starts the tries afresh.
// - Diagnostic lines keep their order and the time stamp of the moment they
//   were handed over. At most 256 wait; beyond that the oldest waiting line
//   goes, as the file keeps only its last 256 lines anyway. All waiting lines
//   of a file are written in one read and one rewrite. A panic writes the
//   waiting lines before its own.
// - A host holds the writer from its start-up to the end of its teardown, so
//   the exit can wait until every host has stopped and everything it handed
//   over is written (a change made just before quitting is not lost).
//
// The program's writer runs on the thread kWriterThreadName; tests make
// their own and run it step by step with run_pending().

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "calmhand/platform-windows/diag.hpp"
#include "calmhand/platform-windows/settings.hpp"
#include "calmhand/support/files.hpp"

namespace calmhand::host {

class WinApi;

// The writer thread's name: Linux keeps at most 15 bytes of a thread name.
inline constexpr char kWriterThreadName[] = "calmhand-writer";
inline constexpr char16_t kWriterThreadDescription[] = u"calmhand-writer";

// Lines that may wait for the writer.
inline constexpr std::size_t kWriterMaxQueuedLines = kDiagMaxLines;
// Pauses before the tries after a refused settings save: the first, then
// doubling up to the last; after kSettingsSaveTries tries the record is
// given up (the next change tries again).
inline constexpr std::uint64_t kSettingsRetryFirstMs = 100;
inline constexpr std::uint64_t kSettingsRetryMaxMs = 5'000;
inline constexpr std::uint32_t kSettingsSaveTries = 10;

class HostWriter {
 public:
  // `now_ms`: a monotonic millisecond clock for the retry pauses (none: the
  // steady clock).
  explicit HostWriter(Files& files = real_files(), std::function<std::uint64_t()> now_ms = {});
  ~HostWriter();
  HostWriter(const HostWriter&) = delete;
  HostWriter& operator=(const HostWriter&) = delete;

  // --- The host's side: a short lock on the queue, never file I/O. ---
  void save_settings(const std::filesystem::path& path, const HostConfig& config);
  // Stamps the line with the system clock now (Unix ms, 0 before 1970).
  void write_line(const std::filesystem::path& path, const DiagEvent& event);
  void write_line(const std::filesystem::path& path, std::uint64_t unix_ms, const DiagEvent& event);

  // --- The writer's side. ---
  // Writes every waiting line and the waiting settings record when its try
  // is due. True when it wrote or tried anything.
  bool run_pending();
  // Writes everything on the calling thread now, a refused settings record
  // tried once more whatever its pause: for the host's last moments (the
  // teardown and the fatal start-up path run without a hook).
  void drain_here();
  // Waits until nothing is left to write, at most `bound`; true when so.
  bool wait_idle(std::chrono::milliseconds bound);
  // Starts the writer thread (once); afterwards it runs run_pending
  // whenever work arrives or a retry falls due. The thread names itself
  // kWriterThreadName, on Windows also through `api` (none: not there);
  // `api` is used only before this returns. The destructor stops the thread
  // (the program's writer is never destroyed).
  void start_thread(WinApi* api = nullptr);

  // --- The hosts that hand work over. ---
  // Whoever starts a host holds the writer for it before the host's thread
  // exists (an exit that asks right after the start then waits for that
  // host), else the host's start-up does; the end of its teardown, after
  // the last drain, lets it go.
  void hold_for_host();
  void release_for_host();
  // Waits at most `bound` until no host holds the writer and nothing is
  // left to write.
  enum class StopWait : std::uint8_t { done, host_running, writes_pending };
  StopWait wait_hosts_stopped(std::chrono::milliseconds bound);

  // --- The panic hook's side. ---
  // Writes the lines still waiting for `diag_path` (those a pass took but
  // has not written first) and then the panic line in one rewrite (lines
  // of other files are left). A pass in progress on another thread is
  // waited for, all waits together at most kPanicWaitMs on this writer's
  // clock; a panic inside a pass on this thread (the writer thread failing
  // in its own write) goes on at once. Never throws.
  void write_panic_line(const std::filesystem::path& diag_path) noexcept;

  // --- For tests. ---
  // Lines dropped because too many waited.
  std::uint64_t dropped_lines() const;
  // Failed settings saves so far, retried or given up.
  std::uint64_t settings_failures() const;
  bool idle() const;
  // Callers inside wait_hosts_stopped now.
  std::uint32_t stop_waiters() const;

 private:
  struct Line {
    std::filesystem::path path;
    std::string text;
  };
  struct PendingSettings {
    std::filesystem::path path;
    HostConfig config;
    std::uint32_t tries = 0;
    std::uint64_t due_ms = 0;
  };

  bool run(bool force);
  bool idle_locked() const;
  std::uint64_t now() const;
  void thread_loop();

  Files& files_;
  std::function<std::uint64_t()> now_ms_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // One writing pass at a time; the thread running it, for a panic inside
  // the pass itself.
  std::mutex io_;
  std::atomic<std::thread::id> pass_thread_{};
  std::deque<Line> lines_;
  std::deque<Line> in_flight_;  // taken by the pass, not yet written
  std::optional<PendingSettings> settings_;
  std::uint64_t generation_ = 0;  // bumped by each new settings record
  bool writing_ = false;
  std::uint32_t hosts_ = 0;  // hosts between their start and the end of teardown
  std::uint32_t stop_waiters_ = 0;
  bool thread_started_ = false;
  bool stopping_ = false;
  std::thread thread_;
  std::uint64_t dropped_ = 0;
  std::uint64_t settings_failures_ = 0;
};

// The program's writer: made and started on first use (its thread named on
// Windows through `api` when the first use gives one), never destroyed, so
// a line handed over during exit never meets a destroyed writer.
HostWriter& process_host_writer(WinApi* api = nullptr);

// Waits until the program's writer has written everything handed to it, at
// most `bound` (for the host runner, which reads the files it checks).
bool wait_host_writes(std::chrono::milliseconds bound);

}  // namespace calmhand::host
