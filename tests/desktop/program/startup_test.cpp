// Start-up construction on temporary folders: what a first run, an unclean
// earlier exit and broken folders leave behind, the order of the threads
// and passes it starts, and the state it hands back.

#include "calmhand/desktop/traces/trace_outbox.hpp"
#include "calmhand/desktop/traces/trace_store.hpp"
#include <gtest/gtest.h>

#include <map>

#include "calmhand/desktop/local_state/app_data.hpp"
#include "calmhand/desktop/local_state/crash_marker.hpp"
#include "calmhand/desktop/sessions/session_recorder.hpp"
#include "calmhand/desktop/feedback/feedback_record.hpp"
#include "calmhand/desktop/health/run_identity.hpp"
#include "calmhand/platform-windows/settings.hpp"
#include "calmhand/test/fake_https_client.hpp"
#include "startup_fixture.hpp"

namespace calmhand::desktop {


namespace {

using testing::count_kind;
using testing::health_records;
using testing::StartupFixture;

TEST(Startup, CleanFirstRun) {
  StartupFixture f;
  auto host = f.build();
  ASSERT_TRUE(host) << host.error().text();

  EXPECT_TRUE(std::filesystem::is_directory(f.app_data / "telemetry-outbox"));
  EXPECT_TRUE(std::filesystem::is_directory(f.app_data / "feedback-outbox"));
  EXPECT_FALSE(std::filesystem::exists(f.sessions_dir));  // made by the first session

  const auto records = health_records(f.app_data / "telemetry-outbox");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].event.event_kind, EventKind::startup);
  EXPECT_EQ(records[0].retention, Retention::normal);
  EXPECT_FALSE(records[0].event.ended_at.has_value());

  auto marker = read_crash_marker(real_files(), f.app_data / "telemetry-outbox" / "active-session.json");
  ASSERT_TRUE(marker);
  {
    auto health = host->health_state->lock();
    EXPECT_EQ(marker->context, health->context);
    EXPECT_EQ(records[0].event.client_session_id, health->context.client_session_id);
    EXPECT_TRUE(health->enabled);
  }
  EXPECT_EQ(marker->started_at_ms, f.clock.unix_ms());
  EXPECT_FALSE(host->crashed_session_id.has_value());
  EXPECT_TRUE(f.diag.snapshot().empty());

  EXPECT_EQ(host->app_version, "0.4.4");
  EXPECT_EQ(host->platform_kind, "windows");
  EXPECT_EQ(host->os_build, "10.0.22631.4317 x86_64");
  EXPECT_EQ(host->sessions_dir, f.sessions_dir);
  EXPECT_FALSE(host->dev_shell);
  EXPECT_FALSE(host->exit_finalized->load());
  ASSERT_TRUE(host->telemetry_endpoint);
  ASSERT_TRUE(host->feedback_endpoint);
  EXPECT_EQ(f.host_threads_started, 1);
  EXPECT_NE(f.control.observer(), nullptr);
}

TEST(Startup, LiveValuesBeforeTheFirstStatus) {
  StartupFixture f;
  host::HostConfig config;
  config.enabled = false;
  config.preset = static_cast<std::uint8_t>(engine::Preset::heavy);
  config.precision_key_code = 17;
  std::filesystem::create_directories(f.host_dir);
  ASSERT_TRUE(host::save_host_config(f.host_dir / "settings.json", config));

  auto host = f.build();
  ASSERT_TRUE(host);
  EXPECT_EQ(host->live_enabled->load(), 0);
  EXPECT_EQ(*host->live_preset->lock(), config.preset);
  EXPECT_FALSE(host->quit_hotkey_text->lock()->has_value());
  EXPECT_EQ(host->health_state->lock()->context.effective_preset, "heavy");

  // A copy shares the live state: a session started through one is seen
  // through the other.
  DesktopHost copy = *host;
  SessionContext sessions = session_context_of(copy);
  sessions.launch_upload = [](std::function<void()>) {};
  ASSERT_TRUE(start_session(sessions, settings_snapshot(copy)));
  EXPECT_TRUE(host->active_session->lock()->has_value());
  const auto snapshot = settings_snapshot(*host);
  EXPECT_EQ(snapshot.at("enabled"), false);
  EXPECT_EQ(snapshot.at("preset"), "heavy");
  EXPECT_EQ(snapshot.at("precision_key_code"), 17);
}

