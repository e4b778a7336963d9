// The status pump's duties on a fake clock: snapshots and their schedule,
// the host falling silent, host events, the automatic trace end, the flush
// tick, the health beacons and the status accounting.

#include "calmhand/desktop/pump/status_pump.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "calmhand/support/files.hpp"
#include "calmhand/test/temp_dir.hpp"
#include "../sessions/session_test_support.hpp"

namespace calmhand::desktop {
namespace {

// Fake time starts here, and the health state's run start and last accounting stamp are set to the
// same value, so elapsed times come out as plain offsets such as "+10000".
constexpr std::uint64_t kStart = 1'700'000'000'000ULL;

struct Emitted {
  std::string event;
  std::string payload;
};

// Runs the pump on the test's own thread: messages go in through on_message, time moves only
// through the fake clock, and after_pass does the timed duties. The shell, flush and trace
// callbacks record into vectors that the tests compare. The pump is declared after those vectors
// and the parts, so it is destroyed before what its callbacks write to.
class StatusPumpTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  FakeClock clock{kStart};
  std::vector<Emitted> emitted;
  std::vector<std::string> calls;  // shell requests and flush starts, in order
  std::vector<std::string> diag;
  std::atomic<std::uint8_t> trace_switch{0};
  // Zero means that no capture is running.
  std::uint64_t capture_ends_at = 0;
  StatusPumpParts parts;
  std::unique_ptr<StatusPump> pump;
  // Declared after dir and clock because its initializer uses both. The pump gets the same slot
  // through parts.active_session, so a session started here is the one it writes to.
  SessionContext sessions = test_support::make_context(dir.path() / "sessions", clock, nullptr, "", real_files());

  void SetUp() override {
    parts.shell.emit = [this](std::string_view e, std::string_view p) {
      emitted.push_back({std::string(e), std::string(p)});
      return true;
    };
    parts.shell.request_exit = [this](int code) {
      calls.push_back("exit " + std::to_string(code));
      return true;
    };
    parts.shell.cleanup_and_exit = [this](int code) { calls.push_back("cleanup and exit " + std::to_string(code)); };
    parts.shell.show_main_window = [this] { calls.push_back("show"); };
    parts.spawn_health_flush = [this] { calls.push_back("flush health"); };
    parts.spawn_trace_flush = [this] { calls.push_back("flush trace"); };
    parts.spawn_feedback_flush = [this] { calls.push_back("flush feedback"); };
    parts.traces.offer_sample = [this](const host::TraceSample& s) { calls.push_back("sample " + std::to_string(s.t_ms)); };
    // As the trace store does it: at the full length, the switch goes first.
    parts.traces.end_expired_capture = [this](std::uint64_t now) {
      // The end time stays set after the capture ends, so another call would record a second
      // finish. A single recorded finish therefore shows that the pump stops asking once the
      // switch is 0.
      if (capture_ends_at == 0 || now < capture_ends_at) return;
      trace_switch.store(0);
      calls.push_back("finish trace at +" + std::to_string(now - kStart));
    };
    parts.sample_trace_enabled = &trace_switch;
    parts.clock = &clock;
    parts.diag = [this](std::string_view m) { diag.emplace_back(m); };
    parts.active_session = sessions.slot;
    LiveHealthState health;
    health.run_started_ms = kStart;
    health.last_accounting_ms = kStart;
    health.enabled = true;  // start-up assumes steadying on
    // Held by shared pointer so a test can read the counters, or mark the lock, while the pump
    // uses the same state.
    parts.health_state = std::make_shared<Guarded<LiveHealthState>>(std::move(health));
  }

  // Kept apart from SetUp so a test can first replace a callback, drop the queue or mark a lock in
  // parts.
  void start() { pump = std::make_unique<StatusPump>(parts); }

  // The defaults describe a host that is helping: verdict 0 is the one whose snapshot key reads
  // "helping". PumpStatus holds a unique_ptr and cannot be copied, so each send needs a freshly
  // built status.
  static PumpStatus status(std::uint8_t verdict = 0, bool armed = true, bool enabled = true) {
    PumpStatus s;
    s.verdict = verdict;
    s.armed = armed;
    s.enabled = enabled;
    s.steadiness_pct = 60.0;
    s.preset = 3;
    s.quit_hotkey = "Ctrl+Alt+M";
    s.latency = std::make_unique<TimingBlock>();
    return s;
  }
  void send(PumpStatus s) { pump->on_message(PumpMessage(std::move(s))); }
  void send(host::HostEvent e) { pump->on_message(PumpMessage(e)); }

