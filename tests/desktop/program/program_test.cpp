// The program in process on the headless shell: the setup decision, a
// first launch with "--quit", and every road to the exit, each finalising
// health once and completely. The service is a loopback HTTPS server.

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <future>
#include <set>
#include <thread>

#include "calmhand/desktop/program/program.hpp"
#include "calmhand/desktop/program/window_rules.hpp"
#include "calmhand/desktop/program/windows_services.hpp"
#include "calmhand/engine-host-core/engine.hpp"
#include "calmhand/platform-windows/host_thread.hpp"
#include "calmhand/platform-windows/host_writer.hpp"
#include "calmhand/platform-windows/injector.hpp"
#include "calmhand/platform-windows/settings.hpp"
#include "calmhand/platform-windows/sim/sim_desktop.hpp"
#include "calmhand/shell/headless.hpp"
#include "calmhand/support/https.hpp"
#include "calmhand/test/forwarding_files.hpp"
#include "calmhand/test/https_server.hpp"
#include "calmhand_fixture_assets.hpp"
#include "startup_fixture.hpp"

namespace calmhand::desktop {
namespace {

using namespace std::chrono_literals;
using testing::Lines;

constexpr auto kBound = 10s;

struct ProgramFixture {
  test::TempDir root;
  std::filesystem::path app_data = root / "app";
  std::filesystem::path host_dir = root / "host";
  std::filesystem::path instance = root / "instance";
  Lines diag;
  Lines program_log;
  host::HostControl control;
  SimWindowsServices services;
  test::HttpsServer server;
  CurlHttpsClient https{server.ca_file()};
  std::atomic<int> host_threads{0};

  void write_consent(bool decided, bool accepted, std::uint32_t copy_version) {
    root.write("app/consent.json", write_consent_compact(ConsentState{decided, accepted, 1'700'000'000'000ULL,
                                                                      copy_version}));
  }

  StartupDeps deps() {
    StartupDeps d;
    d.runtime.diag = diag.sink();
    d.runtime.https = &https;
    d.runtime.control = &control;
    d.runtime.services = &services;
    d.host_data_dir = host_dir;
    d.env = [this](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "CALMHAND_TELEMETRY_URL") return server.url("/api/telemetry/session");
      if (std::string_view(name) == "CALMHAND_FEEDBACK_URL") return server.url("/api/feedback");
      return std::nullopt;
    };
    d.start_host_thread = [this]() -> Result<void> {
      ++host_threads;
      return {};
    };
    return d;
  }

  std::unique_ptr<shell::HeadlessBackend> backend() {
    return std::make_unique<shell::HeadlessBackend>(shell::HeadlessOptions{app_data, nullptr});
  }

  ProgramDeps program(std::vector<std::string> args) {
    ProgramDeps p;
    p.argv = std::move(args);
    p.cwd = root.path().string();
    p.instance_folder = instance;
    p.startup = deps();
    // The shipped second-launch and close handlers.
    p.handlers.on_second_instance = on_second_instance;
    p.handlers.on_window_event = make_window_event_handler(std::make_shared<std::atomic<std::uint8_t>>(0));
    p.fatal = [](const std::string& text) { ADD_FAILURE() << "fatal start: " << text; };
    p.log = program_log.sink();
    return p;
  }

  // Session-end events the service received, by distinct event id.
  std::size_t session_end_events() const {
    std::set<std::string> ids;
    for (const auto& r : server.requests()) {
      if (r.body.find("\"eventKind\":\"session_end\"") == std::string::npos) continue;
      const auto at = r.body.find("\"clientEventId\":\"");
      ids.insert(r.body.substr(at, 60));
    }
    return ids.size();
  }

  std::size_t log_count(std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& line : program_log.snapshot()) n += line.starts_with(prefix) ? 1 : 0;
    return n;
  }
};