TEST(Startup, HealthOutboxFolderProblems) {
  struct Case {
    const char* name;
    std::function<void(StartupFixture&)> prepare;
    bool health_queue;
  };
  const Case cases[] = {
      {"a file named like the folder",
       [](StartupFixture& f) { f.root.write("app/telemetry-outbox", "not a folder"); }, false},
      // A leftover that cannot be deleted: a non-empty folder named like a
      // temporary file (removal is file-only, and root may delete any file).
      {"a leftover that cannot be deleted",
       [](StartupFixture& f) { f.root.write("app/telemetry-outbox/event-x.tmp-1234/inside", "x"); }, false},
      {"a leftover that can be deleted",
       [](StartupFixture& f) { f.root.write("app/telemetry-outbox/event-x.tmp-1234", "half"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartupFixture f;
    c.prepare(f);
    auto host = f.build();
    ASSERT_TRUE(host);
    const auto lines = f.diag.snapshot();
    EXPECT_EQ(static_cast<bool>(host->health_queue), c.health_queue);
    if (c.health_queue) {
      EXPECT_TRUE(lines.empty());
      EXPECT_FALSE(f.root.exists("app/telemetry-outbox/event-x.tmp-1234"));
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("health outbox unavailable: ")) << lines[0];
    EXPECT_FALSE(f.root.exists("app/telemetry-outbox/active-session.json"));
    // Everything else works as usual.
    EXPECT_TRUE(host->feedback_queue);
    EXPECT_TRUE(host->telemetry_endpoint);
    EXPECT_EQ(f.host_threads_started, 1);
    EXPECT_FALSE(spawn_health_flush(*host));
  }
}

TEST(Startup, FeedbackOutboxUnavailable) {
  StartupFixture f;
  f.root.write("app/feedback-outbox", "file");
  auto host = f.build();
  ASSERT_TRUE(host);
  const auto lines = f.diag.snapshot();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("feedback outbox unavailable: ")) << lines[0];
  EXPECT_FALSE(host->feedback_queue);
  EXPECT_TRUE(host->health_queue);
}

TEST(Startup, SessionsFolderWithoutParentLeavesBothOutboxesOutSilently) {
  StartupFixture f;
  std::filesystem::path traces_seen;
  StartupDeps deps = f.deps();
  deps.traces = [&](const std::filesystem::path& dir, const DiagSink&) {
    traces_seen = dir;
    return TraceStartup{};
  };
  auto host = build_app_state(nullptr, "sessions", std::move(deps));
  ASSERT_TRUE(host);
  EXPECT_FALSE(host->health_queue);
  EXPECT_FALSE(host->feedback_queue);
  EXPECT_TRUE(f.diag.snapshot().empty());
  EXPECT_EQ(traces_seen, std::filesystem::path("sessions") / "traces");
  EXPECT_EQ(f.host_threads_started, 1);
}

TEST(Startup, CrashMarkerOfAnEarlierRun) {
  StartupFixture f;
  const auto outbox = f.app_data / "telemetry-outbox";
  const auto marker_path = outbox / "active-session.json";

  auto first = f.build();  // ends without its exit: its marker stays
  ASSERT_TRUE(first);
  const auto first_marker = read_crash_marker(real_files(), marker_path);
  ASSERT_TRUE(first_marker);

  f.clock.set_unix_ms(1'700'000'100'000ULL);
  auto second = f.build();
  ASSERT_TRUE(second);
  auto records = health_records(outbox);
  ASSERT_EQ(count_kind(records, EventKind::crash_recovery), 1u);
  EXPECT_EQ(count_kind(records, EventKind::startup), 2u);
  const auto crash = std::find_if(records.begin(), records.end(),
                                  [](const auto& r) { return r.event.event_kind == EventKind::crash_recovery; });
  EXPECT_EQ(crash->retention, Retention::critical);
  EXPECT_EQ(crash->event.client_event_id, first_marker->recovery_event_id);
  EXPECT_EQ(crash->event.client_session_id, first_marker->context.client_session_id);
  EXPECT_EQ(crash->event.failure_class, "unclean_shutdown");
  EXPECT_TRUE(crash->event.metrics.crash);
  EXPECT_EQ(crash->event.ended_at, "2023-11-14T22:15:00Z");
  EXPECT_EQ(second->crashed_session_id, first_marker->context.client_session_id);
  // The crash was queued first: its record is older than this run's startup.
  const HealthEventContext second_context = second->health_state->lock()->context;
  for (const auto& r : records) {
    if (r.event.event_kind == EventKind::startup && r.event.client_session_id == second_context.client_session_id) {
      EXPECT_GE(r.created_at_ms, crash->created_at_ms);
    }
  }
  auto marker_now = read_crash_marker(real_files(), marker_path);
  ASSERT_TRUE(marker_now);
  EXPECT_EQ(marker_now->context, second_context);

  // The same marker met again while its event is still queued: no second record.
  f.root.write("app/telemetry-outbox/active-session.json", crash_marker_json(*first_marker));
  auto third = f.build();
  ASSERT_TRUE(third);
  EXPECT_EQ(count_kind(health_records(outbox), EventKind::crash_recovery), 1u);
  EXPECT_TRUE(f.diag.snapshot().empty());
}

TEST(Startup, MarkerThatCannotBeRemovedLeavesTheCrashedRunUnnamed) {
  StartupFixture f;
  ASSERT_TRUE(f.build());  // ends without its exit: its marker stays
  FaultInjectingFiles files(real_files());
  files.fail_all(FileOp::remove_file);
  StartupDeps deps = f.deps();
  deps.runtime.files = &files;
  auto host = f.build(std::move(deps));
  ASSERT_TRUE(host);
  // The event is queued all the same; only the id of the crashed run stays
  // out of this run's feedback.
  EXPECT_EQ(count_kind(health_records(f.app_data / "telemetry-outbox"), EventKind::crash_recovery), 1u);
  EXPECT_FALSE(host->crashed_session_id.has_value());
  const auto lines = f.diag.snapshot();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("health crash recovery failed: ")) << lines[0];
}

// The run's own settings step runs before the state is built, never inside
// it: build_app_state only reads settings.json, and the identity and the
// configuration hash describe what the step wrote, which the host runs.
TEST(Startup, TheRunsSettingsStepRunsBeforeTheStateNeverInIt) {
  StartupFixture f;
  int steps = 0;
  const auto step = [&](const std::filesystem::path& dir) {
    ++steps;
    host::HostConfig config;
    config.preset = static_cast<std::uint8_t>(engine::Preset::steady_strong);
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(host::save_host_config(dir / "settings.json", config));
  };
  {
    StartupDeps deps = f.deps();
    deps.prepare_settings = step;
    ASSERT_TRUE(f.build(std::move(deps)));
    EXPECT_EQ(steps, 0);
    EXPECT_FALSE(std::filesystem::exists(f.host_dir / "settings.json"));
  }

  StartupFixture g;
  StartupDeps deps = g.deps();
  deps.host_data_dir.clear();  // found from the environment, as the state finds it
  g.env["LOCALAPPDATA"] = (g.root / "local").string();
  std::filesystem::path given;
  deps.prepare_settings = [&](const std::filesystem::path& dir) {
    given = dir;
    step(dir);
  };
  prepare_run_settings(deps);
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(given, g.root / "local" / "CalmHand");
  EXPECT_EQ(deps.host_data_dir, given);
  auto host = g.build(std::move(deps));
  ASSERT_TRUE(host);
  EXPECT_EQ(steps, 1);
  host::HostConfig strong;
  strong.preset = static_cast<std::uint8_t>(engine::Preset::steady_strong);
  const HealthEventContext context = host->health_state->lock()->context;
  EXPECT_EQ(context.effective_preset, "steady_strong");
  EXPECT_EQ(context.effective_config_hash,
            make_run_context(Uuid::random_v4(), "x", strong, 1).effective_config_hash);
  EXPECT_EQ(*host->live_preset->lock(), strong.preset);
}

// The request time-outs of the passes as start-up really runs them: the
// starters' jobs through the production passes to the HTTPS client.
TEST(Startup, FirstPassesUseTheirRequestTimeOuts) {
  StartupFixture f;
  f.env["CALMHAND_TELEMETRY_URL"] = "https://t.test/api/telemetry/session";
  f.env["CALMHAND_FEEDBACK_URL"] = "https://f.test/api/feedback";
  const Uuid id = Uuid::random_v4();
  FeedbackEvent report;
  report.client_feedback_id = id;
  report.client_session_id = Uuid::random_v4();
  report.cursor_effect = "better";
  report.comparison_context = "raw_mouse";
  std::filesystem::create_directories(f.app_data / "feedback-outbox");
  ASSERT_TRUE(write_feedback_record(real_files(), f.app_data / "feedback-outbox" / ("feedback-" + id.to_string() + ".json"),
                                    {report, f.clock.unix_ms() - 1'000, 0, f.clock.unix_ms() - 1'000, Retention::normal}));
  // A trace whose deletion is still to be told to the service.
  TraceDeliveryRecord deletion;
  deletion.context = make_run_context(Uuid::random_v4(), "x", host::HostConfig{}, 1);
  deletion.trace_id = Uuid::random_v4();
  deletion.delete_token = "0123456789abcdef0123456789abcdef";
  deletion.created_at_ms = f.clock.unix_ms() - 1'000;
  deletion.next_attempt_ms = f.clock.unix_ms() - 1'000;
  deletion.state = TraceDeliveryState::delete_pending;
  const auto traces = f.app_data / "traces";
  std::filesystem::create_directories(traces);
  ASSERT_TRUE(write_trace_delivery_record(real_files(), delivery_record_path(traces, deletion.trace_id), deletion));
  test::FakeHttpsClient https;
  StartupDeps deps = f.deps();
  deps.runtime.https = &https;
  deps.traces = [](const std::filesystem::path& dir, const DiagSink&) {
    return TraceStartup{std::make_shared<Guarded<TraceStore>>(), std::make_shared<TraceOutbox>(real_files(), dir)};
  };
  auto host = f.build(std::move(deps));
  ASSERT_TRUE(host);
  f.threads.run_all();
  std::map<std::string, std::chrono::milliseconds> timeouts;
  for (const auto& call : https.calls()) timeouts[call.method + " " + call.url.substr(0, 14)] = call.timeout;
  EXPECT_EQ(timeouts, (std::map<std::string, std::chrono::milliseconds>{
                          {"DELETE https://t.test", std::chrono::seconds(10)},
                          {"POST https://f.test", std::chrono::seconds(15)},
                          {"POST https://t.test", std::chrono::seconds(10)}}));
}

TEST(Startup, MalformedCrashMarkers) {
  for (const char* text : {"{not json", R"({"context":{},"recovery_event_id":"x"})"}) {
    SCOPED_TRACE(text);
    StartupFixture f;
    f.root.write("app/telemetry-outbox/active-session.json", text);
    auto host = f.build();
    ASSERT_TRUE(host);
    const auto lines = f.diag.snapshot();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("health crash recovery failed: ")) << lines[0];
    const auto records = health_records(f.app_data / "telemetry-outbox");
    EXPECT_EQ(count_kind(records, EventKind::crash_recovery), 0u);
    EXPECT_EQ(count_kind(records, EventKind::startup), 1u);
    auto marker = read_crash_marker(real_files(), f.app_data / "telemetry-outbox" / "active-session.json");
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->context, host->health_state->lock()->context);
    EXPECT_FALSE(host->crashed_session_id.has_value());
  }
}