  // Passes of the loop every 25 ms for `ms`, feeding `each` before each one.
  void run_for(std::uint64_t ms, const std::function<void()>& each = {}) {
    // The clock moves first, then the messages arrive, then the pass runs, so a status and the
    // pass after it see the same time. A length that is not a multiple of the step is rounded up
    // to a whole pass.
    for (std::uint64_t t = 0; t < ms; t += kPumpWaitMs) {
      clock.advance_ms(kPumpWaitMs);
      if (each) each();
      pump->after_pass();
    }
  }
  // Keeps the order of emission and leaves out other events, such as the navigation request.
  std::vector<std::string> snapshots() const {
    std::vector<std::string> out;
    for (const auto& e : emitted)
      if (e.event == "host://snapshot") out.push_back(e.payload);
    return out;
  }
  std::size_t count(const std::string& call) const { return std::count(calls.begin(), calls.end(), call); }
};

TEST_F(StatusPumpTest, WithoutAnyStatusNoSnapshotButTheFlushTickRuns) {
  start();
  // Ticks fall at 30 s and 60 s, so 61 s holds exactly two rounds, each in the order health,
  // trace, feedback.
  run_for(61'000);
  EXPECT_TRUE(emitted.empty());
  EXPECT_EQ(calls, (std::vector<std::string>{"flush health", "flush trace", "flush feedback", "flush health",
                                             "flush trace", "flush feedback"}));
}

TEST_F(StatusPumpTest, IdenticalStatusesGiveOneSnapshotASecondAndAChangeGoesAtOnce) {
  start();
  // That is 120 passes with a status before each one, yet the snapshots go out only at 25, 1025
  // and 2025 ms.
  run_for(3000, [this] { send(status()); });
  // The first evaluation, then one each second.
  EXPECT_EQ(snapshots().size(), 3u);
  const std::size_t before = snapshots().size();
  run_for(25, [this] {
    auto s = status();
    s.echo_mismatches = 1;
    send(std::move(s));
  });
  ASSERT_EQ(snapshots().size(), before + 1);
  EXPECT_NE(snapshots().back().find(R"("echo_mismatches":1)"), std::string::npos);
}

TEST_F(StatusPumpTest, ASecondOfSilenceGivesOneNullThenAFullSnapshotAfterTheNextStatus) {
  *parts.quit_hotkey_text->lock() = "stale";
  start();
  run_for(100, [this] { send(status()); });
  // The first statuses must have replaced the stale text and set the flag, or the resets checked
  // further down would prove nothing.
  ASSERT_EQ(parts.live_enabled->load(), 1);
  ASSERT_EQ(*parts.quit_hotkey_text->lock(), "Ctrl+Alt+M");
  emitted.clear();
  // The last status came at 100 ms and the last snapshot at 25 ms, so the repeat falls at 1025 ms
  // and the null at 1100 ms. The rest of the 5 s must stay quiet.
  run_for(5000);
  // At most the once-a-second repeat of the last snapshot, then one null.
  const auto sent = snapshots();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "null"), 1);
  EXPECT_EQ(sent.back(), "null");
  emitted.clear();
  // Silence also resets what the pump shares: the enabled flag goes to 0, the hotkey text is
  // emptied and the latest status falls back to the can't-confirm verdict.
  EXPECT_TRUE(pump->host_gone());
  EXPECT_EQ(parts.live_enabled->load(), 0);
  EXPECT_FALSE(parts.quit_hotkey_text->lock()->has_value());
  EXPECT_EQ(pump->latest().verdict, kVerdictCantConfirm);

  // Unlike a snapshot, the null is not repeated each second.
  run_for(1000);
  EXPECT_TRUE(emitted.empty());
  send(status());
  run_for(25);
  ASSERT_EQ(snapshots().size(), 1u);
  // Searching backwards from position 0 can only match at the start, so this checks a prefix: the
  // verdict key has to be the first field.
  EXPECT_EQ(snapshots()[0].rfind(R"({"verdict_key":"helping")", 0), 0u);
  EXPECT_FALSE(pump->host_gone());
}