// Waits (bounded) until no delivery pass of the state runs any more, so no
// pass outlives the fixture's server, client and sinks.
bool passes_idle(const std::shared_ptr<std::atomic<bool>>& health, const std::shared_ptr<std::atomic<bool>>& trace,
                 const std::shared_ptr<std::atomic<bool>>& feedback) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  const auto busy = [](const std::shared_ptr<std::atomic<bool>>& flag) { return flag && flag->load(); };
  while (busy(health) || busy(trace) || busy(feedback)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool passes_idle(const DesktopHost& host) {
  return passes_idle(host.health_flush_running, host.trace_flush_running, host.feedback_flush_running);
}

// Records the page events and window operations of the setup step in one
// log, in order, and forwards everything.
class RecordingPort final : public AppPort {
 public:
  explicit RecordingPort(shell::AppHandle app) : inner_(std::move(app)) {}
  bool emit(std::string_view event, const nlohmann::json& payload) override {
    events.push_back(std::string(event) + " " + payload.dump());
    log.push_back("emit " + events.back());
    return inner_.emit(event, payload);
  }
  bool request_exit(int code) override { return inner_.request_exit(code); }
  void show_main_window() override {
    log.push_back("show");
    inner_.show_main_window();
  }
  void hide_main_window() override {
    log.push_back("hide");
    inner_.hide_main_window();
  }
  std::vector<std::string> events;
  std::vector<std::string> log;

 private:
  ShellAppPort inner_;
};

// The status pump's part in the exit, as its link wires it: a quit event
// of the host, or a channel that is closed, ends the program.
struct ExitPump {
  std::mutex mutex;
  std::shared_ptr<AppPort> app;
  PumpHandles handles;
  bool closed_channel = false;

  bool idle() {
    std::lock_guard lock(mutex);
    return passes_idle(handles.health_flush_running, handles.trace_flush_running, handles.feedback_flush_running);
  }

  std::shared_ptr<AppPort> port() {
    std::lock_guard lock(mutex);
    return app;
  }

  PumpLinkFactory factory() {
    return [this] {
      struct Observer final : host::HostObserver {
        ExitPump* pump;
        explicit Observer(ExitPump* p) : pump(p) {}
        void on_status(const host::HostSnapshot&) override {}
        void on_trace_sample(const host::TraceSample&) override {}
        host::QueueStats queue_stats() override { return {}; }
        void on_host_event(host::HostEvent event) override {
          if (event == host::HostEvent::Quit) pump->port()->request_exit(0);
        }
      };
      struct Link final : PumpLink {
        ExitPump* pump;
        explicit Link(ExitPump* p) : pump(p) {}
        std::unique_ptr<host::HostObserver> make_observer() override { return std::make_unique<Observer>(pump); }
        std::function<void()> pump_body(PumpHandles handles) override {
          bool closed = false;
          {
            std::lock_guard lock(pump->mutex);
            pump->app = handles.app;
            pump->handles = handles;
            closed = pump->closed_channel;
          }
          // The body runs on the program's detached pump thread, which may
          // outlive this test: it keeps its own copies, never the ExitPump.
          return [closed, app = handles.app] {
            if (closed) app->request_exit(0);
          };
        }
        void release_local_sender() override {}
      };
      return std::make_unique<Link>(this);
    };
  }
};

TEST(ProgramSwitches, Spellings) {
  struct Case {
    std::vector<std::string> argv;
    bool quit;
    bool minimized;
  };
  const Case cases[] = {
      {{"calmhand"}, false, false},
      {{"calmhand", "--quit"}, true, false},
      {{"--quit"}, true, false},  // the program path is walked too
      {{"calmhand", "--Quit"}, false, false},
      {{"calmhand", "--quit=1"}, false, false},
      {{"calmhand", "--quit "}, false, false},
      {{"calmhand", "--minimized"}, false, true},
      {{"calmhand", "--MiNiMiZeD"}, false, true},
      {{"calmhand", "--MINIMIZED"}, false, true},
      {{"calmhand", "--minimized "}, false, false},
      {{"calmhand", "--minimize"}, false, false},
      {{"calmhand", "--minimızed"}, false, false},  // a dotless i is not folded
      {{"calmhand", "x", "--minimized", "--quit"}, true, true},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.argv) shown += "[" + a + "]";
    EXPECT_EQ(has_quit_switch(c.argv), c.quit) << shown;
    EXPECT_EQ(has_minimized_switch(c.argv), c.minimized) << shown;
  }
}

// The loop of a test on its own thread, always ended and joined: a failed
// assertion then reports its own test instead of ending the whole binary.
class LoopThread {
 public:
  LoopThread(shell::App& app, int& code) : app_(app), thread_([&app, &code] { code = app.run(); }) {}
  ~LoopThread() {
    if (!thread_.joinable()) return;
    (void)app_.handle().request_exit(0);
    thread_.join();
  }
  void join() { thread_.join(); }

 private:
  shell::App& app_;
  std::thread thread_;
};

struct SetupRow {
  const char* name;
  std::optional<ConsentState> consent;  // none: no consent.json
  bool minimized;
  bool startup_task;
  bool session;
  bool shown;
  bool ask;
};

class SetupDecision : public ::testing::TestWithParam<SetupRow> {};

