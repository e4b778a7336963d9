#pragma once
// The one rule by which every durable queue gets its delivery passes: a
// pass starts only when the queue exists, may hold records, has somewhere
// to deliver to and no pass of it runs; it runs once on a short-lived
// unnamed thread and clears the queue's running flag as its last action,
// whatever happened inside, so a later start is never refused for good.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace calmhand::desktop {

// Starts `body` on a new detached thread; false when no thread could be
// started (the body then never runs).
using ThreadSpawner = std::function<bool(std::function<void()> body)>;

// An unnamed std::thread with the default stack, detached.
ThreadSpawner detached_thread_spawner();

// What a delivery pass owns for its whole life.
template <typename Queue>
struct FlushJob {
  std::shared_ptr<Queue> queue;
  std::shared_ptr<const std::string> endpoint;
  std::chrono::seconds timeout{10};
  std::shared_ptr<std::atomic<bool>> running;
};

// Steps after the presence tests: nothing when `pending` is clear or the
// compare-exchange of `running` from false to true fails; otherwise `pass`
// runs once on a thread from `spawn`, exceptions contained, and `running`
// is cleared after it. A spawn that fails clears `running` again. Returns
// whether a pass was started. Never blocks.
bool start_flush_pass(const std::atomic<bool>& pending, const std::shared_ptr<std::atomic<bool>>& running,
                      std::function<void()> pass, const ThreadSpawner& spawn);

inline constexpr std::chrono::seconds kHealthFlushTimeout{10};
inline constexpr std::chrono::seconds kTraceFlushTimeout{10};
inline constexpr std::chrono::seconds kFeedbackFlushTimeout{15};

}  // namespace calmhand::desktop
