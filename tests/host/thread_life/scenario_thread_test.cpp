// The host on a thread of its own, as in the program: it publishes itself,
// takes a stop request through the wake path and tears down.

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "calmhand/platform-windows/control.hpp"
#include "calmhand/platform-windows/hook_loop_state.hpp"
#include "calmhand/platform-windows/host_thread.hpp"
#include "calmhand/platform-windows/host_writer.hpp"
#include "calmhand/platform-windows/injector.hpp"
#include "calmhand/platform-windows/sim/sim_desktop.hpp"
#include "calmhand/test/temp_dir.hpp"

namespace calmhand::host {
namespace {

// Linux refuses a thread name of more than 15 bytes as a whole, so the
// name that fits is what the kernel must show; Windows gets the full one.
TEST(HostThread, NamedOnLinuxAndThroughTheWindowsInterface) {
  sim::SimDesktop sim;
  std::string comm;
  std::u16string description;
  std::thread thread([&] {
    name_host_thread(sim);
    const long tid = syscall(SYS_gettid);
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::getline(in, comm);
    description = sim.thread_description(sim.thread_id_of_caller());
  });
  thread.join();
  EXPECT_EQ(comm, "calmhand-win32-");
  EXPECT_EQ(description, u"calmhand-win32-host");
}

// The writer thread names itself through the Windows interface too, before
// start_thread returns (the interface is the caller's).
TEST(HostThread, TheWriterThreadIsNamedThroughTheWindowsInterface) {
  sim::SimDesktop sim;
  HostWriter writer;
  writer.start_thread(&sim);
  EXPECT_EQ(sim.call_count(WinCall::set_thread_description), 1u);
}

TEST(HostThread, RunsOnItsOwnThreadAndStopsOnRequest) {
  test::TempDir dir;
  sim::SimDesktop sim;
  HostControl control;
  HostClock clock(sim);
  Injector injector(sim, clock);  // never run: nothing here needs injections
  HostEnvironment env;
  env.api = &sim;
  env.control = &control;
  env.data_dir = dir.path();
  env.injector = &injector;
  env.clock = &clock;

  std::promise<void> ended;
  std::future<void> done = ended.get_future();
  std::thread host([&] {
    run_host(env);
    ended.set_value();
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (control.host_thread_id.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_NE(control.host_thread_id.load(), 0u);
  EXPECT_TRUE(control.wake_is_set());

  control.request(control.stop_requested, 1);
  const bool stopped = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(stopped);
  if (!stopped) {
    // Leave the thread to the process rather than hang the suite.
    host.detach();
    return;
  }
  host.join();
  EXPECT_EQ(control.host_thread_id.load(), 0u);
  EXPECT_EQ(sim.live_hook_count(), 0u);
  EXPECT_TRUE(sim.tray_icons().empty());
  // Wakes after the host stopped post nothing.
  control.wake();
  EXPECT_EQ(dir.read("diag.jsonl").find("host-stopped") != std::string::npos, true);
}

// The starter holds the host's writer before the host's thread exists: an
// exit that asks the moment the host was started waits for that host,
// however late its thread gets going; the teardown lets the hold go.
TEST(HostThread, SpawnHoldsTheWriterBeforeTheThreadRuns) {
  test::TempDir dir;
  sim::SimDesktop sim;
  HostControl control;
  HostClock clock(sim);
  Injector injector(sim, clock);  // never run: nothing here needs injections
  HostWriter writer;
  writer.start_thread();
  HostEnvironment env;
  env.api = &sim;
  env.control = &control;
  env.data_dir = dir.path();
  env.injector = &injector;
  env.clock = &clock;
  env.writer = &writer;
  ASSERT_TRUE(spawn_host_thread(env));
  EXPECT_EQ(writer.wait_hosts_stopped(std::chrono::milliseconds(0)), HostWriter::StopWait::host_running);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (control.host_thread_id.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_NE(control.host_thread_id.load(), 0u);
  EXPECT_EQ(writer.wait_hosts_stopped(std::chrono::milliseconds(0)), HostWriter::StopWait::host_running);
  control.request(control.stop_requested, 1);
  // The host's teardown lets go once everything it handed over is written.
  ASSERT_EQ(writer.wait_hosts_stopped(std::chrono::seconds(10)), HostWriter::StopWait::done);
  EXPECT_NE(dir.read("diag.jsonl").find("host-stopped"), std::string::npos);
}

}  // namespace
}  // namespace calmhand::host