TEST_P(SetupDecision, WindowSessionAndConsentRequest) {
  const SetupRow& row = GetParam();
  ProgramFixture f;
  if (row.consent) f.write_consent(row.consent->decided, row.consent->accepted, row.consent->copy_version);
  SimWindowsServices::Script script;
  if (row.startup_task) {
    script.package_probe = kErrorInsufficientBuffer;
    script.activation_kind = kActivationKindStartupTask;
  }
  f.services.set_script(script);
  std::vector<std::string> argv = {"calmhand"};
  if (row.minimized) argv.push_back("--MINIMIZED");

  auto context = shell::build_app_context(calmhand_fixture_assets());
  ASSERT_TRUE(context);
  auto backend = f.backend();
  shell::HeadlessBackend& fake = *backend;
  std::vector<std::string> events;
  std::vector<std::string> port_log;
  shell::Builder builder;
  builder.setup([&](shell::AppHandle& app) {
    RecordingPort port(app);
    setup_app(app, port, argv, f.deps(), [](const std::string& t) { ADD_FAILURE() << t; });
    events = port.events;
    port_log = port.log;
  });
  auto app = builder.build(std::move(*context), std::move(backend), {argv, "/", f.instance});
  ASSERT_TRUE(app);
  int code = -1;
  LoopThread loop(*app, code);
  ASSERT_TRUE(fake.wait_until_running(kBound));
  ASSERT_TRUE(fake.run_on_loop([] {}, kBound));  // setup has run

  EXPECT_EQ(fake.window().visible, row.shown);
  if (row.shown) {
    const auto ops = fake.operations();
    ASSERT_GE(ops.size(), 3u);
    const std::vector<std::string> tail(ops.end() - 3, ops.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"show main", "unminimize main", "set_focus main"}));
  }
  EXPECT_EQ(events, row.ask ? std::vector<std::string>{"app://navigate \"consent\""} : std::vector<std::string>{});
  // The consent view is asked for before the window shows it.
  std::vector<std::string> expected_log;
  if (row.ask) expected_log.push_back("emit app://navigate \"consent\"");
  if (row.shown) expected_log.push_back("show");
  EXPECT_EQ(port_log, expected_log);
  const bool session_file = std::filesystem::exists(f.app_data / "sessions") &&
                            !std::filesystem::is_empty(f.app_data / "sessions");
  EXPECT_EQ(session_file, row.session);
  EXPECT_EQ(f.host_threads.load(), 1);
  // An unpackaged launch never asks how it was activated.
  if (!row.startup_task) {
    EXPECT_EQ(f.services.count("activation_kind"), 0u);
  }
  auto host = app->handle().state().try_get<DesktopHost>();
  ASSERT_TRUE(host);
  EXPECT_TRUE(passes_idle(*host));

  app->handle().request_exit(0);
  loop.join();
  EXPECT_EQ(code, 0);
}

const ConsentState kAccepted{true, true, 1, 3};
const ConsentState kRefused{true, false, 1, 3};
const ConsentState kAcceptedOldCopy{true, true, 1, 2};
const ConsentState kRefusedOldCopy{true, false, 1, 2};

INSTANTIATE_TEST_SUITE_P(
    Table, SetupDecision,
    ::testing::Values(SetupRow{"accepted_minimized", kAccepted, true, false, true, false, false},
                      SetupRow{"accepted_startup_task", kAccepted, false, true, true, false, false},
                      SetupRow{"accepted_plain", kAccepted, false, false, true, true, false},
                      SetupRow{"refused_minimized", kRefused, true, false, false, false, false},
                      SetupRow{"refused_startup_task", kRefused, false, true, false, false, false},
                      SetupRow{"refused_plain", kRefused, false, false, false, true, false},
                      SetupRow{"undecided_minimized_startup_task", std::nullopt, true, true, false, true, true},
                      SetupRow{"accepted_old_copy_minimized", kAcceptedOldCopy, true, false, false, true, true},
                      SetupRow{"refused_old_copy", kRefusedOldCopy, false, false, false, true, true}),
    [](const ::testing::TestParamInfo<SetupRow>& row) { return std::string(row.param.name); });

// Runs the program's setup for a minimized launch on a headless window and
// hands the running app to `check` once setup has run.
void after_minimized_setup(ProgramFixture& f, StartupDeps deps, const std::function<void(shell::App&)>& check) {
  auto context = shell::build_app_context(calmhand_fixture_assets());
  ASSERT_TRUE(context);
  auto backend = f.backend();
  shell::HeadlessBackend& fake = *backend;
  shell::Builder builder;
  const std::vector<std::string> argv = {"calmhand", "--minimized"};
  builder.setup([&](shell::AppHandle& app) {
    ShellAppPort port(app);
    setup_app(app, port, argv, std::move(deps), [](const std::string& t) { ADD_FAILURE() << t; },
              f.program_log.sink());
  });
  auto app = builder.build(std::move(*context), std::move(backend), {argv, "/", f.instance});
  ASSERT_TRUE(app);
  int code = -1;
  LoopThread loop(*app, code);
  ASSERT_TRUE(fake.wait_until_running(kBound));
  ASSERT_TRUE(fake.run_on_loop([] {}, kBound));
  check(*app);
}

void expect_idle_host(shell::App& app) {
  auto host = app.handle().state().try_get<DesktopHost>();
  ASSERT_TRUE(host);
  EXPECT_TRUE(passes_idle(*host));
}

