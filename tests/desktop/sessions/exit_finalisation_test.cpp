// The exit finalisation: its order, the once-per-process guard, the crash
// marker, the session-end event and the time-boxed delivery pass on a fake
// monotonic clock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include "calmhand/desktop/local_state/crash_marker.hpp"
#include "calmhand/desktop/outbox/delivery.hpp"
#include "calmhand/desktop/sessions/exit_finalisation.hpp"
#include "calmhand/desktop/sessions/session_summary.hpp"
#include "calmhand/platform-windows/control.hpp"
#include "calmhand/platform-windows/host_writer.hpp"
#include "calmhand/support/atomic_write.hpp"
#include "session_test_support.hpp"

namespace calmhand::desktop {
namespace {

using test_support::make_context;
using test_support::ScriptedHttps;
using test_support::status;

constexpr std::uint64_t kStart = 1'700'000'000'000ULL;
constexpr std::uint64_t kNow = kStart + 600'000;
const std::string kEndpoint = "https://telemetry.example/v1/events";

class ExitFinalisationTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  FakeClock clock{kStart};
  ScriptedHttps https;
  FaultInjectingFiles files{real_files()};
  std::vector<std::string> diag;
  std::vector<std::string> order;
  SessionContext sessions = make_context(dir.path() / "sessions", clock, &https, kEndpoint, files);
  std::shared_ptr<Outbox> outbox;
  ExitContext exit;
  Uuid run_id = Uuid::random_v4();

  void SetUp() override {
    std::filesystem::create_directories(dir.path() / "telemetry-outbox");
    outbox = std::make_shared<Outbox>(files, dir.path() / "telemetry-outbox", "event-", OutboxLimits{},
                                      [this](std::string_view m) { diag.emplace_back(m); });
    LiveHealthState state;
    state.context = make_health_event_context(run_id, "0.4.4", "10.0.22631.4460 x86_64", "steady_smoother",
                                              "sha256:0", kStart);
    state.run_started_ms = kStart;
    state.last_accounting_ms = kStart;
    exit.sessions = &sessions;
    exit.health_outbox = outbox;
    exit.telemetry_endpoint = sessions.telemetry_endpoint;
    exit.health = std::make_shared<Guarded<LiveHealthState>>(std::move(state));
    exit.stop_trace_capture = [this] { order.push_back("stop trace"); };
    exit.clock = &clock;
    exit.https = &https;
    exit.diag = [this](std::string_view m) { diag.emplace_back(m); };
    https.on_post([this] { order.push_back("post"); });
    write_marker(run_id);
    clock.set_unix_ms(kNow);
  }

  void write_marker(const Uuid& session_id) {
    ActiveSessionMarker marker;
    marker.context = exit.health->lock()->context;
    marker.context.client_session_id = session_id;
    marker.recovery_event_id = Uuid::random_v4();
    marker.started_at_ms = kStart;
    ASSERT_TRUE(write_file_atomically(real_files(), crash_marker_path(*outbox), crash_marker_json(marker)));
  }
  bool marker_exists() { return std::filesystem::exists(crash_marker_path(*outbox)); }

