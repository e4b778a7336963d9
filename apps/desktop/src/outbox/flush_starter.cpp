#include "calmhand/desktop/outbox/flush_starter.hpp"

#include <thread>

namespace calmhand::desktop {

ThreadSpawner detached_thread_spawner() {
  return [](std::function<void()> body) {
    try {
      std::thread(std::move(body)).detach();
      return true;
    } catch (...) {
      return false;
    }
  };
}

bool start_flush_pass(const std::atomic<bool>& pending, const std::shared_ptr<std::atomic<bool>>& running,
                      std::function<void()> pass, const ThreadSpawner& spawn) {
  if (!running || !pending.load()) return false;
  bool expected = false;
  if (!running->compare_exchange_strong(expected, true)) return false;
  // The flag is cleared by whoever ends the pass's life: the thread after
  // the pass, or this call when the thread never starts.
  auto body = [running, pass = std::move(pass)]() {
    try {
      pass();
    } catch (...) {
    }
    running->store(false);
  };
  bool started = false;
  try {
    started = spawn && spawn(std::move(body));
  } catch (...) {
    started = false;
  }
  if (!started) running->store(false);
  return started;
}

}  // namespace calmhand::desktop