TEST_F(StatusPumpTest, TheNullComesWithinAPassOfOneSecondOfSilence) {
  start();
  send(status());
  // The only status came at 0 ms. Pass 39, at 975 ms, is still too early, and pass 40 lands on
  // exactly 1000 ms, which already counts as silence.
  run_for(975);
  EXPECT_FALSE(pump->host_gone());
  const auto sent = snapshots();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "null"), 0);
  run_for(25);
  EXPECT_TRUE(pump->host_gone());
  EXPECT_EQ(snapshots().back(), "null");
}

TEST_F(StatusPumpTest, APauseAcrossASilenceCountsFromTheAccountedState) {
  start();
  send(status(0, true, true));
  run_for(1100);
  ASSERT_TRUE(pump->host_gone());
  // The pump's own copy now says off; the accounting still says on.
  send(status(3, false, false));
  // Comparing with the pump's own copy would see off followed by off and miss the pause. The
  // health state still holds on from the first status, so the change counts once.
  EXPECT_EQ(parts.health_state->lock()->counters.user_pause_count, 1u);
}

TEST_F(StatusPumpTest, TheFlushTickComesAtExactlyThirtySeconds) {
  start();
  // This stops one pass short. The next pass lands on 30,000 ms, so the tick is due at the limit
  // itself, not after it.
  run_for(29'975);
  EXPECT_TRUE(calls.empty());
  run_for(25);
  EXPECT_EQ(calls, (std::vector<std::string>{"flush health", "flush trace", "flush feedback"}));
}

// NaN never compares equal, not even to itself, so each of the 10 passes sees a changed snapshot
// and sends it without waiting for the one-second repeat. JSON has no NaN, so the field is written
// as null.
TEST_F(StatusPumpTest, NotANumberIsResentAtEveryEvaluation) {
  start();
  run_for(250, [this] {
    auto s = status();
    s.steadiness_pct = std::nan("");
    send(std::move(s));
  });
  EXPECT_EQ(snapshots().size(), 10u);
  EXPECT_NE(snapshots()[0].find(R"("steadiness_pct":null)"), std::string::npos);
}

TEST_F(StatusPumpTest, HostEvents) {
  // Replaced before start(). A refused exit request must fall back to cleanup_and_exit, which is
  // why the two calls appear in pairs below.
  parts.shell.request_exit = [this](int code) {
    calls.push_back("exit " + std::to_string(code));
    return false;  // the loop cannot take it
  };
  start();
  send(host::HostEvent::OpenMainWindow);
  send(host::HostEvent::OpenFeedback);
  send(host::HostEvent::Quit);
  // A value outside the known events is handled like Quit, which gives the second pair of exit
  // calls.
  send(static_cast<host::HostEvent>(7));
  EXPECT_EQ(calls, (std::vector<std::string>{"show", "show", "exit 0", "cleanup and exit 0", "exit 0",
                                             "cleanup and exit 0"}));
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].event, "app://navigate");
  // The payload is a JSON string, so the quotes are part of it.
  EXPECT_EQ(emitted[0].payload, "\"feedback\"");
  // After a quit request the pump still handles what comes.
  send(status());
  run_for(25);
  EXPECT_EQ(snapshots().size(), 1u);
}

TEST_F(StatusPumpTest, ACaptureEndsWithinAPassOfItsFullLength) {
  start();
  trace_switch = 1;
  capture_ends_at = kStart + 10'000;
  // One pass lands exactly on the 10,000 ms end and another follows it. The finish must carry the
  // earlier time.
  run_for(10'000 + kPumpWaitMs);
  EXPECT_EQ(count("finish trace at +10000"), 1u);
  EXPECT_EQ(trace_switch.load(), 0);
  run_for(1000);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.rfind("finish", 0) == 0; }), 1);
}

TEST_F(StatusPumpTest, TraceSamplesGoToTheCapture) {
  start();
  host::TraceSample s;
  s.t_ms = 42;
  // No pass follows: the sample reaches the capture from on_message itself.
  pump->on_message(PumpMessage(s));
  EXPECT_EQ(calls, (std::vector<std::string>{"sample 42"}));
}

// ---- beacons -------------------------------------------------------------