  // Queues a record directly, with the given schedule.
  Uuid queue(Retention retention, std::uint64_t created, std::uint64_t next_attempt, std::uint32_t attempts = 0) {
    OutboxRecord r;
    r.event = build_health_event(exit.health->lock()->context, EventKind::helping, Uuid::random_v4(), std::nullopt,
                                 HealthMetricsV1{}, std::nullopt);
    r.created_at_ms = created;
    r.attempt_count = attempts;
    r.next_attempt_ms = next_attempt;
    r.retention = retention;
    EXPECT_TRUE(write_outbox_record(real_files(), outbox->record_path(r.event.client_event_id), r));
    return r.event.client_event_id;
  }
  std::vector<OutboxRecord> records() {
    auto loaded = load_outbox_records(*outbox);
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : std::vector<OutboxRecord>{};
  }
  std::optional<OutboxRecord> record(const Uuid& id) {
    for (auto& r : records())
      if (r.event.client_event_id == id) return r;
    return std::nullopt;
  }
  std::size_t health_posts() {
    std::size_t n = 0;
    for (const auto& c : https.calls()) n += c.content_type == "application/json" ? 1 : 0;
    return n;
  }
};

TEST_F(ExitFinalisationTest, RunsItsStepsInOrder) {
  ASSERT_TRUE(start_session(sessions, {}));
  https.script({status(200), status(204)});
  const ExitReport report = finalize_health_at_exit(exit);
  EXPECT_EQ(exit_line(report),
            "exit: session uploaded, session_end queued, crash marker removed, host stopped and its writes done");

  EXPECT_EQ(order, (std::vector<std::string>{"stop trace", "post", "post"}));
  const auto calls = https.calls();
  ASSERT_EQ(calls.size(), 2u);
  // First the session, with its 3 s time-out.
  EXPECT_EQ(calls[0].content_type.rfind("multipart/form-data; boundary=calmhand-telemetry-", 0), 0u);
  EXPECT_EQ(calls[0].timeout, std::chrono::milliseconds(3000));
  // Then the session-end event within what is left of the 3 s budget.
  EXPECT_EQ(calls[1].url, kEndpoint);
  EXPECT_NE(calls[1].body.find(R"("eventKind":"session_end")"), std::string::npos);
  EXPECT_EQ(calls[1].timeout, std::chrono::milliseconds(3000));

  const auto history = read_session_index(real_files(), dir.path() / "sessions");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_TRUE(history[0].uploaded);
  EXPECT_FALSE(sessions.slot->lock()->has_value());
  EXPECT_FALSE(marker_exists());
  EXPECT_TRUE(records().empty());
  EXPECT_FALSE(outbox->pending.load());
  EXPECT_TRUE(exit.exit_flag->load());
  EXPECT_TRUE(diag.empty());
}

TEST_F(ExitFinalisationTest, HealthPartRunsOncePerProcess) {
  finalize_health_at_exit(exit);
  ASSERT_EQ(health_posts(), 1u);
  write_marker(run_id);  // as if it were still there
  ASSERT_TRUE(start_session(sessions, {}));
  order.clear();

  const ExitReport again = finalize_health_at_exit(exit);
  EXPECT_EQ(again.session_end, "session_end not queued (already finalised)");
  EXPECT_EQ(again.marker, "crash marker untouched");
  // The trace is stopped and the new session uploaded again; the health part is not repeated.
  EXPECT_EQ(order, (std::vector<std::string>{"stop trace", "post"}));
  EXPECT_EQ(health_posts(), 1u);  // no second session_end
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(marker_exists());
}

TEST_F(ExitFinalisationTest, WithoutEndpointTheSessionIsClosedTheEventQueuedAndTheMarkerRemoved) {
  sessions.telemetry_endpoint.reset();
  exit.telemetry_endpoint.reset();
  ASSERT_TRUE(start_session(sessions, {}));
  const ExitReport report = finalize_health_at_exit(exit);
  EXPECT_EQ(exit_line(report),
            "exit: session not uploaded (no telemetry endpoint), session_end queued, crash marker removed, host "
            "stopped and its writes done");
  EXPECT_TRUE(https.calls().empty());
  const auto history = read_session_index(real_files(), dir.path() / "sessions");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_TRUE(history[0].upload_skipped);
  const auto queued = records();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].event.event_kind, EventKind::session_end);
  EXPECT_EQ(queued[0].retention, Retention::normal);
  EXPECT_EQ(queued[0].created_at_ms, kNow);
  EXPECT_EQ(queued[0].event.client_session_id, run_id);
  EXPECT_TRUE(queued[0].event.ended_at.has_value());
  EXPECT_FALSE(marker_exists());
}

TEST_F(ExitFinalisationTest, AnotherRunsMarkerStays) {
  write_marker(Uuid::random_v4());
  EXPECT_EQ(finalize_health_at_exit(exit).marker, "another run's crash marker left");
  EXPECT_TRUE(marker_exists());
  EXPECT_TRUE(diag.empty());
}

TEST_F(ExitFinalisationTest, UnreadableMarkerIsReportedAndDeliveryStillRuns) {
  ASSERT_TRUE(write_file_atomically(real_files(), crash_marker_path(*outbox), std::string_view("{broken")));
  EXPECT_EQ(finalize_health_at_exit(exit).marker.rfind("crash marker not removed (", 0), 0u);
  ASSERT_EQ(diag.size(), 1u);
  EXPECT_EQ(diag[0].rfind("health crash marker clear failed: ", 0), 0u);
  EXPECT_EQ(health_posts(), 1u);
}

