// The host and its writer: the host holds the writer from its start to the
// end of its teardown, the last drain included, so the exit's wait never
// takes a host still writing for a stopped one.

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "calmhand/platform-windows/control.hpp"
#include "calmhand/platform-windows/host_thread.hpp"
#include "calmhand/platform-windows/host_writer.hpp"
#include "calmhand/platform-windows/injector.hpp"
#include "calmhand/platform-windows/sim/sim_desktop.hpp"
#include "calmhand/test/forwarding_files.hpp"
#include "calmhand/test/temp_dir.hpp"

namespace calmhand::host {
namespace {

using namespace std::chrono_literals;

// Calls `during_replace` inside the next replace, before it happens.
class ReplaceHookFiles final : public test::ForwardingFiles {
 public:
  using ForwardingFiles::ForwardingFiles;
  std::function<void()> during_replace;

  Result<void> replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (during_replace) std::exchange(during_replace, {})();
    return inner_.replace(from, to);
  }
};

// The host loop run step by step on the test thread, with a writer of its
// own that nothing runs until the teardown drains it.
struct HostWithItsWriter : ::testing::Test {
  test::TempDir dir;
  sim::SimDesktop sim;
  HostControl control;
  HostClock clock{sim};
  Injector injector{sim, clock};  // never run: nothing here injects
  ReplaceHookFiles files{real_files()};
  HostWriter writer{files};
  std::unique_ptr<HostLoop> host;

  void start() {
    HostEnvironment env;
    env.api = &sim;
    env.control = &control;
    env.data_dir = dir.path();
    env.injector = &injector;
    env.clock = &clock;
    env.writer = &writer;
    host = HostLoop::start(env);
  }
  // Asks for the stop and pumps until the loop has retrieved the quit
  // message; the teardown is left to the test.
  void run_to_the_end_of_the_loop() {
    control.request(control.stop_requested, 1);
    for (int i = 0; i < 16 && host->pump_one(); ++i) {
    }
    ASSERT_FALSE(host->running());
  }
};

TEST_F(HostWithItsWriter, HeldFromTheStartToTheEndOfTheLastDrain) {
  start();
  EXPECT_EQ(writer.wait_hosts_stopped(0ms), HostWriter::StopWait::host_running);
  run_to_the_end_of_the_loop();
  std::optional<HostWriter::StopWait> during_last_write;
  files.during_replace = [&] { during_last_write = writer.wait_hosts_stopped(0ms); };
  host->teardown();
  // Inside the teardown's own write the host is still there, not "stopped
  // with writes pending".
  EXPECT_EQ(during_last_write, std::optional(HostWriter::StopWait::host_running));
  EXPECT_EQ(writer.wait_hosts_stopped(0ms), HostWriter::StopWait::done);
  EXPECT_NE(dir.read("diag.jsonl").find("host-stopped"), std::string::npos);
}

}  // namespace
}  // namespace calmhand::host