// Records what start-up does with the pump link, in order.
struct RecordingPump final : PumpLink {
  std::vector<std::string>* log;
  explicit RecordingPump(std::vector<std::string>* l) : log(l) {}
  std::unique_ptr<host::HostObserver> make_observer() override {
    log->push_back("observer");
    return inert_pump_link()()->make_observer();
  }
  std::function<void()> pump_body(PumpHandles handles) override {
    log->push_back("pump body");
    EXPECT_EQ(handles.platform_kind, "windows");
    EXPECT_FALSE(handles.dev_shell);
    EXPECT_TRUE(handles.health_state && handles.active_session && handles.live_preset);
    return [l = log] { l->push_back("pump runs"); };
  }
  void release_local_sender() override { log->push_back("sender released"); }
};

TEST(Startup, ThreadsAndPassesInOrder) {
  StartupFixture f;
  std::vector<std::string> log;
  StartupDeps deps = f.deps();
  deps.pump = [&] {
    log.push_back("channel");
    return std::make_unique<RecordingPump>(&log);
  };
  deps.traces = [&](const std::filesystem::path& dir, const DiagSink&) {
    log.push_back("traces " + dir.filename().string());
    return TraceStartup{std::make_shared<Guarded<TraceStore>>(), std::make_shared<TraceOutbox>(real_files(), dir)};
  };
  deps.start_host_thread = [&]() -> Result<void> {
    log.push_back("host thread");
    return {};
  };
  deps.runtime.passes.health = [&](const FlushJob<Outbox>&) { log.push_back("health pass"); };
  deps.runtime.passes.trace = [&](const FlushJob<TraceOutbox>& job) {
    EXPECT_EQ(job.timeout, std::chrono::seconds(10));
    log.push_back("trace pass");
  };
  deps.runtime.passes.feedback = [&](const FlushJob<Outbox>&) { log.push_back("feedback pass"); };
  deps.runtime.passes.trace_pending = [](const TraceOutbox& q) { return &q.pending; };

  auto host = f.build(std::move(deps));
  ASSERT_TRUE(host);
  f.threads.run_all();
  EXPECT_EQ(log, (std::vector<std::string>{"channel", "traces traces", "observer", "host thread", "pump body",
                                           "sender released", "pump runs", "health pass", "trace pass",
                                           "feedback pass"}));
  EXPECT_FALSE(host->health_flush_running->load());
  EXPECT_FALSE(host->trace_flush_running->load());
  EXPECT_FALSE(host->feedback_flush_running->load());
}

TEST(Startup, ThreadsThatCannotStartAreFatal) {
  {
    StartupFixture f;
    f.host_thread_error = Error{ErrorKind::other, "Resource temporarily unavailable"};
    auto host = f.build();
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().text(), "spawn win32 host thread: Resource temporarily unavailable");
  }
  {
    StartupFixture f;
    StartupDeps deps = f.deps();
    deps.runtime.spawn = [](std::function<void()>) { return false; };
    auto host = f.build(std::move(deps));
    ASSERT_FALSE(host);
    EXPECT_EQ(f.host_threads_started, 1);
  }
}

TEST(Startup, ObserverSlotKeepsTheFirst) {
  StartupFixture f;
  ASSERT_TRUE(f.build());
  host::HostObserver* first = f.control.observer();
  ASSERT_TRUE(f.build());
  EXPECT_EQ(f.control.observer(), first);
}

}  // namespace
}  // namespace calmhand::desktop