TEST_F(ExitFinalisationTest, ARecordDueExactlyNowIsSentAndALaterOneSkipped) {
  const Uuid due = queue(Retention::normal, kStart, kNow);
  const Uuid later = queue(Retention::normal, kStart, kNow + 1);
  finalize_health_at_exit(exit);
  EXPECT_EQ(health_posts(), 2u);  // the due record and the session-end event
  EXPECT_FALSE(record(due));
  auto kept = record(later);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->attempt_count, 0u);
  EXPECT_EQ(kept->next_attempt_ms, kNow + 1);
  EXPECT_TRUE(outbox->pending.load());
}

TEST_F(ExitFinalisationTest, DeadlinePassingMidPassReschedulesTheRestWithoutRequests) {
  // Critical records go first; the session-end event (normal, created now) last.
  std::vector<Uuid> ids;
  for (std::uint32_t i = 0; i < 4; ++i) ids.push_back(queue(Retention::critical, kStart + i, kStart, i == 3 ? 5 : 0));
  // The first request takes a little under 1.5 s of monotonic time, the
  // second exactly what is then left; both fail.
  int posts = 0;
  https.on_post([this, &posts] { clock.advance_us(++posts == 1 ? 1'499'700 : 1'500'300); });
  https.script({status(503), status(503)});
  finalize_health_at_exit(exit);

  const auto calls = https.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].timeout, std::chrono::milliseconds(3000));
  // 1 500 300 us remain: rounded up, never down to a sliver of 0 ms.
  EXPECT_EQ(calls[1].timeout, std::chrono::milliseconds(1501));
  // Nothing remains after the second: every later due record is a retry
  // without a request.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto r = record(ids[i]);
    ASSERT_TRUE(r) << i;
    const std::uint32_t want_attempts = i == 3 ? 6 : 1;
    EXPECT_EQ(r->attempt_count, want_attempts) << i;
    const std::uint64_t base = i == 3 ? 86'400'000 : 60'000;
    EXPECT_EQ(r->next_attempt_ms, kNow + base * retry_factor_of(ids[i]) / 10'000) << i;
  }
  const auto all = records();
  ASSERT_EQ(all.size(), 5u);
  bool found_session_end = false;
  for (const auto& r : all) {
    if (r.event.event_kind != EventKind::session_end) continue;
    found_session_end = true;
    EXPECT_EQ(r.attempt_count, 1u);  // retried without a request
  }
  EXPECT_TRUE(found_session_end);
  EXPECT_FALSE(marker_exists());
}

TEST_F(ExitFinalisationTest, RemainingBudgetBecomesATimeOutRoundedUp) {
  struct Case {
    std::uint64_t first_request_us;           // monotonic time the first request takes
    std::optional<std::int64_t> second_ms;    // the second request's time-out, none when not sent
  };
  const Case cases[] = {
      {1'499'700, 1501},
      {2'999'700, 1},  // 0.3 ms left: still a bounded request, never an unlimited 0
      {2'999'999, 1},
      {3'000'000, std::nullopt},
  };
  for (const auto& c : cases) {
    ScriptedHttps local;
    exit.https = &local;
    exit.exit_flag->store(false);
    for (const auto& r : records()) (void)std::filesystem::remove(outbox->record_path(r.event.client_event_id));
    queue(Retention::critical, kStart, kStart);  // goes first; the session-end event second
    local.on_post([this, &c, &local] {
      if (local.calls().size() == 1) clock.advance_us(c.first_request_us);
    });
    local.script({status(503)});
    finalize_health_at_exit(exit);
    const auto calls = local.calls();
    ASSERT_EQ(calls.size(), c.second_ms ? 2u : 1u) << c.first_request_us;
    if (c.second_ms) {
      EXPECT_EQ(calls[1].timeout.count(), *c.second_ms) << c.first_request_us;
    }
  }
}

// A failed upload is not reported as an upload.
TEST_F(ExitFinalisationTest, AFailedSessionUploadIsSaidSo) {
  ASSERT_TRUE(start_session(sessions, {}));
  https.script({status(500), status(204)});
  const ExitReport report = finalize_health_at_exit(exit);
  EXPECT_EQ(report.session.rfind("session not uploaded (", 0), 0u) << report.session;
  EXPECT_EQ(report.session_end, "session_end queued");
}

