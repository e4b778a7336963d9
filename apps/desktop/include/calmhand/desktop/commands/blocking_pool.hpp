#pragma once
// Threads for the commands' blocking work (the Windows calls of autostart,
// the update check, opening the update page, feedback): the event loop must
// never wait for them. Some of that work waits without a time-out (a
// startup-task request waits for Windows), so a busy pool must not hold
// later work back: when no thread is idle a new one starts, up to a cap;
// idle threads end after a while.

#include <condition_variable>
#include <cstddef>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>

namespace calmhand::desktop {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = 16, std::chrono::milliseconds idle_end = std::chrono::seconds(30));
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Waits for the queued tasks to finish and the threads to end (the
  // program's pool is never destroyed).
  ~BlockingPool();

  // Runs `task` on a pool thread; false when no thread could be started and
  // none will take it (the task is then not run). A throwing task is
  // contained.
  bool submit(std::function<void()> task);

  std::size_t threads() const;

 private:
  void worker();

  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable ended_;
  bool stopping_ = false;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_end_;
};

// The program's pool, created on first use and never destroyed.
BlockingPool& process_blocking_pool();

}  // namespace calmhand::desktop