// A session slot whose lock carries the failure mark counts as no running
// session: setup tries to start one (which the marked lock then refuses).
TEST(Program, MarkedSessionLockCountsAsNoSession) {
  ProgramFixture f;
  f.write_consent(true, true, 3);
  StartupDeps deps = f.deps();
  deps.pump = [] {
    struct Link final : PumpLink {
      std::unique_ptr<host::HostObserver> make_observer() override { return inert_pump_link()()->make_observer(); }
      std::function<void()> pump_body(PumpHandles handles) override {
        handles.active_session->mark_poisoned();
        return [] {};
      }
      void release_local_sender() override {}
    };
    return std::make_unique<Link>();
  };
  after_minimized_setup(f, std::move(deps), [&](shell::App& app) {
    EXPECT_EQ(f.log_count("setup: consent given: no session: recording could not start in " +
                          (f.app_data / "sessions").string() + " (poisoned lock: another task failed inside)"),
              1u);
    expect_idle_host(app);
  });
}

// A sessions folder that cannot be written: the start-up line and one
// diagnostic line name the folder and the system's error, so the history
// never stops without a word.
TEST(Program, ASessionThatCannotStartSaysWhy) {
  struct ReadOnlySessions final : test::ForwardingFiles {
    std::filesystem::path sessions;
    ReadOnlySessions(Files& inner, std::filesystem::path folder) : ForwardingFiles(inner), sessions(std::move(folder)) {}
    Error refusal() const { return Error::other("Read-only file system (os error 30)"); }
    bool inside(const std::filesystem::path& p) const { return p.string().starts_with(sessions.string()); }
    Result<void> create_folders(const std::filesystem::path& p) override {
      if (inside(p)) return fail(refusal());
      return inner_.create_folders(p);
    }
    Result<void> write(const std::filesystem::path& p, ByteView b) override {
      if (inside(p)) return fail(refusal());
      return inner_.write(p, b);
    }
  };
  ProgramFixture f;
  f.write_consent(true, true, 3);
  ReadOnlySessions files(real_files(), f.app_data / "sessions");
  ProgramDeps deps = f.program({"calmhand", "--minimized"});
  deps.startup.runtime.files = &files;
  after_minimized_setup(f, std::move(deps.startup), [&](shell::App& app) {
    const std::string reason = "recording could not start in " + (f.app_data / "sessions").string() +
                               " (Read-only file system (os error 30))";
    EXPECT_EQ(f.log_count("setup: consent given: no session: " + reason), 1u);
    std::size_t diag_lines = 0;
    for (const auto& line : f.diag.snapshot()) diag_lines += line == std::string(kSessionStartFailed) + reason ? 1 : 0;
    EXPECT_EQ(diag_lines, 1u);
    expect_idle_host(app);
  });
}

// Both "--quit" roads when the loop can no longer take the exit request:
// the shell's clean-up ends the process at once with 0. Each runs in a
// child process with an alarm as its bound, so a missing fall-back shows
// as a signal instead of a hang.
TEST(ProgramDeathTest, QuitWithAnUndeliverableExitRequestEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(20);
        ProgramFixture f;
        auto backend = f.backend();
        backend->refuse_posts();
        (void)run_app(calmhand_fixture_assets(), std::move(backend), f.program({"calmhand", "--quit"}));
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        ::alarm(20);
        ProgramFixture f;
        auto context = shell::build_app_context(calmhand_fixture_assets());
        if (!context) std::_Exit(4);
        auto backend = f.backend();
        shell::HeadlessBackend& fake = *backend;
        shell::Builder builder;
        builder.setup([&](shell::AppHandle& app) {
          fake.refuse_posts();
          on_second_instance(app, {"calmhand", "--quit"}, "/");
        });
        auto app = builder.build(std::move(*context), std::move(backend), {{"calmhand"}, "/", f.instance});
        if (!app) std::_Exit(5);
        (void)app->run();
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Program, PackagedLaunchFromTheStartMenuShowsTheWindow) {
  ProgramFixture f;
  f.write_consent(true, true, 3);
  SimWindowsServices::Script script;
  script.package_probe = kErrorSuccess;
  script.activation_kind = 0;  // Launch
  f.services.set_script(script);
  ExitPump pump;
  auto p = f.program({"calmhand"});
  p.startup.pump = pump.factory();
  auto backend = f.backend();
  shell::HeadlessBackend& fake = *backend;
  int code = -1;
  std::thread loop([&] { code = run_app(calmhand_fixture_assets(), std::move(backend), std::move(p)); });
  ASSERT_TRUE(fake.wait_until_running(kBound));
  ASSERT_TRUE(fake.run_on_loop([] {}, kBound));
  EXPECT_TRUE(fake.window().visible);
  EXPECT_EQ(f.services.count("activation_kind"), 1u);
  // End through a close request: it hides, and never ends the loop.
  EXPECT_EQ(fake.request_close(kBound), std::optional<bool>(false));
  EXPECT_FALSE(fake.window().visible);
  auto answer = fake.invoke("no_such_command", {}).wait(kBound);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  // Quit by a second launch.
  auto second = f.program({"calmhand", "--quit"});
  EXPECT_EQ(run_app(calmhand_fixture_assets(), f.backend(), std::move(second)), 0);
  loop.join();
  EXPECT_TRUE(pump.idle());
  EXPECT_EQ(code, 0);
}