class StatusPumpBeacons : public StatusPumpTest {
 protected:
  std::shared_ptr<Outbox> outbox;
  void SetUp() override {
    // The base set-up has to run first because it fills the parts that the queue is then added to.
    StatusPumpTest::SetUp();
    std::filesystem::create_directories(dir.path() / "telemetry-outbox");
    outbox = std::make_shared<Outbox>(real_files(), dir.path() / "telemetry-outbox", "event-", OutboxLimits{},
                                      [this](std::string_view m) { diag.emplace_back(m); });
    parts.health_queue = outbox;
  }
  std::vector<OutboxRecord> records() {
    auto loaded = load_outbox_records(*outbox);
    EXPECT_TRUE(loaded);
    // A failed load has already been reported by the check above. The empty list lets the caller's
    // own size check end the test instead of reading an absent value.
    return loaded ? *loaded : std::vector<OutboxRecord>{};
  }
};

TEST_F(StatusPumpBeacons, NeverArmedGivesOneCriticalArmingFailureAtSixtySeconds) {
  start();
  // The last of these passes is at 59,975 ms. The next one reaches 60,000 ms, where the beacon is
  // due.
  run_for(59'975, [this] { send(status(4, false)); });
  EXPECT_TRUE(records().empty());
  run_for(25, [this] { send(status(4, false)); });
  auto r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].event.event_kind, EventKind::arming_failure);
  EXPECT_EQ(r[0].retention, Retention::critical);
  EXPECT_EQ(r[0].event.failure_class, "not_armed_after_60s");
  EXPECT_FALSE(r[0].event.ended_at.has_value());
  // Time counters as of the beacon's own moment.
  EXPECT_EQ(r[0].event.metrics.enabled_ms, 60'000u);
  // Two more minutes without arming must not add a second beacon.
  run_for(120'000, [this] { send(status(4, false)); });
  EXPECT_EQ(records().size(), 1u);
}

TEST_F(StatusPumpBeacons, ArmedAtSixtySecondsGivesOneHeartbeat) {
  start();
  // The 30 s after the heartbeat show that it is not repeated.
  run_for(90'000, [this] { send(status()); });
  auto r = records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].event.event_kind, EventKind::helping);
  EXPECT_EQ(r[0].retention, Retention::normal);
  EXPECT_FALSE(r[0].event.failure_class.has_value());
}

