#include "calmhand/platform-windows/host_thread.hpp"

#include <thread>

#include "calmhand/platform-windows/data_dir.hpp"
#include "calmhand/platform-windows/host_writer.hpp"
#include "host_thread_state.hpp"

#if defined(__linux__)
#include <pthread.h>
#endif

namespace calmhand::host {

void name_host_thread(WinApi& api) {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), kHostThreadLinuxName);
#endif
  (void)api.set_thread_description(kHostThreadDescription);
}

void run_host(HostEnvironment env) {
  std::unique_ptr<HostLoop> loop = HostLoop::start(std::move(env));
  while (loop->pump_one()) {
  }
  loop->teardown();
}

namespace {

HostEnvironment program_host(WinApi& api, HostControl& control) {
  HostEnvironment env;
  env.api = &api;
  env.control = &control;
  env.data_dir = data_dir();
  return env;
}

}  // namespace

void host_thread_body(WinApi& api, HostControl& control) { run_host(program_host(api, control)); }

bool spawn_host_thread(HostEnvironment env) {
  HostWriter& writer = env.writer != nullptr ? *env.writer : process_host_writer(env.api);
  writer.hold_for_host();
  env.writer = &writer;
  env.writer_held = true;
  try {
    std::thread thread([env = std::move(env)]() mutable {
      name_host_thread(*env.api);
      run_host(std::move(env));
    });
    thread.detach();
    return true;
  } catch (const std::system_error&) {
    writer.release_for_host();
    return false;
  }
}

bool spawn_host_thread(WinApi& api, HostControl& control) { return spawn_host_thread(program_host(api, control)); }

}  // namespace calmhand::host
