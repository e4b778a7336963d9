// The host and its writer: the host holds the writer from its start to the
// end of its teardown, the last drain included, so the exit's wait never
// takes a host still writing for a stopped one; and what a request changed
// after the loop's last pass is saved all the same.

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "calmhand/platform-windows/control.hpp"
#include "calmhand/platform-windows/host_thread.hpp"
#include "calmhand/platform-windows/host_writer.hpp"
#include "calmhand/platform-windows/injector.hpp"
#include "calmhand/platform-windows/settings.hpp"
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

// A request stored after the loop's last pass (a preset chosen on the page
// as the tray's Quit came) is woken for in vain; the teardown still saves
// what it changes.
TEST_F(HostWithItsWriter, ASettingRequestedAfterTheLastPassIsSaved) {
  struct Case {
    const char* name;
    std::atomic<std::uint8_t> HostControl::* flag;
    std::uint8_t value;
    HostConfig want;
  };
  HostConfig preset_4;
  preset_4.preset = 4;
  HostConfig off;
  off.enabled = false;
  const Case cases[] = {
      {"preset", &HostControl::preset_request, 4, preset_4},
      {"steadying off", &HostControl::enabled_request, 0, off},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir / "settings.json");
    start();
    run_to_the_end_of_the_loop();
    control.request(control.*c.flag, c.value);
    host->teardown();
    host.reset();
    ASSERT_TRUE(dir.exists("settings.json"));
    EXPECT_EQ(dir.read("settings.json"), serialize_host_config(c.want));
  }
}

}  // namespace
}  // namespace calmhand::host
