#pragma once
// Session ids: "<unix ms, at least 13 digits>-<sequence & 0xFFFFFF, at least
// 6 digits>". The sequence counter lives for the process; it is an object so
// that each test can start from a fresh one.

#include <atomic>
#include <cstdint>
#include <string>

namespace calmhand::desktop {

std::string format_session_id(std::uint64_t unix_ms, std::uint64_t sequence);

class SessionSequence {
 public:
  // Fetch-and-add: the first session of a run gets 0.
  std::uint64_t take() { return next_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t peek() const { return next_.load(std::memory_order_relaxed); }
  // For tests that need to cross the 24-bit wrap without 16 million starts.
  void set_for_test(std::uint64_t value) { next_.store(value, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> next_{0};
};

}  // namespace calmhand::desktop