// The exit asks the host to stop and waits for it within its bound; when
// the bound runs out, one diagnostic line says what was left.
TEST_F(ExitFinalisationTest, TheHostIsAskedToStopAndWaitedForWithABound) {
  host::HostControl control;
  host::HostWriter writer;
  writer.start_thread();
  exit.host_control = &control;
  exit.host_writer = &writer;
  writer.hold_for_host();  // a host that never ends its teardown
  const ExitReport report = finalize_health_at_exit(exit);
  EXPECT_EQ(control.stop_requested.load(), 1);
  EXPECT_EQ(report.host, "host still running when its wait ran out");
  ASSERT_EQ(diag.size(), 1u);
  EXPECT_EQ(diag[0], std::string(kHostWaitRanOut) + "the host has not stopped");

  writer.release_for_host();
  diag.clear();
  EXPECT_EQ(finalize_health_at_exit(exit).host, "host stopped and its writes done");
  EXPECT_TRUE(diag.empty());
}

// The host stops while the uploads run: it has 5 s from the stop request,
// and 2 s at the least once the uploads are over, however long they took.
TEST_F(ExitFinalisationTest, TheHostsWaitCountsFromTheStopRequestAndLastsTwoSecondsAtTheLeast) {
  struct Case {
    const char* name;
    std::uint64_t before_the_wait_us;  // the exit's own steps, on its clock
    std::chrono::milliseconds bound;
  };
  const Case cases[] = {
      {"nothing to upload", 0, std::chrono::milliseconds(5000)},
      {"uploads of 1.5 s", 1'500'000, std::chrono::milliseconds(3500)},
      {"uploads of exactly 3 s", 3'000'000, std::chrono::milliseconds(2000)},
      {"uploads of 6 s", 6'000'000, std::chrono::milliseconds(2000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::chrono::milliseconds> asked;
    exit.stop_trace_capture = [&] { clock.advance_us(c.before_the_wait_us); };
    exit.wait_for_host = [&](std::chrono::milliseconds bound) {
      asked = bound;
      return host::HostWriter::StopWait::done;
    };
    EXPECT_EQ(finalize_health_at_exit(exit).host, "host stopped and its writes done");
    EXPECT_EQ(asked, std::optional(c.bound));
  }
}

// A host that stops only once the exit is already waiting for it: the
// exit waits, and says "stopped" only after the host's last line is in the
// file.
TEST_F(ExitFinalisationTest, TheExitWaitsForAHostThatStopsLate) {
  host::HostControl control;
  host::HostWriter writer;
  writer.start_thread();
  exit.host_control = &control;
  exit.host_writer = &writer;
  const auto host_diag = dir.path() / "host" / "diag.jsonl";
  writer.hold_for_host();
  std::atomic<bool> exit_over{false};
  std::thread late_host([&] {
    // The exit asked for the stop first; the host ends once the exit waits
    // (or has gone without waiting).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (writer.stop_waiters() == 0 && !exit_over.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    writer.write_line(host_diag, 9, host::DiagEvent::host_stopped());
    writer.release_for_host();
  });
  const ExitReport report = finalize_health_at_exit(exit);
  const bool line_in_file = std::filesystem::exists(host_diag);
  exit_over = true;
  late_host.join();
  EXPECT_EQ(control.stop_requested.load(), 1);
  EXPECT_EQ(report.host, "host stopped and its writes done");
  EXPECT_TRUE(line_in_file);
  EXPECT_TRUE(diag.empty());
}

// A wait that fails says so: nothing is known of the host.
TEST_F(ExitFinalisationTest, AFailedWaitIsNotReportedAsAStoppedHost) {
  exit.wait_for_host = [](std::chrono::milliseconds) -> host::HostWriter::StopWait {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur), "wait");
  };
  const ExitReport report = finalize_health_at_exit(exit);
  EXPECT_EQ(report.host.rfind("host wait failed (wait: ", 0), 0u) << report.host;
  EXPECT_EQ(exit_line(report).find("stopped"), std::string::npos) << exit_line(report);
  ASSERT_EQ(diag.size(), 1u);
  EXPECT_EQ(diag[0].rfind(std::string(kHostWaitFailed) + "wait: ", 0), 0u) << diag[0];
  // The rest of the exit ran all the same.
  EXPECT_EQ(report.session_end, "session_end queued");
  EXPECT_FALSE(marker_exists());
}

