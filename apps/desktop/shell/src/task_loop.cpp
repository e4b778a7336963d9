/*
 * Runs posted tasks one at a time, in order, on the thread that calls run(). One mutex guards the
 * queue and the three flags, and cv_ is notified on each new task or flag change.
 */
#include "calmhand/shell/task_loop.hpp"

#include <utility>

namespace calmhand::shell::detail {

bool TaskLoop::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (ended_) return false;
  tasks_.push_back(std::move(task));
  cv_.notify_all();
  return true;
}

void TaskLoop::run() {
  {
    std::lock_guard lock(mutex_);
    running_ = true;
    quit_ = false;
    cv_.notify_all();
  }
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
      // Quitting wins over queued work: if quit() comes while the first of three tasks runs, the
      // other two are never run.
      if (quit_) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    ended_ = true;
    dropped.swap(tasks_);
    cv_.notify_all();
  }
  // Dropped outside the lock: a task's captures may answer calls or post
  // from their destructors.
}

void TaskLoop::quit() {
  std::lock_guard lock(mutex_);
  quit_ = true;
  cv_.notify_all();
}

bool TaskLoop::wait_until_running(std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  // An ended loop also counts, so a late waiter returns at once.
  return cv_.wait_for(lock, bound, [&] { return running_ || ended_; });
}

}  // namespace calmhand::shell::detail
