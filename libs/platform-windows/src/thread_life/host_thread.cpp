#include "calmhand/platform-windows/host_thread.hpp"

#include <thread>

#include "calmhand/platform-windows/data_dir.hpp"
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

void host_thread_body(WinApi& api, HostControl& control) {
  HostEnvironment env;
  env.api = &api;
  env.control = &control;
  env.data_dir = data_dir();
  run_host(std::move(env));
}

bool spawn_host_thread(WinApi& api, HostControl& control) {
  try {
    std::thread thread([&api, &control] {
      name_host_thread(api);
      host_thread_body(api, control);
    });
    thread.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace calmhand::host