TEST_F(ExitFinalisationTest, PoisonedHealthStateStopsTheHealthPart) {
  exit.health->mark_poisoned();
  const ExitReport report = finalize_health_at_exit(exit);
  EXPECT_EQ(report.session_end, "session_end not queued (health state lock poisoned)");
  EXPECT_EQ(report.marker, "crash marker kept");
  EXPECT_EQ(diag, (std::vector<std::string>{"health finalization lock failed: poisoned lock: another task failed inside"}));
  EXPECT_TRUE(records().empty());
  EXPECT_TRUE(marker_exists());
  EXPECT_TRUE(https.calls().empty());
}

TEST_F(ExitFinalisationTest, FailedEnqueueKeepsTheMarkerAndSkipsDelivery) {
  queue(Retention::normal, kStart, kStart);
  files.fail_all(FileOp::durable_create, Error::storage_full("disk full"));
  const ExitReport report = finalize_health_at_exit(exit);
  EXPECT_EQ(report.session_end, "session_end not queued (disk full)");
  EXPECT_EQ(report.marker, "crash marker kept");
  files.clear_faults();
  ASSERT_EQ(diag.size(), 1u);
  EXPECT_EQ(diag[0], "health session-end enqueue failed: disk full");
  EXPECT_TRUE(marker_exists());
  EXPECT_EQ(health_posts(), 0u);
}

// An exit that cannot queue its event leaves the marker alone, and its line
// says what is really there: a start-up on a full disk or a read-only
// folder wrote none. Both roads that stop before the marker is cleared.
struct KeptMarkerCase {
  const char* name;
  bool poisoned;             // the health state's lock, else a failed enqueue
  const char* marker;        // "mine", "another", "broken" or "none"
  const char* want;          // the report's marker text (a prefix for "broken")
};

void PrintTo(const KeptMarkerCase& c, std::ostream* os) { *os << c.name; }

class ExitKeepingTheMarker : public ExitFinalisationTest, public ::testing::WithParamInterface<KeptMarkerCase> {};

