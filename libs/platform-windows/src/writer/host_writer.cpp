#include "calmhand/platform-windows/host_writer.hpp"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "calmhand/platform-windows/win_api.hpp"

#if defined(__linux__)
#include <pthread.h>
#endif

namespace calmhand::host {

namespace {

std::uint64_t steady_now_ms() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t retry_pause_ms(std::uint32_t tries) {
  std::uint64_t pause = kSettingsRetryFirstMs;
  for (std::uint32_t i = 1; i < tries && pause < kSettingsRetryMaxMs; ++i) pause *= 2;
  return std::min(pause, kSettingsRetryMaxMs);
}

}  // namespace

HostWriter::HostWriter(Files& files, std::function<std::uint64_t()> now_ms)
    : files_(files), now_ms_(now_ms ? std::move(now_ms) : std::function<std::uint64_t()>(steady_now_ms)) {}

HostWriter::~HostWriter() {
  release_panic_writer(this);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::uint64_t HostWriter::now() const { return now_ms_(); }

void HostWriter::save_settings(const std::filesystem::path& path, const HostConfig& config) {
  {
    std::lock_guard lock(mutex_);
    settings_ = PendingSettings{path, config, 0, 0};
    ++generation_;
  }
  changed_.notify_all();
}

void HostWriter::write_line(const std::filesystem::path& path, const DiagEvent& event) {
  write_line(path, diag_now_unix_ms(), event);
}

void HostWriter::write_line(const std::filesystem::path& path, std::uint64_t unix_ms, const DiagEvent& event) {
  {
    std::lock_guard lock(mutex_);
    if (lines_.size() >= kWriterMaxQueuedLines) {
      lines_.pop_front();
      ++dropped_;
    }
    lines_.push_back(Line{path, diag_line(unix_ms, event)});
  }
  changed_.notify_all();
}

bool HostWriter::run_pending() { return run(false); }

void HostWriter::drain_here() { (void)run(true); }

bool HostWriter::run(bool force) {
  std::lock_guard io(io_);
  // Known to a panic inside this pass, which then does not wait for it.
  pass_thread_.store(std::this_thread::get_id());
  struct PassEnd {
    std::atomic<std::thread::id>& thread;
    ~PassEnd() { thread.store(std::thread::id{}); }
  } pass_end{pass_thread_};

  std::optional<PendingSettings> settings;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    // The lines stay in in_flight_ until written, so a panic meanwhile
    // (on this thread too) still finds them.
    for (Line& line : lines_) in_flight_.push_back(std::move(line));
    lines_.clear();
    if (settings_ && (force || settings_->due_ms <= now())) {
      settings = *settings_;
      generation = generation_;
    }
    if (in_flight_.empty() && !settings) return false;
    writing_ = true;
  }

  bool saved = true;
  try {
    // Consecutive lines of one file go in one read and one rewrite; a
    // failure loses those lines and nothing else.
    std::vector<std::string> group;
    for (;;) {
      std::filesystem::path path;
      group.clear();
      {
        std::lock_guard lock(mutex_);
        if (in_flight_.empty()) break;
        path = in_flight_.front().path;
        for (const Line& line : in_flight_) {
          if (line.path != path) break;
          group.push_back(line.text);
        }
      }
      (void)append_diag_lines(files_, path, group);
      std::lock_guard lock(mutex_);
      in_flight_.erase(in_flight_.begin(), in_flight_.begin() + static_cast<std::ptrdiff_t>(group.size()));
    }
  } catch (...) {
    // A diagnostic line is never worth more than itself.
    std::lock_guard lock(mutex_);
    in_flight_.clear();
  }
  if (settings) {
    try {
      saved = save_host_config(files_, settings->path, settings->config).has_value();
    } catch (...) {
      saved = false;
    }
  }

  {
    std::lock_guard lock(mutex_);
    if (settings) {
      if (!saved) ++settings_failures_;
      // A newer record handed over meanwhile replaces this one either way.
      if (settings_ && generation_ == generation) {
        if (saved) {
          settings_.reset();
        } else if (++settings_->tries >= kSettingsSaveTries) {
          settings_.reset();
        } else {
          settings_->due_ms = now() + retry_pause_ms(settings_->tries);
        }
      }
    }
    writing_ = false;
  }
  changed_.notify_all();
  return true;
}

bool HostWriter::idle_locked() const { return lines_.empty() && in_flight_.empty() && !settings_ && !writing_; }

void HostWriter::hold_for_host() {
  std::lock_guard lock(mutex_);
  ++hosts_;
}

void HostWriter::release_for_host() {
  // Notified under the lock: a waiter that returns may end the writer's
  // owner (a test's) at once, and the host thread touches nothing after.
  std::lock_guard lock(mutex_);
  if (hosts_ > 0) --hosts_;
  changed_.notify_all();
}

HostWriter::StopWait HostWriter::wait_hosts_stopped(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  ++stop_waiters_;
  const bool done = changed_.wait_for(lock, bound, [this] { return hosts_ == 0 && idle_locked(); });
  --stop_waiters_;
  if (done) return StopWait::done;
  return hosts_ > 0 ? StopWait::host_running : StopWait::writes_pending;
}

std::uint32_t HostWriter::stop_waiters() const {
  std::lock_guard lock(mutex_);
  return stop_waiters_;
}

void HostWriter::write_panic_line(const std::filesystem::path& diag_path) noexcept {
  try {
    const PanicDeadline deadline(now_ms_);
    // A pass in progress on another thread writes older lines: let it end
    // first, within the deadline. A panic inside this thread's own pass
    // does not wait for itself.
    std::unique_lock io(io_, std::defer_lock);
    if (pass_thread_.load() != std::this_thread::get_id()) (void)deadline.take(io);
    std::vector<std::string> waiting;
    std::unique_lock lock(mutex_, std::defer_lock);
    if (deadline.take(lock)) {
      // Lines taken by a pass that did not end come first (copied: they
      // stay the pass's), then the queue.
      for (const Line& line : in_flight_) {
        if (line.path == diag_path) waiting.push_back(line.text);
      }
      for (Line& line : lines_) {
        if (line.path == diag_path) waiting.push_back(std::move(line.text));
      }
      std::erase_if(lines_, [&diag_path](const Line& line) { return line.path == diag_path; });
      lock.unlock();
    }
    host::write_panic_line(files_, diag_path, waiting, deadline);
  } catch (...) {
  }
}

bool HostWriter::idle() const {
  std::lock_guard lock(mutex_);
  return idle_locked();
}

bool HostWriter::wait_idle(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, bound, [this] { return idle_locked(); });
}