TEST(Program, ShowingTheWindowTriesEveryStep) {
  auto context = shell::build_app_context(calmhand_fixture_assets());
  ASSERT_TRUE(context);
  test::TempDir dir;
  auto backend = std::make_unique<shell::HeadlessBackend>(shell::HeadlessOptions{dir.path(), nullptr});
  shell::HeadlessBackend& fake = *backend;
  fake.fail(shell::WindowOp::show);
  fake.fail(shell::WindowOp::unminimize);
  shell::Builder builder;
  builder.setup([](shell::AppHandle& app) { show_main_window(app); });
  auto app = builder.build(std::move(*context), std::move(backend), {{"calmhand"}, "/", dir / "instance"});
  ASSERT_TRUE(app);
  std::thread loop([&] { app->run(); });
  EXPECT_TRUE(fake.wait_until_running(kBound));
  EXPECT_TRUE(fake.run_on_loop([] {}, kBound));
  const auto ops = fake.operations();
  ASSERT_GE(ops.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(ops.end() - 3, ops.end()),
            (std::vector<std::string>{"show main", "unminimize main", "set_focus main"}));
  app->handle().request_exit(0);
  loop.join();
}

TEST(Program, FirstLaunchWithQuitBuildsNothing) {
  ProgramFixture f;
  auto p = f.program({"calmhand", "--minimized", "--quit"});
  p.startup.prepare_settings = [](const std::filesystem::path&) { ADD_FAILURE() << "settings prepared"; };
  const int code = run_app(calmhand_fixture_assets(), f.backend(), std::move(p));
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(std::filesystem::exists(f.app_data));
  EXPECT_FALSE(std::filesystem::exists(f.host_dir));
  EXPECT_EQ(f.host_threads.load(), 0);
  EXPECT_TRUE(f.services.calls().empty());
  EXPECT_EQ(f.control.observer(), nullptr);
  EXPECT_EQ(f.server.request_count(), 0u);
  EXPECT_EQ(f.log_count("exit: no application state"), 1u);
  EXPECT_EQ(f.log_count("exit: session"), 0u);
}

enum class ExitRoad {
  quit_command,
  second_quit,
  second_quit_past_limit,
  host_quit_event,
  closed_channel,
  request_during_finalisation
};

std::string road_name(const ::testing::TestParamInfo<ExitRoad>& road) {
  switch (road.param) {
    case ExitRoad::quit_command: return "quit_command";
    case ExitRoad::second_quit: return "second_quit";
    case ExitRoad::second_quit_past_limit: return "second_quit_past_limit";
    case ExitRoad::host_quit_event: return "host_quit_event";
    case ExitRoad::closed_channel: return "closed_channel";
    case ExitRoad::request_during_finalisation: return "request_during_finalisation";
  }
  return "unknown";
}

class ExitRoads : public ::testing::TestWithParam<ExitRoad> {};

