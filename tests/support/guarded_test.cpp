// Guarded<T>: a holder that fails poisons the lock for good.

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "calmhand/support/guarded.hpp"

namespace calmhand {
namespace {

TEST(Guarded, AHolderThatThrowsPoisonsTheLock) {
  Guarded<std::vector<int>> values;
  values.lock()->push_back(1);
  EXPECT_FALSE(values.poisoned());
  try {
    // The guard is destroyed while the exception unwinds the block, before the handler runs, so
    // the poison is already set when the catch is entered.
    auto guard = values.lock();
    guard->push_back(2);
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(values.poisoned());
  // Locking a poisoned value still works; it is up to the holder to ask the guard whether it is
  // poisoned.
  auto guard = values.lock();
  EXPECT_TRUE(guard.poisoned());
  EXPECT_EQ(guard->size(), 2u);  // the value stays usable as it was left
}

TEST(Guarded, ExceptionsCaughtInsideTheScopeDoNotPoison) {
  Guarded<int> value(5);
  {
    // The guard is declared outside the inner try, so the exception is over before the guard is
    // destroyed.
    auto guard = value.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
    *guard = 6;
  }
  // A guard taken while another exception is already unwinding is fine too.
  struct TakesLockInDestructor {
    Guarded<int>* g;
    // This guard is both taken and released during unwinding. Merely asking whether an exception
    // is in flight would poison the lock; it has to be one that began after locking. The value
    // goes from 6 to 7.
    ~TakesLockInDestructor() { *g->lock() += 1; }
  };
  try {
    TakesLockInDestructor t{&value};
    throw std::runtime_error("outer");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.poisoned());
  EXPECT_EQ(*value.lock(), 7);
}

TEST(Guarded, TestHookAndTryLock) {
  Guarded<int> value;
  value.mark_poisoned();
  EXPECT_TRUE(value.lock().poisoned());
  value.clear_poison();
  EXPECT_FALSE(value.lock().poisoned());

  auto held = value.lock();
  // A second thread makes the attempt, since a thread must not try a std::mutex it already owns.
  std::thread other([&] { EXPECT_FALSE(value.try_lock().has_value()); });
  other.join();
}

TEST(Guarded, SerialisesWriters) {
  Guarded<long> total(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // The temporary guard lives to the end of the statement, so the read, the addition and the
      // write share one lock.
      for (int i = 0; i < 10000; ++i) *total.lock() += 1;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(*total.lock(), 40000);
}

}  // namespace
}  // namespace calmhand