TEST_P(ExitKeepingTheMarker, SaysWhatIsOnDisk) {
  const KeptMarkerCase& c = GetParam();
  const std::string marker = c.marker;
  if (marker == "none") {
    ASSERT_TRUE(std::filesystem::remove(crash_marker_path(*outbox)));
  }
  if (marker == "another") write_marker(Uuid::random_v4());
  if (marker == "broken") dir.write("telemetry-outbox/active-session.json", "{\"context\":");
  const std::string before = marker == "none" ? "" : dir.read("telemetry-outbox/active-session.json");
  if (c.poisoned) {
    exit.health->mark_poisoned();
  } else {
    files.fail_all(FileOp::durable_create, Error::storage_full("No space left on device (os error 28)"));
  }
  const ExitReport report = finalize_health_at_exit(exit);
  files.clear_faults();
  EXPECT_TRUE(report.marker.starts_with(c.want)) << report.marker;
  if (marker == "broken") {
    EXPECT_GT(report.marker.size(), std::string_view(c.want).size()) << "names the reason";
  }
  // Nothing was changed: the marker (or its absence) is as the exit found it.
  EXPECT_EQ(marker_exists(), marker != "none");
  if (marker != "none") {
    EXPECT_EQ(dir.read("telemetry-outbox/active-session.json"), before);
  }
  EXPECT_EQ(health_posts(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Roads, ExitKeepingTheMarker,
    ::testing::Values(KeptMarkerCase{"enqueue_failed_own_marker", false, "mine", "crash marker kept"},
                      KeptMarkerCase{"enqueue_failed_no_marker", false, "none", "no crash marker"},
                      KeptMarkerCase{"enqueue_failed_other_runs_marker", false, "another",
                                     "another run's crash marker left"},
                      KeptMarkerCase{"enqueue_failed_broken_marker", false, "broken", "crash marker unreadable ("},
                      KeptMarkerCase{"poisoned_own_marker", true, "mine", "crash marker kept"},
                      KeptMarkerCase{"poisoned_no_marker", true, "none", "no crash marker"},
                      KeptMarkerCase{"poisoned_other_runs_marker", true, "another", "another run's crash marker left"},
                      KeptMarkerCase{"poisoned_broken_marker", true, "broken", "crash marker unreadable ("}),
    [](const ::testing::TestParamInfo<KeptMarkerCase>& row) { return std::string(row.param.name); });

TEST_F(ExitFinalisationTest, WrittenEventWhosePruneFailedCountsAsQueued) {
  sessions.telemetry_endpoint.reset();
  exit.telemetry_endpoint.reset();
  files.reset_counts();
  files.fail_nth(FileOp::list, 1, Error::other("listing failed"));  // the prune after the write
  finalize_health_at_exit(exit);
  ASSERT_EQ(diag.size(), 1u);
  EXPECT_EQ(diag[0], "health session-end enqueue failed: listing failed");
  EXPECT_FALSE(marker_exists());  // a clean exit is not reported as a crash later
  ASSERT_EQ(records().size(), 1u);
}

TEST_F(ExitFinalisationTest, PoisonedSessionSlotSkipsTheUploadOnly) {
  ASSERT_TRUE(start_session(sessions, {}));
  sessions.slot->mark_poisoned();
  EXPECT_EQ(finalize_health_at_exit(exit).session, "no session upload (session slot poisoned)");
  EXPECT_TRUE(read_session_index(real_files(), dir.path() / "sessions").empty());
  EXPECT_EQ(health_posts(), 1u);
  EXPECT_FALSE(marker_exists());
}

TEST_F(ExitFinalisationTest, WithoutOutboxOnlyTheSessionIsFinished) {
  exit.health_outbox.reset();
  ASSERT_TRUE(start_session(sessions, {}));
  const ExitReport report = finalize_health_at_exit(exit);
  EXPECT_EQ(report.session, "session uploaded");
  EXPECT_EQ(report.session_end, "session_end not queued (no health outbox)");
  EXPECT_EQ(read_session_index(real_files(), dir.path() / "sessions").size(), 1u);
  EXPECT_EQ(health_posts(), 0u);
  EXPECT_TRUE(marker_exists());
  EXPECT_TRUE(exit.exit_flag->load());
}

TEST_F(ExitFinalisationTest, ElapsedTimeIsClosedIntoTheEvent) {
  {
    auto h = exit.health->lock();
    h->enabled = h->helping = h->precision_hold = true;
    h->last_accounting_ms = kNow - 250;
  }
  sessions.telemetry_endpoint.reset();
  exit.telemetry_endpoint.reset();
  finalize_health_at_exit(exit);
  const auto queued = records();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].event.metrics.enabled_ms, 250u);
  EXPECT_EQ(queued[0].event.metrics.helping_ms, 250u);
  EXPECT_EQ(queued[0].event.metrics.precision_hold_ms, 250u);
}

TEST(CloseTimeAccounting, Table) {
  struct Case {
    const char* name;
    bool enabled, helping, hold;
    std::uint64_t last, now;
    std::uint64_t want_enabled, want_helping, want_hold, want_last;
  };
  const Case cases[] = {
      {"all flags", true, true, true, 100, 350, 250, 250, 250, 350},
      {"enabled only", true, false, false, 100, 350, 250, 0, 0, 350},
      {"last step after now", true, true, true, 500, 350, 0, 0, 0, 500},
      {"no flags", false, false, false, 100, 350, 0, 0, 0, 350},
  };
  for (const auto& c : cases) {
    LiveHealthState s;
    s.enabled = c.enabled;
    s.helping = c.helping;
    s.precision_hold = c.hold;
    s.last_accounting_ms = c.last;
    close_time_accounting(s, c.now);
    EXPECT_EQ(s.counters.enabled_ms, c.want_enabled) << c.name;
    EXPECT_EQ(s.counters.helping_ms, c.want_helping) << c.name;
    EXPECT_EQ(s.counters.precision_hold_ms, c.want_hold) << c.name;
    EXPECT_EQ(s.last_accounting_ms, c.want_last) << c.name;
  }
  LiveHealthState full;
  full.enabled = true;
  full.counters.enabled_ms = UINT64_MAX - 1;
  close_time_accounting(full, 10);
  EXPECT_EQ(full.counters.enabled_ms, UINT64_MAX);
}

}  // namespace
}  // namespace calmhand::desktop
