#pragma once
// The main-thread loop of backends that have no engine loop of their own
// (headless, windowless): tasks posted from any thread run in order on the
// thread in run(); once run() has returned, posting fails and what was
// still queued is dropped.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace calmhand::shell::detail {

class TaskLoop {
 public:
  // Any thread; false once the loop has ended (the task is dropped).
  bool post(std::function<void()> task);
  // Runs tasks until quit(); tasks posted before run() come first.
  void run();
  // Makes run() return after the current task.
  void quit();
  // Waits, at most `bound`, until run() has started or the loop has ended.
  bool wait_until_running(std::chrono::milliseconds bound) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool running_ = false;
  bool ended_ = false;
  bool quit_ = false;
};

}  // namespace calmhand::shell::detail