TEST_P(ExitRoads, FinaliseOnceAndCompletely) {
  const ExitRoad road = GetParam();
  ProgramFixture f;
  f.write_consent(true, true, 3);
  ExitPump pump;
  pump.closed_channel = road == ExitRoad::closed_channel;
  auto p = f.program({"calmhand"});
  p.startup.pump = pump.factory();
  // What the quit command does: hide, stop the host, wake it, exit 0.
  p.handlers.invoke_handler = [&f](shell::AppHandle& app, shell::Invoke& call) {
    if (call.command != "quit_app") return false;
    hide_main_window(app);
    f.control.request(f.control.stop_requested, 1);
    app.request_exit(0);
    call.resolver.resolve(nullptr);
    return true;
  };
  std::optional<bool> accepted_during_exit;
  if (road == ExitRoad::request_during_finalisation) {
    // The first step of the finalisation: a second exit request arrives
    // from another thread (the emergency-quit hotkey, a second "--quit").
    p.handlers.stop_trace_capture = [&](const DesktopHost&) {
      std::thread other([&] { accepted_during_exit = pump.port()->request_exit(0); });
      other.join();
    };
  }
  auto backend = f.backend();
  shell::HeadlessBackend& fake = *backend;
  int code = -1;
  std::thread loop([&] { code = run_app(calmhand_fixture_assets(), std::move(backend), std::move(p)); });
  if (road != ExitRoad::closed_channel) {
    // (A closed channel may end the loop before the test sees it run.)
    EXPECT_TRUE(fake.wait_until_running(kBound));
    // The start-up's first health pass delivers the startup event.
    EXPECT_TRUE(f.server.wait_for_requests(1, kBound));
  }
  const auto marker = f.app_data / "telemetry-outbox" / "active-session.json";

  switch (road) {
    case ExitRoad::quit_command: {
      EXPECT_TRUE(fake.invoke("quit_app", {}).wait(kBound));
      break;
    }
    case ExitRoad::second_quit:
      EXPECT_EQ(run_app(calmhand_fixture_assets(), f.backend(), f.program({"calmhand", "--quit"})), 0);
      break;
    case ExitRoad::second_quit_past_limit:
      // The arguments' message passes the 64 KiB limit; "--quit" still
      // reaches the running program.
      EXPECT_EQ(run_app(calmhand_fixture_assets(), f.backend(),
                        f.program({"calmhand", std::string(70 * 1024, 'x'), "--quit"})),
                0);
      break;
    case ExitRoad::host_quit_event:
    case ExitRoad::request_during_finalisation:
      if (f.control.observer() != nullptr) f.control.observer()->on_host_event(host::HostEvent::Quit);
      EXPECT_NE(f.control.observer(), nullptr);
      break;
    case ExitRoad::closed_channel:
      break;  // the pump requested the exit as it started
  }
  loop.join();
  EXPECT_TRUE(pump.idle());
  EXPECT_EQ(code, 0);
  EXPECT_EQ(f.log_count("exit: session uploaded, session_end queued, crash marker removed, host stopped and its "
                        "writes done"),
            1u);
  EXPECT_EQ(f.session_end_events(), 1u);
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The session was uploaded and summarised.
  EXPECT_TRUE(std::filesystem::exists(f.app_data / "sessions" / "index.jsonl"));
  if (road == ExitRoad::second_quit || road == ExitRoad::second_quit_past_limit || road == ExitRoad::quit_command) {
    EXPECT_EQ(f.control.stop_requested.load(), 1);
  }
  if (road == ExitRoad::request_during_finalisation) {
    EXPECT_EQ(accepted_during_exit, std::optional<bool>(true));
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, ExitRoads,
                         ::testing::Values(ExitRoad::quit_command, ExitRoad::second_quit,
                                           ExitRoad::second_quit_past_limit, ExitRoad::host_quit_event,
                                           ExitRoad::closed_channel, ExitRoad::request_during_finalisation),
                         road_name);

// Refuses the first `refusals` replaces of settings.json (a virus scanner
// holding it); everything else passes through.
class RefusingSettingsFiles final : public test::ForwardingFiles {
 public:
  explicit RefusingSettingsFiles(int refusals) : ForwardingFiles(real_files()), refusals_(refusals) {}
  Result<void> replace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (to.filename() == "settings.json" && refusals_.fetch_sub(1) > 0) return fail(Error::other("sharing violation"));
    return inner_.replace(from, to);
  }

 private:
  std::atomic<int> refusals_;
};

// The real input host on the simulated desktop, on a thread of its own as
// in the program, with its own writer thread. Like the program's starters
// it holds the writer for the host before the thread exists; `gated`, the
// thread then waits for open_gate() before the host starts (a host thread
// that is slow to get going).
struct SimHostThread {
  explicit SimHostThread(int refusals) : files(refusals), writer(files) { writer.start_thread(); }
  ~SimHostThread() {
    open_gate();
    if (thread.joinable()) {
      if (done.valid() && done.wait_for(kBound) == std::future_status::ready) {
        thread.join();
      } else {
        thread.detach();  // leave it to the process rather than hang
      }
    }
  }

  Result<void> start(host::HostControl& control, const std::filesystem::path& data_dir) {
    env.api = &sim;
    env.control = &control;
    env.data_dir = data_dir;
    env.injector = &injector;
    env.clock = &clock;
    env.writer = &writer;
    env.writer_held = true;
    writer.hold_for_host();
    done = ended.get_future();
    std::shared_future<void> go = gate.get_future().share();
    if (!gated) open_gate();
    thread = std::thread([this, go] {
      go.wait();
      host::run_host(env);
      ended.set_value();
    });
    return {};
  }

  void open_gate() {
    if (!gate_opened.exchange(true)) gate.set_value();
  }

  RefusingSettingsFiles files;
  host::HostWriter writer;
  host::sim::SimDesktop sim;
  host::HostClock clock{sim};
  host::Injector injector{sim, clock};  // never run: nothing here injects
  host::HostEnvironment env;
  bool gated = false;
  std::promise<void> gate;
  std::atomic<bool> gate_opened{false};
  std::promise<void> ended;
  std::future<void> done;
  std::thread thread;
};

// A preset chosen and a quit in the same pass of the host: the exit waits
// for the host's teardown and for the writer, whose save was refused twice
// and lands on its retry, so the next start reads the new preset.
class QuitRightAfterAChange : public ::testing::TestWithParam<int> {};