void HostWriter::start_thread(WinApi* api) {
  {
    std::lock_guard lock(mutex_);
    if (thread_started_) return;
    thread_started_ = true;
  }
  // The thread names itself; `api` belongs to the caller, so this waits
  // until the naming is done.
  std::mutex named_mutex;
  std::condition_variable named_changed;
  bool named = false;
  thread_ = std::thread([this, api, &named_mutex, &named_changed, &named] {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), kWriterThreadName);
#endif
    if (api != nullptr) (void)api->set_thread_description(kWriterThreadDescription);
    {
      // Notified under the lock: the waiter's locals end as soon as it wakes.
      std::lock_guard lock(named_mutex);
      named = true;
      named_changed.notify_all();
    }
    thread_loop();
  });
  std::unique_lock lock(named_mutex);
  named_changed.wait(lock, [&named] { return named; });
}

void HostWriter::thread_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const std::uint64_t at = now();
    if (!lines_.empty() || (settings_ && settings_->due_ms <= at)) {
      lock.unlock();
      (void)run(false);
      lock.lock();
    } else if (settings_) {
      changed_.wait_for(lock, std::chrono::milliseconds(settings_->due_ms - at));
    } else {
      changed_.wait(lock);
    }
  }
}

std::uint64_t HostWriter::dropped_lines() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::uint64_t HostWriter::settings_failures() const {
  std::lock_guard lock(mutex_);
  return settings_failures_;
}

HostWriter& process_host_writer(WinApi* api) {
  static HostWriter* const writer = [api] {
    auto* made = new HostWriter();
    made->start_thread(api);
    return made;
  }();
  return *writer;
}

bool wait_host_writes(std::chrono::milliseconds bound) { return process_host_writer().wait_idle(bound); }

}  // namespace calmhand::host
