// A child process queues events and delivers them against a slow loopback
// server and is killed at a random (seeded) moment. The parent then starts
// over on the same folder as the next run would and checks that every event
// the child had queued is on disk and parses, or the server answered it;
// then a restart delivers the rest and the folder ends without records.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "calmhand/desktop/local_state/crash_marker.hpp"
#include "calmhand/desktop/outbox/delivery.hpp"
#include "calmhand/support/atomic_write.hpp"
#include "calmhand/test/https_server.hpp"
#include "calmhand/test/temp_dir.hpp"
#include "local_state_fixtures.hpp"

namespace calmhand::desktop {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr int kEventsPerChild = 40;

HealthEventContext run_context(std::uint32_t run) {
  auto c = test_context();
  Uuid::Octets o = nth_id(0x100000 + run).octets();
  c.client_session_id = Uuid(o);
  return c;
}

// Appends one line and forces it to disk, so the parent learns exactly
// which queueing calls had returned success before the kill.
void acknowledge(int fd, const std::string& id) {
  const std::string line = id + "\n";
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
  ::fsync(fd);
}

[[noreturn]] void child_main(const std::filesystem::path& dir, const std::filesystem::path& ack_file,
                             const std::string& url, const std::filesystem::path& ca, std::uint32_t run) {
  const int fd = ::open(ack_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) _exit(2);
  CurlHttpsClient client(ca);
  Outbox outbox(real_files(), dir, "event-", OutboxLimits{}, [](std::string_view) {});
  const Clock& clock = real_clock();
  if (auto crashed = recover_crash_and_mark_run(outbox, run_context(run), clock.unix_ms())) {
    acknowledge(fd, "crashed:" + crashed->to_string());
  }
  for (int i = 0; i < kEventsPerChild; ++i) {
    const Uuid id = nth_id(run * 1000 + static_cast<std::uint32_t>(i));
    const auto kind = i % 5 == 0 ? EventKind::arming_failure : EventKind::helping;
    if (enqueue_outbox_event(outbox, test_event(id, kind), retention_for(kind), clock.unix_ms())) {
      acknowledge(fd, id.to_string());
    }
    if (i % 4 == 3) {
      (void)run_delivery_pass(outbox, client, clock, url, clock.unix_ms(), DeliveryBudget::fixed(2s));
    }
  }
  ::close(fd);
  _exit(0);
}

std::set<std::string> read_lines(const std::filesystem::path& file, std::set<std::string>* crashed) {
  std::set<std::string> ids;
  auto bytes = real_files().read(file);
  if (!bytes) return ids;
  std::string text = to_text(*bytes);
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = text.substr(start, end - start);
    if (line.rfind("crashed:", 0) == 0) {
      crashed->insert(line.substr(8));
    } else {
      ids.insert(line);
    }
  }
  return ids;  // a torn last line (no line feed) is not counted
}

TEST(KillTest, KilledAtRandomPointsLosesNothingQueued) {
  test::HttpsServer server;
  // Every third answer is a 503, so some records are rescheduled, not deleted.
  test::ScriptedResponse slow{200, 15ms, {}, {}};
  server.set_default(slow);
  std::vector<test::ScriptedResponse> script;
  for (int i = 0; i < 400; ++i) script.push_back({i % 3 == 2 ? 503 : 200, 15ms, {}, {}});
  server.script(script);

  std::mt19937 random(20261215);
  std::uniform_int_distribution<int> kill_after_ms(5, 400);
  constexpr int kRuns = 12;
  test::TempDir dir;
  const auto outbox_dir = dir.path() / "telemetry-outbox";
  std::filesystem::create_directories(outbox_dir);
  std::set<std::string> acknowledged;
  std::set<std::string> crashed_sessions;
  int killed = 0;

  for (int run = 1; run <= kRuns; ++run) {
    // The next start sweeps before anything else touches the folder.
    ASSERT_TRUE(sweep_stale_temp_files(real_files(), outbox_dir));
    const auto ack_file = dir.path() / ("ack-" + std::to_string(run));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) child_main(outbox_dir, ack_file, server.url("/api/telemetry/session"), server.ca_file(),
                             static_cast<std::uint32_t>(run));
    std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms(random)));
    if (::kill(pid, SIGKILL) == 0) ++killed;
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    auto ids = read_lines(ack_file, &crashed_sessions);
    acknowledged.insert(ids.begin(), ids.end());

    // Check what the restart finds.
    ASSERT_TRUE(sweep_stale_temp_files(real_files(), outbox_dir));
    std::set<std::string> on_disk;
    auto entries = real_files().list(outbox_dir);
    ASSERT_TRUE(entries);
    for (const auto& entry : *entries) {
      if (entry.name == "active-session.json") {
        EXPECT_TRUE(read_crash_marker(real_files(), entry.path)) << "run " << run << ": torn marker";
        continue;
      }
      auto record = parse_outbox_record(to_text(*real_files().read(entry.path)));
      ASSERT_TRUE(record) << "run " << run << ": torn record " << entry.name;
      on_disk.insert(record->event.client_event_id.to_string());
    }
    std::set<std::string> answered;
    const auto requests = server.requests();
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const int given = i < script.size() ? script[i].status : 200;
      if (given != 503) answered.insert(event_id_of(requests[i].body));
    }
    for (const auto& id : acknowledged) {
      EXPECT_TRUE(on_disk.count(id) || answered.count(id)) << "run " << run << ": lost " << id;
    }
  }

  // A final clean start: the leftover marker is recovered, everything due is
  // delivered and the folder ends with only this run's marker.
  server.script({});
  server.set_default({200, 0ms, {}, {}});
  Outbox outbox(real_files(), outbox_dir, "event-", OutboxLimits{}, [](std::string_view) {});
  FakeClock later(real_clock().unix_ms() + 400'000'000ULL);  // past every retry delay of a few attempts
  (void)recover_crash_and_mark_run(outbox, run_context(999), later.unix_ms());
  CurlHttpsClient client(server.ca_file());
  auto pass = run_delivery_pass(outbox, client, later, server.url("/api/telemetry/session"), later.unix_ms(),
                                DeliveryBudget::fixed(5s));
  ASSERT_TRUE(pass);
  auto left = list_outbox_files(outbox);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  std::set<std::string> received;
  for (const auto& r : server.requests()) received.insert(event_id_of(r.body));
  for (const auto& id : acknowledged) EXPECT_TRUE(received.count(id)) << "never delivered " << id;
  std::printf("kill test: %d runs, %d killed mid-way, %zu events queued, %zu crash recoveries\n", kRuns, killed,
              acknowledged.size(), crashed_sessions.size());
}

}  // namespace
}  // namespace calmhand::desktop