TEST_P(QuitRightAfterAChange, TheNextStartReadsTheNewPresetOrTheLineSaysWhy) {
  const int refusals = GetParam();
  const bool lands = refusals < 4;
  ProgramFixture f;
  SimHostThread host(refusals);
  auto p = f.program({"calmhand", "--minimized"});
  // No service: the exit itself takes no time worth speaking of.
  p.startup.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  p.startup.runtime.host_writer = &host.writer;
  p.startup.start_host_thread = [&] { return host.start(f.control, f.host_dir); };
  p.handlers.invoke_handler = [&f](shell::AppHandle& app, shell::Invoke& call) {
    if (call.command != "quit_app") return false;
    // Both flags before the wake, so the host takes them in one pass.
    f.control.preset_request.store(4);
    f.control.request(f.control.stop_requested, 1);
    app.request_exit(0);
    call.resolver.resolve(nullptr);
    return true;
  };
  auto backend = f.backend();
  shell::HeadlessBackend& fake = *backend;
  int code = -1;
  std::thread loop([&] { code = run_app(calmhand_fixture_assets(), std::move(backend), std::move(p)); });
  ASSERT_TRUE(fake.wait_until_running(kBound));
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (f.control.host_thread_id.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_NE(f.control.host_thread_id.load(), 0u);
  EXPECT_TRUE(fake.invoke("quit_app", {}).wait(kBound));
  loop.join();
  EXPECT_EQ(code, 0);

  // Read as the next start reads it, the moment the exit is over.
  const auto settings = f.host_dir / "settings.json";
  std::vector<std::string> exit_lines;
  for (const auto& line : f.program_log.snapshot()) {
    if (line.starts_with("exit: ")) exit_lines.push_back(line);
  }
  ASSERT_EQ(exit_lines.size(), 1u);
  std::size_t ran_out = 0;
  for (const auto& line : f.diag.snapshot()) ran_out += line.starts_with(kHostWaitRanOut) ? 1 : 0;
  if (lands) {
    ASSERT_TRUE(std::filesystem::exists(settings));
    EXPECT_EQ(host::load_host_config(settings).preset, 4);
    EXPECT_TRUE(exit_lines[0].ends_with(", host stopped and its writes done")) << exit_lines[0];
    EXPECT_EQ(ran_out, 0u);
  } else {
    EXPECT_FALSE(std::filesystem::exists(settings));
    EXPECT_TRUE(exit_lines[0].ends_with(", host stopped, its writes still pending when its wait ran out")) << exit_lines[0];
    EXPECT_EQ(ran_out, 1u);
  }
}

// 2: the writer's first try and the teardown's last one are refused, the
// retry lands; 1000: refused for longer than the exit waits.
INSTANTIATE_TEST_SUITE_P(Refusals, QuitRightAfterAChange, ::testing::Values(2, 1000));

// A second launch with "--quit" right after the start-up, while the host's
// thread has not even got going: the exit waits for that host, and says it
// stopped only when its last lines are in diag.jsonl.
TEST(Program, QuitRightAfterStartUpWaitsForTheHostStillStarting) {
  ProgramFixture f;
  SimHostThread host(0);
  host.gated = true;
  auto p = f.program({"calmhand", "--minimized"});
  p.startup.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  p.startup.runtime.host_writer = &host.writer;
  p.startup.start_host_thread = [&] { return host.start(f.control, f.host_dir); };
  // What diag.jsonl said of the host when the exit line was printed.
  std::atomic<int> host_stopped_in_file{-1};
  p.log = [&f, &host_stopped_in_file](const std::string& line) {
    if (line.starts_with("exit: ")) {
      const bool stopped = f.root.exists("host/diag.jsonl") &&
                           f.root.read("host/diag.jsonl").find("\"host-stopped\"") != std::string::npos;
      host_stopped_in_file = stopped ? 1 : 0;
    }
    f.program_log.sink()(line);
  };
  auto backend = f.backend();
  shell::HeadlessBackend& fake = *backend;
  int code = -1;
  std::thread loop([&] { code = run_app(calmhand_fixture_assets(), std::move(backend), std::move(p)); });
  ASSERT_TRUE(fake.wait_until_running(kBound));
  ASSERT_TRUE(fake.run_on_loop([] {}, kBound));  // setup has run: the host thread is started
  int second_code = -1;
  std::thread second([&] { second_code = run_app(calmhand_fixture_assets(), f.backend(), f.program({"calmhand", "--quit"})); });

  // The host gets going only once the exit waits for it (or has already
  // given its word without waiting).
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (host.writer.stop_waiters() == 0 && host_stopped_in_file.load() < 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  host.open_gate();
  // The stop came before the host had its wake path: its first control
  // tick takes it.
  while (f.control.host_thread_id.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  host.sim.advance_ms(250);
  second.join();
  loop.join();
  EXPECT_EQ(second_code, 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(f.log_count("exit: no running session, session_end queued, crash marker removed, host stopped and its "
                        "writes done"),
            1u);
  EXPECT_EQ(host_stopped_in_file.load(), 1);
  EXPECT_EQ(host.done.wait_for(kBound), std::future_status::ready);
}

TEST(Program, CleanFirstRunEndToEnd) {
  ProgramFixture f;
  ExitPump pump;
  auto p = f.program({"calmhand", "--minimized"});
  p.startup.pump = pump.factory();
  // The run's own settings step, before the state is built.
  int steps = 0;
  p.startup.prepare_settings = [&steps](const std::filesystem::path& dir) {
    ++steps;
    host::HostConfig config;
    config.preset = static_cast<std::uint8_t>(engine::Preset::heavy);
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(host::save_host_config(dir / "settings.json", config));
  };
  auto backend = f.backend();
  shell::HeadlessBackend& fake = *backend;
  int code = -1;
  std::thread loop([&] { code = run_app(calmhand_fixture_assets(), std::move(backend), std::move(p)); });
  ASSERT_TRUE(fake.wait_until_running(kBound));
  ASSERT_TRUE(f.server.wait_for_requests(1, kBound));
  const auto first = f.server.requests().at(0);
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.path, "/api/telemetry/session");
  EXPECT_NE(first.body.find("\"eventKind\":\"startup\""), std::string::npos);

  EXPECT_TRUE(std::filesystem::is_directory(f.app_data / "telemetry-outbox"));
  EXPECT_TRUE(std::filesystem::is_directory(f.app_data / "feedback-outbox"));
  EXPECT_TRUE(std::filesystem::exists(f.app_data / "telemetry-outbox" / "active-session.json"));
  // Undecided consent: asked for, whatever "--minimized" says.
  EXPECT_TRUE(fake.window().visible);
  EXPECT_FALSE(std::filesystem::exists(f.app_data / "sessions"));
  EXPECT_TRUE(f.diag.snapshot().empty());
  EXPECT_EQ(f.log_count("setup: consent to ask"), 1u);
  EXPECT_EQ(f.log_count("setup: state built"), 1u);
  EXPECT_EQ(steps, 1);
  EXPECT_NE(first.body.find("\"effectivePreset\":\"heavy\""), std::string::npos);

  ASSERT_TRUE(fake.run_on_loop([] {}, kBound));
  EXPECT_EQ(run_app(calmhand_fixture_assets(), f.backend(), f.program({"calmhand", "--quit"})), 0);
  loop.join();
  EXPECT_TRUE(pump.idle());
  EXPECT_EQ(code, 0);
}

// A plain launch while the program ends after a "--quit", its service never
// answering so that the exit takes its whole budget: the launch is not
// handed to the ending program (nobody would see it), it waits for that
// one to go and then runs as the program itself.
TEST(Program, ALaunchDuringTheExitRunsAsTheProgramOnceTheFirstHasGone) {
  ProgramFixture f;
  f.write_consent(true, true, 3);
  // The start-up event is delivered; no later request is answered in time.
  f.server.script({{200}});
  f.server.set_default({200, 60s});
  ExitPump pump;
  auto p = f.program({"calmhand", "--minimized"});
  p.startup.pump = pump.factory();
  auto backend = f.backend();
  shell::HeadlessBackend& fake = *backend;
  int code = -1;
  std::thread loop([&] { code = run_app(calmhand_fixture_assets(), std::move(backend), std::move(p)); });
  ASSERT_TRUE(fake.wait_until_running(kBound));
  ASSERT_TRUE(f.server.wait_for_requests(1, kBound));
  EXPECT_EQ(run_app(calmhand_fixture_assets(), f.backend(), f.program({"calmhand", "--quit"})), 0);
  // The exit has begun: the session upload waits for its answer.
  EXPECT_TRUE(f.server.wait_for_requests(2, kBound));

  // The launch in that window, with a host control of its own and no service.
  host::HostControl control;
  ExitPump next_pump;
  auto next = f.program({"calmhand", "--minimized"});
  next.startup.runtime.control = &control;
  next.startup.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  next.startup.pump = next_pump.factory();
  auto next_backend = f.backend();
  shell::HeadlessBackend& next_fake = *next_backend;
  int next_code = -1;
  std::thread again([&] { next_code = run_app(calmhand_fixture_assets(), std::move(next_backend), std::move(next)); });
  loop.join();
  EXPECT_EQ(code, 0);
  const bool runs = next_fake.wait_until_running(kBound);
  EXPECT_TRUE(runs);
  EXPECT_EQ(f.log_count("second launch: arguments handed to the running instance"), 1u);  // the "--quit" alone
  EXPECT_EQ(f.log_count("setup: state built"), 2u);
  EXPECT_EQ(f.log_count("exit: "), 1u);
  // One program runs: a further "--quit" reaches it and ends it.
  EXPECT_EQ(run_app(calmhand_fixture_assets(), f.backend(), f.program({"calmhand", "--quit"})), 0);
  again.join();
  EXPECT_EQ(next_code, 0);
  EXPECT_EQ(control.stop_requested.load(), runs ? 1 : 0);
  EXPECT_TRUE(pump.idle());
  EXPECT_TRUE(next_pump.idle());
}

}  // namespace
}  // namespace calmhand::desktop
