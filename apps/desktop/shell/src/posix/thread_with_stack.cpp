// The platform thread call behind run_on_thread_with_stack: std::thread
// cannot set a stack size, pthread_create can.
#include <pthread.h>

#include <cstring>
#include <string>

#include "calmhand/shell/context.hpp"

namespace calmhand::shell {

namespace {

struct ThreadStart {
  const std::function<void()>* work;
};

void* thread_main(void* arg) {
  auto* start = static_cast<ThreadStart*>(arg);
  // Nothing may escape a thread's entry: a failure inside the work is its
  // own to report.
  try {
    (*start->work)();
  } catch (...) {
  }
  return nullptr;
}

}  // namespace

Result<void> run_on_thread_with_stack(std::size_t stack_size, std::string_view name,
                                      const std::function<void()>& work) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return fail(Error::other(std::strerror(rc)));
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  if (rc != 0) {
    pthread_attr_destroy(&attr);
    return fail(Error::other(std::strerror(rc)));
  }
  ThreadStart start{&work};
  pthread_t thread;
  rc = pthread_create(&thread, &attr, &thread_main, &start);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(Error::other(std::strerror(rc)));
  // Thread names are at most 15 bytes on Linux.
  std::string short_name(name.substr(0, 15));
  pthread_setname_np(thread, short_name.c_str());
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace calmhand::shell
