#include "calmhand/desktop/commands/blocking_pool.hpp"

#include <system_error>
#include <thread>

namespace calmhand::desktop {

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_end)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_end_(idle_end) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  work_.notify_all();
  ended_.wait(lock, [this] { return threads_ == 0; });
}

bool BlockingPool::submit(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  // Every queued task already has an idle thread promised to it.
  const bool idle_thread_free = idle_ > queue_.size();
  queue_.push_back(std::move(task));
  if (idle_thread_free) {
    lock.unlock();
    work_.notify_one();
    return true;
  }
  if (threads_ < max_threads_) {
    ++threads_;
    lock.unlock();
    try {
      std::thread([this] { worker(); }).detach();
      return true;
    } catch (const std::system_error&) {
      lock.lock();
      --threads_;
      // With no thread at all the task would never run: take it back.
      if (threads_ == 0) {
        queue_.pop_back();
        return false;
      }
      return true;
    }
  }
  // At the cap: a running thread takes it when it is free.
  return true;
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void BlockingPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      ++idle_;
      const bool woke = work_.wait_for(lock, idle_end_, [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke || queue_.empty()) {
        --threads_;
        if (threads_ == 0) ended_.notify_all();
        return;
      }
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
      // The task answers its own call; a throw must not take the thread.
    }
    task = nullptr;
    lock.lock();
  }
}

BlockingPool& process_blocking_pool() {
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

}  // namespace calmhand::desktop