TEST_F(StatusPumpBeacons, FourLossesGiveThreeBeaconsAndNoArmingFailure) {
  start();
  // Each round arms for 100 ms and then loses it, making four losses in 800 ms, of which only the
  // first three give a beacon. Only the first loss names a reason; the others fall back to
  // "arm_lost".
  for (int i = 0; i < 4; ++i) {
    run_for(100, [this] { send(status()); });
    run_for(100, [this, i] {
      auto s = status(4, false);
      if (i == 0) s.disarmed_reason = "echo-gate";
      send(std::move(s));
    });
  }
  // Runs past the 60 s mark still disarmed. Having been armed once is enough to rule out the
  // arming failure.
  run_for(70'000, [this] { send(status(4, false)); });
  auto r = records();
  ASSERT_EQ(r.size(), 3u);
  std::vector<std::string> classes;
  for (const auto& rec : r) {
    EXPECT_EQ(rec.event.event_kind, EventKind::post_arm_loss);
    EXPECT_EQ(rec.retention, Retention::critical);
    classes.push_back(rec.event.failure_class.value_or("none"));
  }
  // Sorted so that the check does not depend on the order in which the records are loaded.
  std::sort(classes.begin(), classes.end());
  EXPECT_EQ(classes, (std::vector<std::string>{"arm_lost", "arm_lost", "echo-gate"}));
  EXPECT_EQ(pump->beacons().arm_loss_beacons, 3u);
}

TEST_F(StatusPumpBeacons, WithoutAQueueNothingIsQueuedOrFlushed) {
  parts.health_queue.reset();
  start();
  run_for(29'000, [this] { send(status(4, false)); });
  run_for(32'000, [this] { send(status(4, false)); });
  // The beacon counts as sent even without a queue, so it is not tried again, but it starts no
  // flush of its own.
  EXPECT_TRUE(pump->beacons().arming_failure_sent);
  // Only the flush ticks at 30 s and 60 s started passes.
  EXPECT_EQ(count("flush health"), 2u);
}

TEST_F(StatusPumpBeacons, AMarkedHealthLockQueuesNothingButStillFlushes) {
  // A marked lock differs from a missing queue: the record is skipped, yet the beacon still starts
  // its flush.
  parts.health_state->mark_poisoned();
  start();
  run_for(29'000, [this] { send(status(4, false)); });
  run_for(32'000, [this] { send(status(4, false)); });
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(count("flush health"), 3u);  // two ticks and the beacon
}

// ---- accounting ----------------------------------------------------------

TEST_F(StatusPumpTest, FirstStatusCountsTheTimeSinceStartUpAndNoPause) {
  start();
  clock.advance_ms(5000);
  // The 5000 ms before this status are booked under the state assumed at start-up, which is on.
  // The step from that assumption to off is not a pause by the user.
  send(status(3, false, false));
  auto h = parts.health_state->lock();
  EXPECT_EQ(h->counters.enabled_ms, 5000u);
  EXPECT_EQ(h->counters.user_pause_count, 0u);
  EXPECT_FALSE(h->counters.time_to_first_pause_ms.has_value());
}

TEST_F(StatusPumpTest, AccountingTable) {
  start();
  // off, on, off: one pause, set at the third status.
  send(status(3, false, false));
  clock.advance_ms(1000);
  send(status(0, true, true));
  clock.advance_ms(1000);
  send(status(3, false, false));
  // Presets there and back: two switches; the first status never counts.
  for (std::uint8_t p : {std::uint8_t{3}, std::uint8_t{5}, std::uint8_t{3}}) {
    auto s = status(3, false, false);
    s.preset = p;
    send(std::move(s));
  }
  // Clamping of the means, and a non-finite value adds nothing.
  for (double pct : {150.0, -5.0, std::nan("")}) {
    auto s = status(3, false, false);
    s.preset = 3;
    s.proves_steadiness = true;
    s.steadiness_pct = pct;
    s.intent_gain = 9.0;
    send(std::move(s));
  }
  // Precision hold counts when it begins, not while it lasts.
  for (bool held : {true, true, false, true}) {
    auto s = status(3, false, true);
    s.precision = held;
    send(std::move(s));
  }
  // One reason twice is one degradation, another text a second; the
  // suspension count keeps its highest value.
  const std::pair<const char*, std::uint64_t> reasons[] = {{"hook_lost", 5}, {"hook_lost", 3}, {"other", 4}};
  for (auto [reason, suspended] : reasons) {
    auto s = status(2, false, true);
    s.disarmed_reason = reason;
    s.send_input_suspensions = suspended;
    send(std::move(s));
  }
  // Locked only after the last send, because the pump takes the same lock to account each status.
  auto h = parts.health_state->lock();
  // 4 to 3 (first), 3 to 0, 0 to 3, 3 to 2.
  EXPECT_EQ(h->counters.verdict_transitions, 4u);
  EXPECT_EQ(h->counters.precision_hold_count, 2u);
  EXPECT_EQ(h->counters.degrade_events, 2u);
  EXPECT_EQ(h->counters.send_input_suspensions, 5u);
  EXPECT_EQ(h->counters.user_pause_count, 1u);
  // The first pause comes at the third status, 2000 ms after the start. Only the second of those
  // two seconds was spent enabled and helping, so both of those counters stay at 1000.
  EXPECT_EQ(h->counters.time_to_first_pause_ms, 2000u);
  EXPECT_EQ(h->counters.time_to_helping_ms, 1000u);
  EXPECT_EQ(h->counters.helping_ms, 1000u);
  EXPECT_EQ(h->counters.enabled_ms, 1000u);
  EXPECT_EQ(h->counters.preset_switch_count, 2u);
  EXPECT_EQ(h->counters.steadiness_count, 2u);
  // 150 is clamped to 100 and -5 to 0, while NaN is left out of both sum and count: two values,
  // sum 100.
  EXPECT_EQ(h->counters.steadiness_sum, 100.0);
  EXPECT_EQ(h->counters.intent_gain_count, 3u);
  // Each gain of 9 is clamped to 4, and 3 times 4 is 12. The status with the NaN steadiness still
  // adds its gain.
  EXPECT_EQ(h->counters.intent_gain_sum, 12.0);
}

TEST_F(StatusPumpTest, SessionLines) {
  start();
  // A verdict change before any session counts but writes nothing.
  send(status(1));
  ASSERT_TRUE(start_session(sessions, {}));
  send(status(1));  // unchanged: nothing
  send(status(0));
  auto with = [](std::uint64_t suspensions, std::optional<std::string> reason = std::nullopt) {
    auto s = status(0);
    s.suspensions = suspensions;
    s.disarmed_reason = std::move(reason);
    return s;
  };
  send(with(2, "echo-gate"));
  send(with(5, "echo-gate"));  // same reason: no second degrade
  // A counter that falls back adds nothing but becomes the new base, so the following 1 counts as
  // one more suspension.
  send(with(0));
  send(with(1));
  std::string path;
  {
    auto slot = sessions.slot->lock();
    ASSERT_TRUE(slot->has_value());
    EXPECT_EQ((*slot)->verdict_transitions, 1u);
    EXPECT_EQ((*slot)->degrade_events, 1u);
    EXPECT_EQ((*slot)->suspend_events, 6u);  // 0 to 2, 2 to 5, then 0 to 1
    // Flushed before the file is read back, so that lines still held by the writer are in it.
    ASSERT_TRUE((*slot)->writer.flush());
    path = (*slot)->path.string();
  }
  auto text = real_files().read(path);
  ASSERT_TRUE(text);
  std::string content;
  for (std::byte b : *text) content.push_back(static_cast<char>(b));
  const auto lines = test_support::lines_of(content);
  std::vector<std::string> kinds;
  for (const auto& l : lines) {
    if (l.find(R"("type":"verdict")") != std::string::npos) {
      // The session's first verdict line has no earlier verdict, although the pump already held
      // verdict 1 when the session began.
      EXPECT_NE(l.find(R"("from":null)"), std::string::npos) << l;
      EXPECT_NE(l.find(R"("to":"helping")"), std::string::npos) << l;
      kinds.push_back("verdict");
    } else if (l.find(R"("kind":"suspend")") != std::string::npos) {
      kinds.push_back("suspend");
    } else if (l.find(R"("kind":"degrade")") != std::string::npos) {
      kinds.push_back("degrade");
    }
  }
  // One line is written per suspension, not per status: 2, 3 and 1 make the six at the end. The
  // degrade line comes before the suspensions of the same status.
  EXPECT_EQ(kinds, (std::vector<std::string>{"verdict", "degrade", "suspend", "suspend", "suspend", "suspend",
                                             "suspend", "suspend"}));
}

TEST_F(StatusPumpTest, MarkedLocksSkipOnlyTheirStep) {
  parts.health_state->mark_poisoned();
  parts.live_preset->mark_poisoned();
  parts.quit_hotkey_text->mark_poisoned();
  start();
  auto s = status();
  s.preset = 6;
  send(std::move(s));
  // The preset and the hotkey text keep their initial values because their locks are marked. The
  // enabled flag, the pump's latest status and the snapshot are still updated.
  EXPECT_EQ(*parts.live_preset->lock(), 0);
  EXPECT_FALSE(parts.quit_hotkey_text->lock()->has_value());
  EXPECT_EQ(parts.live_enabled->load(), 1);
  EXPECT_EQ(pump->latest().preset, 6);
  run_for(25);
  EXPECT_EQ(snapshots().size(), 1u);
}

// The thread body: a closed channel gives null, then the exit request, and
// the thread ends.
TEST_F(StatusPumpTest, AClosedChannelEndsThePump) {
  auto channel = make_pump_channel();
  // The loop runs on a thread of its own here, with nobody to advance a fake clock.
  parts.clock = &real_clock();
  std::thread thread(run_status_pump, parts, std::move(channel.receiver));
  // This was the only sending end, so releasing it closes the channel and lets the loop finish.
  channel.sender = PumpSender();
  // The callbacks write to the fixture's vectors from the pump thread, so these may be read only
  // after the join.
  thread.join();
  EXPECT_EQ(snapshots(), (std::vector<std::string>{"null"}));
  // The fixture's request_exit accepts the request, so no cleanup call follows.
  EXPECT_EQ(calls, (std::vector<std::string>{"exit 0"}));
}

}  // namespace
}  // namespace calmhand::desktop
