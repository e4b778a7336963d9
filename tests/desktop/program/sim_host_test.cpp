// The Linux program's input host (the real host loop on the simulated
// desktop, moved by the synthetic hand in real time): from the moment it is
// started, before its thread runs, to the last lines of its teardown it
// holds the process's writer, so an exit that asks at any point waits for
// it and never calls a host that is still starting or still writing
// stopped.

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "calmhand/platform-windows/control.hpp"
#include "calmhand/platform-windows/host_writer.hpp"
#include "calmhand/test/temp_dir.hpp"
#include "sim_host.hpp"

namespace calmhand::desktop::linux_program {
namespace {

using namespace std::chrono_literals;

TEST(SimHost, HoldsTheWriterFromItsStartToItsLastLines) {
  test::TempDir dir;
  // The host's thread outlives the test, as it outlives main in the
  // program: what it was given stays.
  host::HostControl& control = *new host::HostControl();
  SimHostOptions options;
  options.data_dir = dir.path();
  host::HostWriter& writer = host::process_host_writer();
  ASSERT_TRUE(start_sim_host_thread(control, options));
  // Its thread has not got going yet, or is still starting: held all the same.
  EXPECT_EQ(writer.wait_hosts_stopped(0ms), host::HostWriter::StopWait::host_running);

  control.request(control.stop_requested, 1);
  // Let go only once its teardown has written its last lines.
  ASSERT_EQ(writer.wait_hosts_stopped(10s), host::HostWriter::StopWait::done);
  EXPECT_NE(dir.read("diag.jsonl").find("\"host-stopped\""), std::string::npos);
}

}  // namespace
}  // namespace calmhand::desktop::linux_program
