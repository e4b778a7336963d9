#pragma once
// A value behind a mutex that remembers when a holder failed: if a guard is
// destroyed while an exception unwinds through its scope, the value may be
// half-updated and the lock is marked poisoned for good. Callers that must
// answer differently on poison check `poisoned()` on the guard; others use
// the value as if intact.

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace calmhand {

// The text a failed lock reports where an error must be shown.
inline constexpr std::string_view poisoned_lock_text = "poisoned lock: another task failed inside";

template <typename T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_start_) {
        owner_->poisoned_.store(true);
      }
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    T& value() const { return owner_->value_; }
    // True when the lock was already poisoned as this guard took it.
    bool poisoned() const { return poisoned_at_start_; }

   private:
    friend class Guarded;
    Guard(Guarded& owner, std::unique_lock<std::mutex> lock)
        : owner_(&owner),
          lock_(std::move(lock)),
          exceptions_at_start_(std::uncaught_exceptions()),
          poisoned_at_start_(owner.poisoned_.load()) {}

    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_start_;
    bool poisoned_at_start_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  template <typename... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Blocks until the lock is free. The guard tells whether it is poisoned.
  Guard lock() { return Guard(*this, std::unique_lock<std::mutex>(mutex_)); }

  // Empty when another thread holds the lock.
  std::optional<Guard> try_lock() {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Guard(*this, std::move(lock));
  }

  bool poisoned() const { return poisoned_.load(); }
  // Test hook: behave as if a holder had failed inside.
  void mark_poisoned() { poisoned_.store(true); }
  void clear_poison() { poisoned_.store(false); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace calmhand
